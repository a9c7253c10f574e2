#include "common/CommonDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <codecvt>
#include <locale>
#include <vector>

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/checked_file.h"
#include "platform/folders.h"
#include "platform/security.h"
#include "platform/system.h"

namespace tessaband {

namespace {

namespace security = platform::security;

constexpr mode_t kRootMode = 0755;
constexpr mode_t kFolderMode = 01777;

bool narrow(const std::wstring& text, std::string& out) { return StringUtl::tryToUtf8(text, out); }

std::wstring guardName(const std::wstring& path) {
  return L"Global\\" + StringUtl::replaceBackslashesWithSlashes(path);
}

// Takes the folder's guard for the lifetime of the object (unguarded when the mutex cannot be made).
class FolderGuard {
 public:
  explicit FolderGuard(const std::wstring& path) : m_mutex(guardName(path)) {
    if (!m_mutex.create()) m_mutex.wait();
  }

 private:
  NamedMutex m_mutex;
};

// The sub-folder name as path pieces: "\" and "/" both separate; empty pieces are dropped;
// "." and ".." are refused (false), so that a name can never leave the shared data folder.
bool splitName(const std::wstring& name, std::vector<std::wstring>& pieces) {
  pieces.clear();
  std::wstring piece;
  auto flush = [&]() {
    if (piece.empty()) return true;
    if (piece == L"." || piece == L"..") return false;
    pieces.push_back(piece);
    piece.clear();
    return true;
  };
  for (wchar_t c : name) {
    if (c == L'\\' || c == L'/') {
      if (!flush()) return false;
    } else if (c == L'\0') {
      return false;
    } else {
      piece.push_back(c);
    }
  }
  return flush();
}

gid_t administratorsGid() { return platform::accounts::administratorsGroupId().value_or(0); }

bool isRealFolder(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Root: gives the whole tree its form (see the header).
bool secureTree(const std::string& root, gid_t group) {
  if (security::applyToFolder(root, security::Descriptor{0, group, kRootMode})) return false;
  auto rule = [group](const security::EntryInfo& e) -> std::optional<security::Descriptor> {
    if (e.isDirectory) {
      if (e.owner == 0 && e.group == group && e.mode == kFolderMode) return std::nullopt;
      return security::Descriptor{0, group, kFolderMode};
    }
    mode_t mode = e.mode & ~static_cast<mode_t>(S_IWOTH | S_ISUID | S_ISGID);
    if (mode == e.mode) return std::nullopt;
    return security::Descriptor{std::nullopt, std::nullopt, mode};
  };
  return !security::applyBelow(root, rule);
}

// A folder that another account may rely on: owned by root or by this account, and not open to
// replacement by others (not writable by group or others unless the sticky bit is set).
bool trustworthy(const struct stat& st, bool rootOnly) {
  uid_t self = ::geteuid();
  if (st.st_uid != 0 && (rootOnly || st.st_uid != self)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (st.st_mode & S_ISVTX) != 0;
}

bool prepare(const std::string& root, const std::vector<std::string>& levels) {
  bool asRoot = ::geteuid() == 0;
  struct stat st;
  if (asRoot) {
    gid_t group = administratorsGid();
    if (!isRealFolder(root, st)) {
      std::error_code ec = security::createFolder(root, security::Descriptor{0, group, kRootMode});
      if (ec && ec != std::errc::file_exists) return false;
    }
    for (const std::string& level : levels) {
      if (isRealFolder(level, st)) continue;
      std::error_code ec = security::createFolder(level, security::Descriptor{0, group, kFolderMode});
      if (ec && ec != std::errc::file_exists) return false;
    }
    if (!secureTree(root, group)) return false;
    for (const std::string& level : levels)
      if (!isRealFolder(level, st)) return false;
    return true;
  }
  // Another account works in the tree as root left it.
  if (!isRealFolder(root, st) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  for (const std::string& level : levels) {
    if (!isRealFolder(level, st)) {
      std::error_code ec = security::createFolder(level, security::Descriptor{std::nullopt, std::nullopt, kFolderMode});
      if (ec && ec != std::errc::file_exists) return false;
      if (!isRealFolder(level, st)) return false;
    }
    if (!trustworthy(st, false)) return false;
  }
  return true;
}

}  // namespace

// ---- CommonDirectory ----------------------------------------------------------------------------

std::wstring CommonDirectory::rootPath() {
  try {
    std::filesystem::path appData = platform::folders::commonAppDataPath();
    if (appData.empty()) return std::wstring();
    std::wstring wide = StringUtl::fromUtf8(appData.string());
    if (wide.empty()) return std::wstring();
    while (wide.size() > 1 && wide.back() == L'/') wide.pop_back();
    return wide + L"/" + kRootFolderName + L"/";
  } catch (...) {
    return std::wstring();
  }
}

CommonDirectory::CommonDirectory(std::wstring subFolderName) {
  try {
    std::wstring appData = m_systemInfo.getCommonAppDataPath();
    if (appData.empty()) return;
    std::vector<std::wstring> pieces;
    if (!splitName(subFolderName, pieces)) return;
    std::wstring root = appData + L"/" + kRootFolderName + L"/";
    std::wstring path = root;
    std::vector<std::string> levels;
    for (const std::wstring& piece : pieces) {
      path += piece + L"/";
      std::string level;
      if (!narrow(path, level)) return;
      levels.push_back(level);
    }
    std::string rootNarrow;
    if (!narrow(root, rootNarrow)) return;
    FolderGuard guard(path);
    if (prepare(rootNarrow, levels)) m_path = path;
  } catch (...) {
    m_path.clear();
  }
}

CommonDirectory::~CommonDirectory() = default;

std::wstring CommonDirectory::getPath() const { return m_path; }

bool CommonDirectory::remove() {
  try {
    if (m_path.empty()) return false;
    std::string path;
    if (!narrow(m_path, path)) return false;
    FolderGuard guard(m_path);
    std::error_code ec;
    std::uintmax_t removed = std::filesystem::remove_all(path, ec);
    return !ec && removed != static_cast<std::uintmax_t>(-1) && removed > 0;
  } catch (...) {
    return false;
  }
}

// ---- ApplicationData, TempStorage --------------------------------------------------------------

ApplicationData::ApplicationData(const std::wstring& programName) : m_directory(programName) {}
ApplicationData::~ApplicationData() = default;
std::wstring ApplicationData::getPath() const { return m_directory.getPath(); }
bool ApplicationData::remove() { return m_directory.remove(); }

TempStorage::TempStorage(const std::wstring& programName) : m_directory(L"_temp/" + programName) {}
TempStorage::~TempStorage() = default;
std::wstring TempStorage::getPath() const { return m_directory.getPath(); }
bool TempStorage::remove() { return m_directory.remove(); }

std::wstring TempStorage::createTemporaryPath() { return createTemporaryPath(logging::getProgramName()); }

std::wstring TempStorage::createTemporaryPath(const std::wstring& programName) {
  try {
    TempStorage storage(programName);
    std::wstring folder = storage.getPath();
    if (folder.empty()) return std::wstring();
    std::wstring uuid = UuidUtl::createUuidString();
    if (uuid.empty()) return std::wstring();
    return folder + uuid;
  } catch (...) {
    return std::wstring();
  }
}

bool TempStorage::prepareFolder() { return prepareFolder(logging::getProgramName()); }

bool TempStorage::prepareFolder(const std::wstring& programName) {
  try {
    if (programName.empty()) return true;
    TempStorage storage(programName);
    storage.remove();
    std::string path;
    struct stat st;
    if (::geteuid() == 0 && narrow(storage.getPath(), path) && isRealFolder(path, st))
      security::applyToFolder(path, security::Descriptor{0, administratorsGid(), kFolderMode});
  } catch (...) {
  }
  return true;
}

bool TempStorage::isTemporaryFile(const std::filesystem::path& file) {
  const std::wstring root = CommonDirectory::rootPath();
  if (root.empty() || !file.is_absolute()) return false;
  std::error_code ec;
  const std::filesystem::path tempRoot = std::filesystem::weakly_canonical(std::filesystem::path(root) / "_temp", ec);
  if (ec) return false;
  // The folder that holds the file, with every link resolved; the file itself may be a link (the
  // caller decides what to do with a link).
  const std::filesystem::path folder = std::filesystem::weakly_canonical(file.parent_path(), ec);
  if (ec || file.filename().empty() || file.filename() == "." || file.filename() == "..") return false;
  auto f = folder.begin();
  for (auto t = tempRoot.begin(); t != tempRoot.end(); ++t, ++f) {
    if (t->empty()) continue;  // a trailing separator
    if (f == folder.end() || *f != *t) return false;
  }
  return true;
}

// ---- DataStream ---------------------------------------------------------------------------------

namespace internal {

DataStreamImpl::DataStreamImpl(std::wstring path, bool flag) : m_flag(flag), m_path(std::move(path)) {}

DataStreamImpl::~DataStreamImpl() {
  try {
    close();
  } catch (...) {
  }
}

std::wfstream& DataStreamImpl::openFileStream() {
  if (!m_wide) {
    m_wide = std::make_unique<std::wfstream>();
    m_wide->imbue(std::locale(std::locale::classic(), new std::codecvt_utf8<wchar_t>));
  }
  if (m_wide->is_open()) {
    m_wide->close();
    if (m_wide->fail()) {
      m_wide->setstate(std::ios::failbit);
      return *m_wide;
    }
  }
  std::string path;
  if (!narrow(m_path, path)) {
    m_wide->setstate(std::ios::failbit);
    return *m_wide;
  }
  m_wide->open(path, std::ios::out | std::ios::trunc);
  if (m_wide->is_open())
    m_wide->clear();
  else
    m_wide->setstate(std::ios::failbit);
  return *m_wide;
}

namespace {

// Opens a data-stream file that another process named (see openNarrowFileStream).
bool openSentFile(const std::wstring& path, const std::wstring& senderAccount, std::fstream& stream,
                  std::string& why) {
  std::string narrowPath, owner;
  if (!narrow(path, narrowPath) || !narrow(senderAccount, owner)) {
    why = "path or account without a UTF-8 form";
    return false;
  }
  const std::filesystem::path file(narrowPath);
  if (!TempStorage::isTemporaryFile(file)) {
    why = "outside the temporary folders";
    return false;
  }
  std::error_code ec;
  const std::filesystem::path tempRoot =
      std::filesystem::weakly_canonical(std::filesystem::path(CommonDirectory::rootPath()) / "_temp", ec);
  if (ec) {
    why = "temporary folders not found";
    return false;
  }
  const std::filesystem::path folder = std::filesystem::weakly_canonical(file.parent_path(), ec);
  if (ec) {
    why = "folder not found";
    return false;
  }
  std::filesystem::path relative = folder.lexically_relative(tempRoot);
  relative = relative == "." ? file.filename() : relative / file.filename();
  return platform::openCheckedFileBelow(tempRoot, relative, owner, stream, why);
}

}  // namespace

std::fstream& DataStreamImpl::openNarrowFileStream(const std::wstring& senderAccount) {
  if (!m_narrow) {
    m_narrow = std::make_unique<std::fstream>();
    std::string why;
    bool opened = false;
    try {
      opened = openSentFile(m_path, senderAccount, *m_narrow, why);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!opened) {
      TB_LOG_ERROR(L"data stream not opened: " << logging::widen(why));
      m_narrow->setstate(std::ios::failbit);
    }
  }
  return *m_narrow;
}

void DataStreamImpl::close() {
  if (m_narrow && m_narrow->is_open()) {
    m_narrow->flush();
    m_narrow->close();
  }
  if (m_wide && m_wide->is_open()) {
    m_wide->flush();
    m_wide->close();
  }
}

}  // namespace internal

DataStream::DataStream(const std::wstring& path, bool flag)
    : m_impl(std::make_shared<internal::DataStreamImpl>(path, flag)) {}
DataStream::DataStream(std::shared_ptr<internal::DataStreamImpl> impl) : m_impl(std::move(impl)) {}

std::wstring DataStream::getPath() const { return m_impl ? m_impl->getPath() : std::wstring(); }
bool DataStream::getFlag() const { return m_impl ? m_impl->getFlag() : false; }

}  // namespace tessaband

namespace UuidUtl {

std::wstring createUuidString() {
  try {
    return StringUtl::fromUtf8(tessaband::platform::system::createUuid());
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace UuidUtl
