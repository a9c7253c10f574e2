#pragma once
// Fixture archives for the zip tests, written with minizip's zip writer: raw names, the UTF-8
// flag, "version made by" and external attributes (Unix modes), times, and two kinds of damage.
#include <minizip/zip.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zip_fixture {

struct Entry {
  std::string name;  // the stored bytes
  std::string data;
  std::uint16_t madeBy = 20;  // host 0 (DOS) in the high byte
  std::uint32_t externalAttributes = 0;
  bool utf8Flag = false;
  // Local date and time as stored.
  int year = 2015, month = 6, day = 1, hour = 10, minute = 0, second = 0;
  bool stored = false;   // no compression
  std::string password;  // traditional zip encryption with this password when not empty
};

constexpr std::uint16_t kUnixHost = 3 << 8 | 20;

inline Entry file(std::string name, std::string data) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}
inline Entry folder(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.externalAttributes = 0x10;
  return e;
}
// A folder entry as Java's jar writer, Maven and office suites write it: the name ends in "/", made
// on DOS (version `madeBy`) with no attributes at all.
inline Entry bareFolder(std::string name, std::uint16_t madeBy = 20) {
  Entry e;
  e.name = std::move(name);
  e.madeBy = madeBy;
  return e;
}
// An entry made on Unix with the given st_mode (type bits included).
inline Entry unixEntry(std::string name, std::string data, std::uint32_t mode) {
  Entry e = file(std::move(name), std::move(data));
  e.madeBy = kUnixHost;
  e.externalAttributes = mode << 16;
  return e;
}

inline bool write(const std::string& path, const std::vector<Entry>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) return false;
  bool ok = true;
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = static_cast<uInt>(e.year);
    info.tmz_date.tm_mon = static_cast<uInt>(e.month - 1);
    info.tmz_date.tm_mday = static_cast<uInt>(e.day);
    info.tmz_date.tm_hour = static_cast<uInt>(e.hour);
    info.tmz_date.tm_min = static_cast<uInt>(e.minute);
    info.tmz_date.tm_sec = static_cast<uInt>(e.second);
    info.external_fa = e.externalAttributes;
    // The CRC that the encryption header's check byte takes is left 0: the tests never decrypt.
    int rc = zipOpenNewFileInZip4_64(
        z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.stored ? 0 : Z_DEFLATED,
        e.stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
        e.password.empty() ? nullptr : e.password.c_str(), 0, e.madeBy, e.utf8Flag ? (1u << 11) : 0u, 0);
    if (rc != ZIP_OK) {
      ok = false;
      break;
    }
    if (!e.data.empty() &&
        zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK)
      ok = false;
    if (zipCloseFileInZip(z) != ZIP_OK) ok = false;
  }
  if (zipClose(z, nullptr) != ZIP_OK) ok = false;
  return ok;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Offset of the end-of-central-directory record; npos when there is none.
inline std::size_t endRecord(const std::string& bytes) { return bytes.rfind(std::string("PK\x05\x06", 4)); }

// Cuts the file in the middle of its central directory.
inline void cutCentralDirectory(const std::string& path) {
  std::string bytes = readAll(path);
  std::size_t end = endRecord(bytes);
  std::size_t start = bytes.find(std::string("PK\x01\x02", 4));
  writeAll(path, bytes.substr(0, start + (end - start) / 2));
}

// Claims more entries than the central directory holds: its walk then fails before the end.
inline void raiseEntryCount(const std::string& path) {
  std::string bytes = readAll(path);
  std::size_t end = endRecord(bytes);
  for (std::size_t at : {end + 8, end + 10}) {
    auto n = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                        static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    n = static_cast<std::uint16_t>(n + 1);
    bytes[at] = static_cast<char>(n & 0xFF);
    bytes[at + 1] = static_cast<char>(n >> 8);
  }
  writeAll(path, bytes);
}

// Changes the first occurrence of `data` in the file (a stored entry's bytes), so its CRC fails.
inline void damageData(const std::string& path, const std::string& data) {
  std::string bytes = readAll(path);
  std::size_t at = bytes.find(data);
  if (at != std::string::npos) bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  writeAll(path, bytes);
}

// Sets the uncompressed size that the central directory declares for entry `index` (0-based).
inline void setDeclaredSize(const std::string& path, std::size_t index, std::uint32_t size) {
  std::string bytes = readAll(path);
  std::size_t at = bytes.find(std::string("PK\x01\x02", 4));
  for (std::size_t i = 0; i < index && at != std::string::npos; ++i) {
    const auto field = [&](std::size_t offset) {
      return static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + offset]) |
                                      static_cast<std::uint8_t>(bytes[at + offset + 1]) << 8);
    };
    at = at + 46 + field(28) + field(30) + field(32);
  }
  if (at == std::string::npos) return;
  for (int b = 0; b < 4; ++b)
    bytes[at + 24 + static_cast<std::size_t>(b)] = static_cast<char>(size >> (8 * b));
  writeAll(path, bytes);
}

}  // namespace zip_fixture
