/*
 * Writes zip archives with minizip, but lets it reach the disk only through callbacks on a file
 * this class has opened itself. open() ties the archive handle to that file, each addFile() call
 * writes one complete entry from memory, and close() finishes the archive and then the file. The
 * handle works on a raw pointer to the file, so the file must outlive it. A result is complete
 * only once close() has returned true.
 */
#include "plugins/logtransmission/Zipper.h"

#include <zip.h>

#include <system_error>

#include "common/StringUtl.h"
#include "platform/exclusive_file.h"

using tessaband::platform::files::OpenFile;

namespace {

// minizip's file functions over the one open descriptor: the "file name" it passes is the
// OpenFile itself, which becomes the stream.
voidpf ZCALLBACK openStream(voidpf, const void* file, int) { return const_cast<void*>(file); }

uLong ZCALLBACK readStream(voidpf, voidpf stream, void* buffer, uLong size) {
  return static_cast<uLong>(static_cast<OpenFile*>(stream)->read(buffer, size));
}

// minizip compares the returned count with the size it asked for and takes a shorter one as a
// write error.
uLong ZCALLBACK writeStream(voidpf, voidpf stream, const void* data, uLong size) {
  return static_cast<uLong>(static_cast<OpenFile*>(stream)->write(data, size));
}

// The position type is unsigned, so a failure is given as -1 with all bits set.
ZPOS64_T ZCALLBACK tellStream(voidpf, voidpf stream) {
  auto pos = static_cast<OpenFile*>(stream)->tell();
  return pos ? static_cast<ZPOS64_T>(*pos) : static_cast<ZPOS64_T>(-1);
}

// minizip expects 0 for success and anything else for failure, the reverse of the bool that seek()
// gives.
long ZCALLBACK seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  OpenFile::Origin from = origin == ZLIB_FILEFUNC_SEEK_SET   ? OpenFile::Origin::Begin
                          : origin == ZLIB_FILEFUNC_SEEK_CUR ? OpenFile::Origin::Current
                                                             : OpenFile::Origin::End;
  return static_cast<OpenFile*>(stream)->seek(static_cast<std::int64_t>(offset), from) ? 0 : -1;
}

// The descriptor is closed by the Zipper, which owns it.
int ZCALLBACK closeStream(voidpf, voidpf) { return 0; }

int ZCALLBACK errorStream(voidpf, voidpf stream) { return static_cast<OpenFile*>(stream)->failed() ? 1 : 0; }

bool isAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::unique_ptr<Zipper> Zipper::create(const std::wstring& path) {
  auto zipper = std::make_unique<Zipper>();
  if (!zipper->open(path, false)) return nullptr;
  return zipper;
}

Zipper::Zipper() = default;

Zipper::~Zipper() { close(); }

bool Zipper::open(const std::wstring& path, bool append) {
  // One object holds one archive at a time; it can be opened again after close().
  if (m_handle != nullptr) return false;
  const std::string narrow = StringUtl::toUtf8(path);
  if (narrow.empty()) return false;
  std::error_code ec;
  m_file = append ? OpenFile::openExisting(narrow, ec) : OpenFile::createNew(narrow, ec);
  if (!m_file) return false;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = openStream;
  functions.zread_file = readStream;
  functions.zwrite_file = writeStream;
  functions.ztell64_file = tellStream;
  functions.zseek64_file = seekStream;
  functions.zclose_file = closeStream;
  functions.zerror_file = errorStream;
  functions.opaque = nullptr;
  m_handle =
      zipOpen2_64(m_file.get(), append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE, nullptr, &functions);
  // Dropping the file puts the object back into its unopened state, so a later open() is possible.
  if (m_handle == nullptr) {
    m_file.reset();
    return false;
  }
  return true;
}

bool Zipper::addFile(const std::wstring& name, std::vector<char> data, const TimeUtl::DateTime& time) {
  if (name.empty() || data.empty()) return false;
  zip_fileinfo info{};
  info.tmz_date.tm_sec = time.second;
  info.tmz_date.tm_min = time.minute;
  info.tmz_date.tm_hour = time.hour;
  info.tmz_date.tm_mday = time.day;
  // minizip counts months from 0, so March goes in as 2. A month of 0 stays 0, as subtracting
  // would wrap the unsigned field.
  info.tmz_date.tm_mon = time.month > 0 ? time.month - 1u : 0u;
  // The full year is accepted; minizip itself takes off the 1980 on which zip dates are based.
  info.tmz_date.tm_year = time.year;
  // With 0 here minizip works out the entry's time from tmz_date.
  info.dosDate = 0;
  info.internal_fa = 0;
  info.external_fa = 0;
  std::string narrowName = StringUtl::toUtf8(name);
  if (narrowName.empty()) return false;
  // Bit 11 marks the name as UTF-8. A name with "é" has the bytes C3 A9 and needs it; a plain
  // "a.txt" reads the same either way and goes without.
  const uLong flags = isAscii(narrowName) ? 0 : (1u << 11);
  int status = ZIP_PARAMERROR;
  if (m_handle != nullptr) {
    // The negative window size asks for raw deflate data without a zlib header, which is the form
    // a zip entry holds.
    status = zipOpenNewFileInZip4_64(m_handle, narrowName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, 0);
  }
  if (status == ZIP_OK) {
    std::size_t done = 0;
    while (status == ZIP_OK && done < data.size()) {
      // The write call takes an unsigned int length, so data goes in pieces of at most 1 GiB: 2.5
      // GiB becomes 1, 1 and 0.5.
      const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
      status = zipWriteInFileInZip(m_handle, data.data() + done, static_cast<unsigned>(chunk));
      done += chunk;
    }
  }
  // Closing flushes the compressor and records the checksum and sizes, so its status counts as
  // much as that of the writes.
  const int closed = m_handle != nullptr ? zipCloseFileInZip(m_handle) : ZIP_PARAMERROR;
  data.clear();
  data.shrink_to_fit();
  return status == ZIP_OK && closed == ZIP_OK;
}

// Closing an object with nothing open gives true, so the destructor may follow an explicit
// close().
bool Zipper::close() {
  bool ok = true;
  if (m_handle != nullptr) {
    // This writes the central directory through m_file, so it must come before the file is closed.
    ok = zipClose(m_handle, nullptr) == ZIP_OK;
    m_handle = nullptr;
  }
  if (m_file) {
    // close() stands first in the expression so that the file is closed even when finishing the
    // archive failed.
    ok = m_file->close() && ok;
    m_file.reset();
  }
  return ok;
}
