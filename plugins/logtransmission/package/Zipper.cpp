#include "plugins/logtransmission/package/Zipper.h"

#include <zip.h>

#include <algorithm>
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

uLong ZCALLBACK writeStream(voidpf, voidpf stream, const void* data, uLong size) {
  return static_cast<uLong>(static_cast<OpenFile*>(stream)->write(data, size));
}

ZPOS64_T ZCALLBACK tellStream(voidpf, voidpf stream) {
  auto pos = static_cast<OpenFile*>(stream)->tell();
  return pos ? static_cast<ZPOS64_T>(*pos) : static_cast<ZPOS64_T>(-1);
}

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
  if (m_handle == nullptr) {
    m_file.reset();
    return false;
  }
  return true;
}

bool Zipper::addFile(const std::wstring& name, std::vector<char> data, const TimeUtl::DateTime& time) {
  if (name.empty() || data.empty()) return false;
  std::size_t done = 0;
  const bool ok = addStream(
      name,
      [&](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, data.size() - done);
        std::copy(data.data() + done, data.data() + done + n, buffer);
        done += n;
        return static_cast<std::int64_t>(n);
      },
      time);
  data.clear();
  data.shrink_to_fit();
  return ok;
}

bool Zipper::addStream(const std::wstring& name, const Source& read, const TimeUtl::DateTime& time) {
  if (name.empty() || !read || m_handle == nullptr) return false;
  std::vector<char> piece(64 * 1024);
  // The first piece before the entry: a source without bytes writes nothing.
  std::int64_t n = read(piece.data(), piece.size());
  if (n <= 0) return false;
  zip_fileinfo info{};
  info.tmz_date.tm_sec = time.second;
  info.tmz_date.tm_min = time.minute;
  info.tmz_date.tm_hour = time.hour;
  info.tmz_date.tm_mday = time.day;
  info.tmz_date.tm_mon = time.month > 0 ? time.month - 1u : 0u;
  info.tmz_date.tm_year = time.year;
  info.dosDate = 0;
  info.internal_fa = 0;
  info.external_fa = 0;
  std::string narrowName = StringUtl::toUtf8(name);
  if (narrowName.empty()) return false;
  const uLong flags = isAscii(narrowName) ? 0 : (1u << 11);
  int status = zipOpenNewFileInZip4_64(m_handle, narrowName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, 0);
  if (status != ZIP_OK) return false;
  while (status == ZIP_OK && n > 0) {
    status = zipWriteInFileInZip(m_handle, piece.data(), static_cast<unsigned>(n));
    if (status == ZIP_OK) n = read(piece.data(), piece.size());
  }
  if (n < 0) status = ZIP_ERRNO;
  const int closed = zipCloseFileInZip(m_handle);
  return status == ZIP_OK && closed == ZIP_OK;
}

bool Zipper::close() {
  bool ok = true;
  if (m_handle != nullptr) {
    ok = zipClose(m_handle, nullptr) == ZIP_OK;
    m_handle = nullptr;
  }
  if (m_file) {
    ok = m_file->close() && ok;
    m_file.reset();
  }
  return ok;
}
