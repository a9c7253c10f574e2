#include "plugins/logtransmission/package/Zipper.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "common/StringUtl.h"
#include "platform/exclusive_file.h"

using tessaband::platform::files::OpenFile;

// minizip's file functions over the one open descriptor, with writes gathered in a buffer: minizip
// writes each header field on its own. The "file name" minizip passes is the stream itself.
// The descriptor's position is followed here (minizip asks for it around every entry), and asked
// of the file only after a seek.
struct ZipperOutput {
  static constexpr std::size_t kSize = 64 * 1024;
  OpenFile* file = nullptr;
  std::vector<char> pending;
  std::optional<std::uint64_t> position;  // of the descriptor; empty when unknown
  bool failed = false;

  bool flush() {
    if (!pending.empty() && !failed) {
      failed = file->write(pending.data(), pending.size()) != pending.size();
      if (position) *position += pending.size();
    }
    pending.clear();
    return !failed;
  }
  std::optional<std::uint64_t> tell() {
    if (!position) position = file->tell();
    return position;
  }
};

namespace {

ZipperOutput* asStream(voidpf stream) { return static_cast<ZipperOutput*>(stream); }

voidpf ZCALLBACK openStream(voidpf, const void* stream, int) { return const_cast<void*>(stream); }

uLong ZCALLBACK readStream(voidpf, voidpf stream, void* buffer, uLong size) {
  ZipperOutput& s = *asStream(stream);
  if (!s.flush()) return 0;
  const auto n = s.file->read(buffer, size);
  if (n == 0) {
    s.position.reset();  // the end, or a failed read: asked of the file next time
  } else if (s.position) {
    *s.position += n;
  }
  return static_cast<uLong>(n);
}

uLong ZCALLBACK writeStream(voidpf, voidpf stream, const void* data, uLong size) {
  ZipperOutput& s = *asStream(stream);
  if (s.failed) return 0;
  const char* bytes = static_cast<const char*>(data);
  s.pending.insert(s.pending.end(), bytes, bytes + size);
  if (s.pending.size() >= ZipperOutput::kSize && !s.flush()) return 0;
  return size;
}

ZPOS64_T ZCALLBACK tellStream(voidpf, voidpf stream) {
  ZipperOutput& s = *asStream(stream);
  auto pos = s.failed ? std::nullopt : s.tell();
  return pos ? static_cast<ZPOS64_T>(*pos + s.pending.size()) : static_cast<ZPOS64_T>(-1);
}

long ZCALLBACK seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ZipperOutput& s = *asStream(stream);
  if (!s.flush()) return -1;
  s.position.reset();
  OpenFile::Origin from = origin == ZLIB_FILEFUNC_SEEK_SET   ? OpenFile::Origin::Begin
                          : origin == ZLIB_FILEFUNC_SEEK_CUR ? OpenFile::Origin::Current
                                                             : OpenFile::Origin::End;
  return asStream(stream)->file->seek(static_cast<std::int64_t>(offset), from) ? 0 : -1;
}

// The descriptor is closed by the Zipper, which owns it; what is gathered goes out now.
int ZCALLBACK closeStream(voidpf, voidpf stream) { return asStream(stream)->flush() ? 0 : -1; }

int ZCALLBACK errorStream(voidpf, voidpf stream) {
  return asStream(stream)->failed || asStream(stream)->file->failed() ? 1 : 0;
}

bool isAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// The archive's deflate stream (raw deflate, as zip entries hold it) and its two buffers, made at
// the first entry and kept until the Zipper goes.
struct Zipper::Deflater {
  static constexpr std::size_t kPiece = 64 * 1024;
  z_stream stream{};
  bool ready = false;
  std::vector<char> in = std::vector<char>(kPiece);
  std::vector<unsigned char> out = std::vector<unsigned char>(kPiece);

  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  // A stream at the start of a new entry.
  bool begin() {
    if (ready) return deflateReset(&stream) == Z_OK;
    ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                         Z_DEFAULT_STRATEGY) == Z_OK;
    return ready;
  }
  // Deflates `size` bytes (none with `finish`, to end the entry), handing each full or last output
  // buffer to minizip. False when minizip refuses a write or deflate fails.
  bool put(void* handle, const char* data, std::size_t size, bool finish) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    while (true) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      const int status = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return false;
      const std::size_t produced = out.size() - stream.avail_out;
      if (produced > 0 && zipWriteInFileInZip(handle, out.data(), static_cast<unsigned>(produced)) != ZIP_OK)
        return false;
      if (finish ? status == Z_STREAM_END : stream.avail_out != 0) return true;
      if (status == Z_BUF_ERROR && produced == 0) return false;
    }
  }
};

std::unique_ptr<Zipper> Zipper::create(const std::wstring& path) {
  auto zipper = std::make_unique<Zipper>();
  if (!zipper->open(path, false)) return nullptr;
  return zipper;
}

Zipper::Zipper() : m_deflater(std::make_unique<Deflater>()) {}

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
  m_stream = std::make_unique<ZipperOutput>();
  m_stream->file = m_file.get();
  m_stream->pending.reserve(ZipperOutput::kSize);
  m_handle = zipOpen2_64(m_stream.get(), append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE, nullptr,
                         &functions);
  if (m_handle == nullptr) {
    m_stream.reset();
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
  Deflater& deflater = *m_deflater;
  std::vector<char>& piece = deflater.in;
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
  if (!deflater.begin()) return false;
  const uLong flags = isAscii(narrowName) ? 0 : (1u << 11);
  // Raw: minizip writes the headers and the deflated bytes given to it; the stream is ours.
  int status = zipOpenNewFileInZip4_64(m_handle, narrowName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, 0);
  if (status != ZIP_OK) return false;
  uLong crc = crc32(0L, Z_NULL, 0);
  ZPOS64_T total = 0;
  while (status == ZIP_OK && n > 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
    total += static_cast<ZPOS64_T>(n);
    if (!deflater.put(m_handle, piece.data(), static_cast<std::size_t>(n), false)) status = ZIP_ERRNO;
    if (status == ZIP_OK) n = read(piece.data(), piece.size());
  }
  // The entry is ended as a whole deflate stream also after a failed read: the archive stays
  // readable, the entry counts as failed.
  const bool written = status == ZIP_OK;
  if (n < 0) status = ZIP_ERRNO;
  if (written && !deflater.put(m_handle, nullptr, 0, true)) status = ZIP_ERRNO;
  const int closed = zipCloseFileInZipRaw64(m_handle, total, crc);
  return status == ZIP_OK && closed == ZIP_OK;
}

bool Zipper::close() {
  bool ok = true;
  if (m_handle != nullptr) {
    ok = zipClose(m_handle, nullptr) == ZIP_OK;
    m_handle = nullptr;
  }
  if (m_stream) {
    ok = m_stream->flush() && ok;
    m_stream.reset();
  }
  if (m_file) {
    ok = m_file->close() && ok;
    m_file.reset();
  }
  return ok;
}
