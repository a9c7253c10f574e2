#include "common/CommonDirectory.h"

#include <atomic>
#include <codecvt>
#include <locale>
#include <vector>

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace tessaband {

namespace {

namespace files = platform::files;

constexpr unsigned kOwnMode = 0755;      // a folder of one account alone
constexpr unsigned kSharedMode = 01777;  // a folder where every account adds entries of its own
constexpr unsigned kOpenBits = 022;      // write for group or others
constexpr unsigned kStickyBit = 01000;
constexpr wchar_t kTempFolderName[] = L"_temp";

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

// The sub-folder name as path pieces: "\\" and "/" both separate; empty pieces are dropped;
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

// Whether the program that runs here runs as its users too (its entry says so): a root run of it (an
// install step, root's own instance) writes into the same folders as its users' instances, so those
// folders stay shared whoever makes them.
std::atomic<bool> g_programRunsAsItsUsers{false};

// Root's form of the level `depth` of `pieces`: "_temp" is shared; the data and temporary folders of
// the program that runs here (its own name) are root's alone, unless its users run it too; a folder
// root makes for another program is shared, as that program's users write there.
unsigned rootModeOf(const std::vector<std::wstring>& pieces, std::size_t depth) {
  const std::wstring program = logging::getProgramName();
  if (depth == 0 && pieces[0] == kTempFolderName) return kSharedMode;
  const bool own = !program.empty() && !g_programRunsAsItsUsers.load() &&
                   ((pieces.size() == 1 && pieces[0] == program) ||
                    (pieces.size() == 2 && pieces[0] == kTempFolderName && pieces[1] == program));
  return own && depth + 1 == pieces.size() ? kOwnMode : kSharedMode;
}

// Whether the level `depth` of `pieces` is the data or temporary folder of a program that its users
// run, and this process is that program.
bool isUsersProgramFolder(const std::vector<std::wstring>& pieces, std::size_t depth) {
  const std::wstring program = logging::getProgramName();
  if (program.empty() || !g_programRunsAsItsUsers.load() || depth + 1 != pieces.size()) return false;
  return (pieces.size() == 1 && pieces[0] == program) ||
         (pieces.size() == 2 && pieces[0] == kTempFolderName && pieces[1] == program);
}

// The common application-data folder as the anchor of every step.
files::Descriptor openAnchor() {
  std::error_code ec;
  std::filesystem::path appData = platform::folders::commonAppDataFolder();
  if (appData.empty()) return files::Descriptor();
  return files::openFolder(appData, ec);
}

// A folder that another account may rely on: owned by root or by this account, and not open to
// replacement by others (not writable by group or others unless the sticky bit is set).
bool trustworthy(const files::EntryInfo& info, bool rootOnly) {
  const uid_t self = files::effectiveUid();
  if (info.owner != 0 && (rootOnly || info.owner != self)) return false;
  if ((info.mode & kOpenBits) == 0) return true;
  return (info.mode & kStickyBit) != 0;
}

// Opens (and makes) the folder of `pieces` below the root; `parentOut` is the folder that holds the
// last level (the root itself for no pieces). Root never follows a link and never works on an entry
// of another account: such an entry where its folder belongs is moved aside and the folder made
// anew. Nothing below the asked folder is looked at.
files::Descriptor prepare(const std::vector<std::string>& pieces, const std::vector<std::wstring>& widePieces,
                          files::Descriptor* parentOut) {
  files::Descriptor anchor = openAnchor();
  if (!anchor.valid()) return files::Descriptor();
  std::error_code ec;
  const bool asRoot = files::effectiveUid() == 0;
  const std::string rootName = StringUtl::toUtf8(CommonDirectory::kRootFolderName);
  files::Descriptor current;
  const gid_t group = asRoot ? administratorsGid() : 0;
  if (asRoot) {
    current = files::ensureFolderAt(anchor, rootName, files::FolderForm{0, group, kOwnMode}, ec);
  } else {
    current = files::openFolderAt(anchor, rootName, ec);
    std::optional<files::EntryInfo> info = current.valid() ? files::inspect(current, ec) : std::nullopt;
    if (!info || info->owner != 0 || (info->mode & kOpenBits) != 0) return files::Descriptor();
  }
  if (!current.valid()) return files::Descriptor();
  files::Descriptor parent = std::move(anchor);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    files::Descriptor next;
    if (asRoot) {
      // Root's own folders are closed to others; a shared folder keeps the mode it has (root never
      // opens one of its folders to others), only a world-writable one without the sticky bit gets it.
      // A folder of a program that its users run is put back to shared, whoever closed it.
      const unsigned mode = rootModeOf(widePieces, i);
      const bool usersOwn = isUsersProgramFolder(widePieces, i);
      next = files::ensureFolderAt(current, pieces[i],
                                   files::FolderForm{0, group, mode, mode == kSharedMode && !usersOwn}, ec);
      std::optional<files::EntryInfo> info = next.valid() ? files::inspect(next, ec) : std::nullopt;
      if (!info) return files::Descriptor();
      if ((info->mode & kOpenBits) != 0 && (info->mode & kStickyBit) == 0 &&
          files::setMode(next, kSharedMode))
        return files::Descriptor();
    } else {
      // Another account works in the tree as root left it, and makes only folders of its own.
      next = files::openFolderAt(current, pieces[i], ec);
      if (!next.valid() && ec == std::errc::no_such_file_or_directory)
        next = files::ensureFolderAt(current, pieces[i],
                                     files::FolderForm{files::effectiveUid(), std::nullopt, kOwnMode}, ec);
      std::optional<files::EntryInfo> info = next.valid() ? files::inspect(next, ec) : std::nullopt;
      if (!info || !trustworthy(*info, false)) return files::Descriptor();
    }
    if (!next.valid()) return files::Descriptor();
    parent = std::move(current);
    current = std::move(next);
  }
  if (parentOut) *parentOut = std::move(parent);
  return current;
}

// The pieces of the folder `path` below the root, in both forms.
bool piecesOf(const std::wstring& subFolderName, std::vector<std::wstring>& wide,
              std::vector<std::string>& narrowPieces) {
  if (!splitName(subFolderName, wide)) return false;
  narrowPieces.clear();
  for (const std::wstring& piece : wide) {
    std::string n;
    if (!narrow(piece, n) || !files::isPlainName(n)) return false;
    narrowPieces.push_back(n);
  }
  return true;
}

}  // namespace

// ---- CommonDirectory ----------------------------------------------------------------------------

void CommonDirectory::setProgramRunsAsItsUsers(bool runsAsItsUsers) {
  g_programRunsAsItsUsers.store(runsAsItsUsers);
}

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
    std::vector<std::string> narrowPieces;
    if (!piecesOf(subFolderName, pieces, narrowPieces)) return;
    std::wstring path = appData + L"/" + kRootFolderName + L"/";
    for (const std::wstring& piece : pieces) path += piece + L"/";
    FolderGuard guard(path);
    files::Descriptor folder = prepare(narrowPieces, pieces, nullptr);
    if (!folder.valid()) return;
    m_path = path;
    m_subFolder = std::move(subFolderName);
  } catch (...) {
    m_path.clear();
  }
}

CommonDirectory::~CommonDirectory() = default;

std::wstring CommonDirectory::getPath() const { return m_path; }

bool CommonDirectory::remove() { return removeTree(false); }
bool CommonDirectory::removeOwn() { return removeTree(true); }

bool CommonDirectory::removeTree(bool othersMayStay) {
  try {
    if (m_path.empty()) return false;
    std::vector<std::wstring> pieces;
    std::vector<std::string> narrowPieces;
    if (!piecesOf(m_subFolder, pieces, narrowPieces) || narrowPieces.empty()) return false;
    FolderGuard guard(m_path);
    // Opens the parent without making anything (a folder already gone stays gone).
    files::Descriptor anchor = openAnchor();
    std::error_code ec;
    files::Descriptor parent = anchor.valid()
                                   ? files::openFolderAt(anchor, StringUtl::toUtf8(kRootFolderName), ec)
                                   : files::Descriptor();
    for (std::size_t i = 0; parent.valid() && i + 1 < narrowPieces.size(); ++i)
      parent = files::openFolderAt(parent, narrowPieces[i], ec);
    if (!parent.valid()) return false;
    std::uint64_t removed = 0;
    ec = files::removeTreeAt(parent, narrowPieces.back(), {files::effectiveUid()}, removed);
    // EPERM: an entry of another account; ENOTEMPTY: a folder that holds one.
    if (othersMayStay && (ec == std::errc::operation_not_permitted || ec == std::errc::directory_not_empty))
      return true;
    return !ec && removed > 0;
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
bool TempStorage::removeOwn() { return m_directory.removeOwn(); }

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
    // Making the folder puts it into its form first: a link or another account's entry planted
    // where it belongs is moved aside, never followed or emptied.
    TempStorage storage(programName);
    storage.remove();
  } catch (...) {
  }
  return true;
}

bool TempStorage::isTemporaryFile(const std::filesystem::path& file) {
  const std::wstring root = CommonDirectory::rootPath();
  if (root.empty() || !file.is_absolute()) return false;
  std::error_code ec;
  const std::filesystem::path tempRoot =
      std::filesystem::weakly_canonical(std::filesystem::path(root) / "_temp", ec);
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

namespace {

constexpr unsigned kStreamFileMode = 0600;

// A data-stream file for its reader: made 0600 by its writer, never through a link or over a
// planted entry; an existing file is taken only when it is a regular file of the writer's own.
bool ensureOwnFile(const std::string& path) {
  std::error_code ec;
  files::Descriptor made = files::createFile(path, kStreamFileMode, false, ec);
  if (made.valid()) return true;
  if (ec != std::errc::file_exists) return false;
  const std::size_t slash = path.rfind('/');
  files::Descriptor folder = files::openFolder(slash == 0 ? std::string("/") : path.substr(0, slash), ec);
  if (!folder.valid()) return false;
  std::optional<files::EntryInfo> info = files::inspectAt(folder, path.substr(slash + 1), ec);
  return info && info->isRegularFile && info->links == 1 && info->owner == files::effectiveUid();
}

}  // namespace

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
  if (!narrow(m_path, path) || !ensureOwnFile(path)) {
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
  return platform::files::openCheckedFileBelow(tempRoot, relative, owner, stream, why);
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
  } else if (m_narrow->is_open()) {
    // Read again from the start: every reader of the record gets the whole file.
    m_narrow->clear();
    m_narrow->seekg(0, std::ios::beg);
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
