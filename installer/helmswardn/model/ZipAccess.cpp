#include "installer/helmswardn/model/ZipAccess.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "platform/system.h"
#include "platform/tree_writer.h"

namespace tessaband::helmswardn {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr unsigned kHostUnix = 3;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixFile = 0100000;
constexpr std::uint32_t kUnixFolder = 0040000;
constexpr int kIgnoreCase = 2;  // minizip: compare without regard to ASCII case

unzFile handleOf(void* h) { return static_cast<unzFile>(h); }

// Bit 11 of an entry's flags: its name is UTF-8; bit 0: its data is encrypted.
constexpr unsigned kUtf8NameFlag = 1u << 11;
constexpr unsigned kEncryptedFlag = 1u;

// Bytes 0x80-0xFF of IBM code page 437, the zip format's encoding for names without the UTF-8 flag;
// bytes below 0x80 are ASCII.
constexpr char16_t kIbm437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::wstring fromIbm437(const std::string& raw) {
  std::wstring out;
  out.reserve(raw.size());
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x80 ? static_cast<wchar_t>(byte) : static_cast<wchar_t>(kIbm437High[byte - 0x80]));
  }
  return out;
}

// The name the index and every target path use: normalizeName, then the empty and "." parts
// dropped, as the tree writer drops them ("cfg/./-conf" and "cfg//-conf" are "cfg/-conf").
std::wstring indexName(const std::wstring& name) {
  const std::wstring n = ZipAccess::normalizeName(name);
  std::wstring out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = n.find(L'/', start);
    const std::wstring part = n.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!part.empty() && part != L".") {
      if (!out.empty()) out.push_back(L'/');
      out += part;
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::unique_ptr<ZipAccess> ZipAccess::create(const std::wstring& path) {
  std::unique_ptr<ZipAccess> zip(new ZipAccess());
  if (!zip->open(path)) return nullptr;
  return zip;
}

ZipAccess::~ZipAccess() {
  if (m_handle) {
    unzCloseCurrentFile(handleOf(m_handle));
    unzClose(handleOf(m_handle));
  }
}

bool ZipAccess::open(const std::wstring& path) {
  std::string bytes;
  if (path.empty() || !StringUtl::tryToUtf8(path, bytes)) return false;
  unzFile h = unzOpen64(bytes.c_str());
  if (!h) return false;
  if (m_handle) unzClose(handleOf(m_handle));
  m_handle = h;
  m_index.clear();
  m_indexFault.clear();
  return true;
}

std::wstring ZipAccess::normalizeName(const std::wstring& name) {
  std::wstring n = StringUtl::replaceBackslashesWithSlashes(name);
  if (n.compare(0, 2, L"./") == 0)
    n.erase(0, 2);
  else if (!n.empty() && n[0] == L'/')
    n.erase(0, 1);
  return n;
}

ZipAccess::Entry ZipAccess::readCurrentEntry(std::wstring& name, bool* encrypted) {
  name.clear();
  if (encrypted) *encrypted = false;
  if (!m_handle) return Entry::Invalid;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(handleOf(m_handle), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return Entry::Invalid;
  if (encrypted) *encrypted = (info.flag & kEncryptedFlag) != 0;
  // The whole name: a name cut short would name another file.
  std::string raw(info.size_filename, '\0');
  if (!raw.empty() && unzGetCurrentFileInfo64(handleOf(m_handle), &info, raw.data(), raw.size(), nullptr, 0,
                                              nullptr, 0) != UNZ_OK)
    return Entry::Invalid;
  if (raw.empty()) return Entry::Invalid;
  // A name flagged UTF-8 must be UTF-8. An unflagged one is read as UTF-8 when it is (many writers
  // store UTF-8 without the flag) and otherwise as IBM 437, the format's encoding without the flag.
  name = StringUtl::fromUtf8(raw);
  if (name.empty()) {
    if ((info.flag & kUtf8NameFlag) != 0) return Entry::Invalid;
    name = fromIbm437(raw);
  }
  // A name that ends in a separator names a folder whatever its attributes say: jar writers, build
  // tools and office suites write folder entries ("META-INF/") with no attributes at all. Whatever
  // data such an entry holds is not extracted.
  if (name.back() == L'/' || name.back() == L'\\') return Entry::Folder;
  bool folder = (info.external_fa & kDosDirectory) != 0;
  if ((info.version >> 8) == kHostUnix) {
    std::uint32_t type = static_cast<std::uint32_t>(info.external_fa >> 16) & kUnixTypeMask;
    if (type == kUnixFolder)
      folder = true;
    else if (type != 0 && type != kUnixFile)
      return Entry::Invalid;
  }
  return folder ? Entry::Folder : Entry::File;
}

std::wstring ZipAccess::getCurrentFileName() {
  std::wstring name;
  return readCurrentEntry(name) == Entry::File ? name : std::wstring();
}

std::wstring ZipAccess::refusalOf(const std::wstring& n) {
  if (n.find(L'\0') != std::wstring::npos) return L"NUL in the name";
  if (!n.empty() && n[0] == L'/') return L"absolute name";
  if (n.size() >= 2 && n[1] == L':' && ((n[0] >= L'A' && n[0] <= L'Z') || (n[0] >= L'a' && n[0] <= L'z')))
    return L"drive in the name";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = n.find(L'/', start);
    if (n.compare(start, end == std::wstring::npos ? std::wstring::npos : end - start, L"..") == 0)
      return L"\"..\" in the name";
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return std::wstring();
}

void ZipAccess::buildIndex() {
  m_index.clear();
  m_indexFault.clear();
  if (!m_handle) return;
  unzFile h = handleOf(m_handle);
  int rc = unzGoToFirstFile(h);
  if (rc == UNZ_END_OF_LIST_OF_FILE) return;
  // Every folder the archive names or puts files in, with the first entry that made it one: a
  // file of the same name cannot stand beside it.
  std::map<std::wstring, std::size_t> folders;
  const auto addFolders = [&folders](const std::wstring& name, bool whole, std::size_t entry) {
    for (std::size_t at = name.find(L'/'); at != std::wstring::npos; at = name.find(L'/', at + 1))
      folders.emplace(name.substr(0, at), entry);
    if (whole && !name.empty()) folders.emplace(name, entry);
  };
  for (std::size_t i = 0; rc == UNZ_OK; ++i, rc = unzGoToNextFile(h)) {
    std::wstring raw;
    bool encrypted = false;
    Entry entry = readCurrentEntry(raw, &encrypted);
    if (entry == Entry::Invalid) {
      m_indexFault =
          L"entry " + std::to_wstring(i) + L": a name that is not UTF-8, or neither a file nor a folder";
      break;
    }
    const std::wstring normalized = normalizeName(raw);
    std::wstring refusal = refusalOf(normalized);
    const std::wstring name = indexName(raw);
    if (!refusal.empty()) {
      m_indexFault = L"entry " + std::to_wstring(i) + L": " + refusal;
      break;
    }
    if (entry == Entry::Folder || name.empty()) {
      addFolders(name, true, i);
      continue;
    }
    // Without its password the data cannot be read; this is no damage of the archive.
    if (encrypted) {
      m_indexFault = L"entry " + std::to_wstring(i) + L": " + name + L" is encrypted";
      break;
    }
    addFolders(name, false, i);
    unz64_file_pos pos{};
    if (unzGetFilePos64(h, &pos) != UNZ_OK) {
      m_indexFault = L"entry " + std::to_wstring(i) + L": no position";
      break;
    }
    if (!m_index.emplace(name, FilePosition{pos.pos_in_zip_directory, pos.num_of_file}).second) {
      m_indexFault = L"entry " + std::to_wstring(i) + L": a second file named " + name;
      break;
    }
  }
  if (m_indexFault.empty() && rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE)
    m_indexFault = L"the central directory is damaged (" + std::to_wstring(rc) + L")";
  // A file where the archive has a folder ("x" beside "x/" or "x/y") cannot be extracted as the
  // archive holds it: one of the two would be lost.
  for (auto file = m_index.begin(); m_indexFault.empty() && file != m_index.end(); ++file)
    if (auto folder = folders.find(file->first); folder != folders.end())
      m_indexFault = L"entry " +
                     std::to_wstring(std::max<std::uint64_t>(file->second.numFile, folder->second)) + L": " +
                     file->first + L" is both a file and a folder";
  if (!m_indexFault.empty()) {
    TB_LOG_ERROR(L"archive refused: " << m_indexFault);
    m_index.clear();
  }
}

void ZipAccess::ensureIndex() {
  if (m_index.empty() && m_indexFault.empty()) buildIndex();
}

std::vector<std::wstring> ZipAccess::getFileNames() {
  ensureIndex();
  std::vector<std::wstring> names;
  names.reserve(m_index.size());
  for (const auto& entry : m_index) names.push_back(entry.first);
  return names;
}

ZipAccess::FileIndex ZipAccess::getFileIndex() {
  ensureIndex();
  return m_index;
}

bool ZipAccess::locate(const std::wstring& normalized) {
  if (!m_handle) return false;
  if (!m_index.empty()) {
    auto it = m_index.find(indexName(normalized));
    if (it == m_index.end()) return false;
    unz64_file_pos pos{it->second.posInZipDirectory, it->second.numFile};
    return unzGoToFilePos64(handleOf(m_handle), &pos) == UNZ_OK;
  }
  std::string bytes;
  if (!StringUtl::tryToUtf8(normalized, bytes) || bytes.empty()) return false;
  return unzLocateFile(handleOf(m_handle), bytes.c_str(), kIgnoreCase) == UNZ_OK;
}

bool ZipAccess::streamCurrent(const std::function<bool(const std::uint8_t*, std::size_t)>& sink) {
  unzFile h = handleOf(m_handle);
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(h, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  if (unzOpenCurrentFile(h) != UNZ_OK) return false;
  std::vector<std::uint8_t> chunk(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    int n = unzReadCurrentFile(h, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (n < 0) {
      unzCloseCurrentFile(h);
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // An entry that gives more than it declared is not the file the directory describes.
    if (total > info.uncompressed_size || !sink(chunk.data(), static_cast<std::size_t>(n))) {
      unzCloseCurrentFile(h);
      return false;
    }
  }
  // The CRC is checked here: damaged data is not passed on as the file.
  return unzCloseCurrentFile(h) == UNZ_OK && total == info.uncompressed_size;
}

bool ZipAccess::readCurrent(std::vector<std::uint8_t>& bytes) {
  return streamCurrent([&bytes](const std::uint8_t* data, std::size_t size) {
    bytes.insert(bytes.end(), data, data + size);
    return true;
  });
}

bool ZipAccess::readFileAt(const FilePosition& position, std::vector<std::uint8_t>& bytes) {
  if (!m_handle) return false;
  unz64_file_pos pos{position.posInZipDirectory, position.numFile};
  if (unzGoToFilePos64(handleOf(m_handle), &pos) != UNZ_OK) return false;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(handleOf(m_handle), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  return readCurrent(bytes);
}

bool ZipAccess::readFile(const std::wstring& name, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::wstring normalized = normalizeName(name);
  if (!m_index.empty()) {
    auto it = m_index.find(indexName(normalized));
    return it != m_index.end() && readFileAt(it->second, bytes);
  }
  if (!locate(normalized)) return false;
  if (!readCurrent(bytes)) {
    bytes.clear();
    return false;
  }
  return true;
}

TimeUtl::DateTime ZipAccess::getFileTime(const std::wstring& name) {
  TimeUtl::DateTime time;
  if (!locate(normalizeName(name))) return time;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(handleOf(m_handle), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return time;
  time.year = static_cast<std::uint16_t>(info.tmu_date.tm_year);
  time.month = static_cast<std::uint16_t>(info.tmu_date.tm_mon + 1);
  time.day = static_cast<std::uint16_t>(info.tmu_date.tm_mday);
  time.hour = static_cast<std::uint16_t>(info.tmu_date.tm_hour);
  time.minute = static_cast<std::uint16_t>(info.tmu_date.tm_min);
  time.second = static_cast<std::uint16_t>(info.tmu_date.tm_sec);
  return time;
}

bool ZipAccess::extractAll(const std::wstring& destination) {
  m_failure.clear();
  // Each failure is logged and kept for the caller in the same words.
  const auto fail = [this](std::wstring cause) {
    TB_LOG_ERROR(L"cannot extract the archive: " << cause);
    m_failure = std::move(cause);
    return false;
  };
  std::string top;
  if (destination.empty() || !StringUtl::tryToUtf8(destination, top)) return fail(L"no destination folder");
  const FileIndex index = getFileIndex();
  if (!m_indexFault.empty()) return fail(L"archive refused, " + m_indexFault);
  if (index.empty()) return true;
  // The sizes the directory declares must leave the drive above its low mark.
  std::uint64_t declared = 0;
  for (const auto& [name, position] : index) {
    unz64_file_pos pos{position.posInZipDirectory, position.numFile};
    unz_file_info64 info{};
    if (unzGoToFilePos64(handleOf(m_handle), &pos) != UNZ_OK ||
        unzGetCurrentFileInfo64(handleOf(m_handle), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return fail(name + L": no directory entry");
    declared =
        info.uncompressed_size > UINT64_MAX - declared ? UINT64_MAX : declared + info.uncompressed_size;
  }
  const auto free = platform::system::freeDiskSpace(top);
  if (free && (declared > *free || *free - declared < ProcessUtl::kLowFreeSpaceBytes))
    return fail(L"not enough free disk space: the files take " + std::to_wstring(declared) + L" bytes, " +
                std::to_wstring(*free) + L" bytes are free and " +
                std::to_wstring(ProcessUtl::kLowFreeSpaceBytes) + L" must stay free");
  std::error_code ec;
  auto writer = platform::TreeWriter::open(top, ec);
  if (!writer) return fail(destination + L": " + logging::widen(ec.message()));
  // Whatever was made goes with a failure.
  const auto failMade = [&](std::wstring cause) {
    writer->removeMade();
    return fail(std::move(cause));
  };
  for (const auto& [name, position] : index) {
    std::string relative;
    if (!StringUtl::tryToUtf8(name, relative)) return failMade(name + L": bad name");
    unz64_file_pos pos{position.posInZipDirectory, position.numFile};
    if (unzGoToFilePos64(handleOf(m_handle), &pos) != UNZ_OK) return failMade(name + L": no directory entry");
    platform::files::Descriptor out = writer->createFile(relative, ec);
    if (!out.valid()) return failMade(name + L": " + logging::widen(ec.message()));
    // A zero-length entry is a file like any other (package markers, empty modules).
    bool writeFailed = false;
    const bool read = streamCurrent([&](const std::uint8_t* data, std::size_t size) {
      ec = platform::TreeWriter::write(out, data, size);
      if (ec) {
        writeFailed = true;
        return false;
      }
      return true;
    });
    if (!read)
      return failMade(name + L": " +
                      (writeFailed ? logging::widen(ec.message()) : L"damaged in the archive"));
    TimeUtl::DateTime time = getFileTime(name);
    platform::TreeWriter::setModified(out, TimeUtl::toTimeT(TimeUtl::localToUtc(time)));
    ec = platform::TreeWriter::close(out);
    if (ec) return failMade(name + L": " + logging::widen(ec.message()));
  }
  return true;
}

}  // namespace tessaband::helmswardn
