#include "installer/helmswardn/model/ZipAccess.h"

#include <minizip/unzip.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/tree_writer.h"

namespace tessaband::helmswardn {

namespace {

constexpr std::size_t kChunk = 2048;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr unsigned kHostUnix = 3;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixFile = 0100000;
constexpr std::uint32_t kUnixFolder = 0040000;
constexpr int kIgnoreCase = 2;  // minizip: compare without regard to ASCII case

unzFile handleOf(void* h) { return static_cast<unzFile>(h); }

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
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

ZipAccess::Entry ZipAccess::readCurrentEntry(std::wstring& name) {
  name.clear();
  if (!m_handle) return Entry::Invalid;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(handleOf(m_handle), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return Entry::Invalid;
  // The whole name: a name cut short would name another file.
  std::string raw(info.size_filename, '\0');
  if (!raw.empty() && unzGetCurrentFileInfo64(handleOf(m_handle), &info, raw.data(), raw.size(), nullptr, 0,
                                              nullptr, 0) != UNZ_OK)
    return Entry::Invalid;
  if (raw.empty()) return Entry::Invalid;
  name = StringUtl::fromUtf8(raw);
  if (name.empty()) return Entry::Invalid;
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
  for (std::size_t i = 0; rc == UNZ_OK; ++i, rc = unzGoToNextFile(h)) {
    std::wstring raw;
    Entry entry = readCurrentEntry(raw);
    if (entry == Entry::Invalid) {
      m_indexFault =
          L"entry " + std::to_wstring(i) + L": a name that is not UTF-8, or neither a file nor a folder";
      break;
    }
    std::wstring name = normalizeName(raw);
    std::wstring refusal = refusalOf(name);
    if (!refusal.empty()) {
      m_indexFault = L"entry " + std::to_wstring(i) + L": " + refusal;
      break;
    }
    if (entry == Entry::Folder || name.empty()) continue;
    unz64_file_pos pos{};
    if (unzGetFilePos64(h, &pos) != UNZ_OK) {
      m_indexFault = L"entry " + std::to_wstring(i) + L": no position";
      break;
    }
    m_index.emplace(name, FilePosition{pos.pos_in_zip_directory, pos.num_of_file});  // the first one wins
  }
  if (m_indexFault.empty() && rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE)
    m_indexFault = L"the central directory is damaged (" + std::to_wstring(rc) + L")";
  if (!m_indexFault.empty()) TB_LOG_ERROR(L"archive refused: " << m_indexFault);
}

void ZipAccess::ensureIndex() {
  if (m_index.empty()) buildIndex();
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
    auto it = m_index.find(normalized);
    if (it == m_index.end()) return false;
    unz64_file_pos pos{it->second.posInZipDirectory, it->second.numFile};
    return unzGoToFilePos64(handleOf(m_handle), &pos) == UNZ_OK;
  }
  std::string bytes;
  if (!StringUtl::tryToUtf8(normalized, bytes) || bytes.empty()) return false;
  return unzLocateFile(handleOf(m_handle), bytes.c_str(), kIgnoreCase) == UNZ_OK;
}

bool ZipAccess::readCurrent(std::vector<std::uint8_t>& bytes) {
  unzFile h = handleOf(m_handle);
  if (unzOpenCurrentFile(h) != UNZ_OK) return false;
  std::uint8_t chunk[kChunk];
  for (;;) {
    int n = unzReadCurrentFile(h, chunk, sizeof chunk);
    if (n < 0) {
      unzCloseCurrentFile(h);
      return false;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // The CRC is checked here: damaged data is not passed on as the file.
  return unzCloseCurrentFile(h) == UNZ_OK;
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
    auto it = m_index.find(normalized);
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
  std::string top;
  if (destination.empty() || !StringUtl::tryToUtf8(destination, top)) return false;
  std::vector<std::wstring> names = getFileNames();
  if (!m_indexFault.empty()) {
    removeTree(top);
    return false;
  }
  if (names.empty()) return true;
  for (const std::wstring& name : names) {
    std::vector<std::uint8_t> bytes;
    std::string relative;
    if (!readFile(name, bytes) || bytes.empty() || !StringUtl::tryToUtf8(name, relative)) {
      TB_LOG_ERROR(L"cannot extract " << name << L": "
                                      << (bytes.empty() ? L"empty or unreadable" : L"bad name"));
      removeTree(top);
      return false;
    }
    TimeUtl::DateTime time = getFileTime(name);
    std::int64_t modified = TimeUtl::toTimeT(TimeUtl::localToUtc(time));
    std::error_code ec = platform::writeNewFileBelow(top, relative, bytes.data(), bytes.size(), modified);
    if (ec) {
      TB_LOG_ERROR(L"cannot write " << name << L": " << logging::widen(ec.message()));
      removeTree(top);
      return false;
    }
  }
  return true;
}

}  // namespace tessaband::helmswardn
