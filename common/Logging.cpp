#include "common/Logging.h"
#include "common/BoundedJson.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <iomanip>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/LockedFile.h"
#include "common/RepeatedLineLimit.h"
#include "common/StringUtl.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tessaband::logging {

namespace {

constexpr wchar_t kSettingFileName[] = L"logsetting.json";

// The process-wide log state. It is made on first use and never destroyed, so that a thread that
// logs while the process exits never meets a destroyed mutex; the sink itself is closed at exit.
struct LogState {
  Mutex mutex;  // guards the sink: its creation, its installation and every write
  std::unique_ptr<LogFileIF> sink GUARDED_BY(mutex);
  std::atomic<bool> initialized{false};  // a sink exists
  std::atomic<bool> discard{false};      // the sink is a NullLogFile
  std::atomic<bool> closed{false};       // the process is exiting; no more lines

  Mutex nameMutex;
  std::wstring programName GUARDED_BY(nameMutex);
};

void closeLogSink();

LogState& state() {
  static LogState* const s = [] {
    auto* p = new LogState;
    std::atexit(closeLogSink);
    return p;
  }();
  return *s;
}

void closeLogSink() {
  LogState& s = state();
  s.closed.store(true);
  // A thread stuck in setting up the sink (waiting for another process's file guard) must not
  // hold up the exit: then the sink is simply left to the kernel (every line is already written).
  if (!s.mutex.tryLock()) return;
  s.sink.reset();
  s.mutex.unlock();
}

// Set while this thread sets up or writes to the sink: a log call made from inside (a helper that
// logs) is dropped instead of recursing into the sink or deadlocking on its lock.
thread_local bool t_busy = false;

class BusyGuard {
 public:
  BusyGuard() { t_busy = true; }
  ~BusyGuard() { t_busy = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
};

// Makes sure the sink exists; true when lines of the tag are to be written.
bool sinkAcceptsLines(const wchar_t* tag) {
  if (t_busy || QuietLines::leavesOut(std::wcscmp(tag, kErrorTag) == 0)) return false;
  LogState& s = state();
  if (s.closed.load()) return false;
  if (!s.initialized.load()) initializeLogSink();
  return s.initialized.load() && !s.discard.load() && !s.closed.load();
}

constexpr unsigned kLogFileMode = 0600;
constexpr unsigned kMaxNameSuffix = 99;
constexpr char kLogExtension[] = ".log";

std::wstring lastPathComponent(const std::wstring& path) {
  const auto pos = path.find_last_of(L"/\\");
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when the keyword "operator" starts at position k.
bool isOperatorKeyword(const std::string& s, std::size_t k) {
  static constexpr char kWord[] = "operator";
  constexpr std::size_t kLen = sizeof kWord - 1;
  if (s.compare(k, kLen, kWord) != 0) return false;
  if (k > 0 && isIdentifierChar(s[k - 1])) return false;
  return k + kLen >= s.size() || !isIdentifierChar(s[k + kLen]);
}

// Skips an operator name starting at the keyword ("operator()", "operator<<", "operator bool");
// returns the position just behind it.
std::size_t skipOperatorName(const std::string& s, std::size_t k) {
  k += 8;
  const std::size_t n = s.size();
  if (s.compare(k, 2, "()") == 0 || s.compare(k, 2, "[]") == 0) return k + 2;
  if (k < n && s[k] == ' ') {
    // Conversion operator, new or delete: everything up to the parameter list.
    int depth = 0;
    while (k < n) {
      const char c = s[k];
      if (c == '(' && depth == 0) break;
      if (c == '<' || c == '[') ++depth;
      if ((c == '>' || c == ']') && depth > 0) --depth;
      ++k;
    }
    return k;
  }
  static constexpr char kSymbols[] = "+-*/%^&|~!=<>,";
  while (k < n && std::strchr(kSymbols, s[k]) != nullptr && s[k] != '\0') ++k;
  return k;
}

// Position just behind the bracket group that opens at s[k] ('(' or '<'), nesting () and <>.
std::size_t skipGroup(const std::string& s, std::size_t k) {
  int depth = 0;
  for (; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') {
      if (--depth == 0) return k + 1;
    }
  }
  return k;
}

// Scans a (possibly qualified) name from k up to its parameter list. With `dropReturnType` the
// text up to the last blank outside brackets is a return type and left out. Returns the name and
// sets k behind the parameter list (or the lambda's closing ">").
std::string scanName(const std::string& s, std::size_t& k, bool dropReturnType) {
  const std::size_t n = s.size();
  std::size_t start = k;
  int depth = 0;
  while (k < n) {
    const char c = s[k];
    if (depth == 0 && isOperatorKeyword(s, k)) {
      k = skipOperatorName(s, k);
      continue;
    }
    if (depth == 0 && s.compare(k, 7, "<lambda") == 0) {
      std::string name = s.substr(start, k - start) + "<lambda>";
      k = skipGroup(s, k);
      return name;
    }
    if (c == '(' && depth == 0) {
      if (k + 1 < n && (s[k + 1] == '*' || s[k + 1] == '&')) {
        // "(* name(params))(params)": a function returning a function pointer.
        k += 1;
        while (k < n && (s[k] == '*' || s[k] == '&' || s[k] == ' ')) ++k;
        start = k;
        continue;
      }
      std::string name = s.substr(start, k - start);
      k = skipGroup(s, k);
      return name;
    }
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == ' ' && depth == 0 && dropReturnType) start = k + 1;
    ++k;
  }
  return s.substr(start);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Program name

void setProgramName(const std::wstring& name) {
  LogState& s = state();
  MutexLock lock(s.nameMutex);
  s.programName = name;
}

std::wstring getProgramName() {
  LogState& s = state();
  MutexLock lock(s.nameMutex);
  return s.programName;
}

// ---------------------------------------------------------------------------------------------
// Lines

std::wstring formatTimeStamp(const std::tm& time, unsigned milliseconds) {
  std::wostringstream os;
  os << std::setw(4) << (time.tm_year + 1900) << L'-' << std::setfill(L'0') << std::setw(2)
     << (time.tm_mon + 1) << L'-' << std::setw(2) << time.tm_mday << L' ' << std::setw(2) << time.tm_hour
     << L'-' << std::setw(2) << time.tm_min << L'-' << std::setw(2) << time.tm_sec << L'-' << std::setw(3)
     << milliseconds;
  return os.str();
}

std::wstring formatTimeStamp() {
  std::tm local{};
  unsigned milliseconds = 0;
  platform::system::localTimeNow(local, milliseconds);
  return formatTimeStamp(local, milliseconds);
}

std::wstring formatLogLine(const std::wstring& tag, const std::wstring& function, const std::wstring& file,
                           const uint32_t& line, const std::wstring& message) {
  std::wostringstream os;
  try {
    os << tag << L'[' << getProgramName() << L']' << L'[' << formatTimeStamp() << L']' << L"[pid="
       << platform::system::currentProcessId() << L", tid=" << platform::system::currentThreadId() << L']'
       << L'[' << function << L"() in " << lastPathComponent(file) << L", line " << line << L']' << message
       << L'\n';
  } catch (...) {
    // Whatever was written so far is the line.
  }
  return os.str();
}

void outputLog(const std::wstring& tag, const std::wstring& function, const std::wstring& file,
               const uint32_t& line, const std::wstring& message) noexcept {
  try {
    if (!sinkAcceptsLines(tag.c_str())) return;
    const std::wstring text = formatLogLine(tag, function, file, line, message);
    LogState& s = state();
    MutexLock lock(s.mutex);
    if (s.closed.load() || !s.sink) return;
    BusyGuard busy;
    s.sink->write(text);
  } catch (...) {
    // The line is lost.
  }
}

// ---------------------------------------------------------------------------------------------
// Sinks

// A program's log in its folder: the folder, the file now written and what it holds.
struct LogFile::Folder {
  platform::files::Descriptor folder;
  std::string program;
  LogBound bound;
  bool mayRemove = false;  // no other account can remove or replace the writer's entries here
  // Root's in a folder where other accounts add names: its own folder there that names its log
  // files of the program (an empty file for each), so that the bound reads those names alone.
  platform::files::Descriptor record;
  std::string current;  // the name of the file now written
  std::uint64_t written = 0;
  unsigned lostLines = 0;  // lines lost since a new file could not be made
};

namespace {

namespace files = platform::files;

// How many entries a folder's walk reads at most (another account may pile entries into a shared
// folder; the walk stays short and removes what it saw).
constexpr std::size_t kFolderWalkLimit = 65536;
// After a failed new file, one more attempt per this many lost lines.
constexpr unsigned kLostLinesBetweenAttempts = 256;

// Removes the account's oldest log files of the program until the others, and `room`, fit in the
// bound. The file now written counts with what it holds and stays, and so does every file another
// running writer holds in use: it counts with what it holds now.
void removeOldestLogFiles(LogFile::Folder& f, std::uint64_t room) {
  struct Old {
    std::int64_t lastWrite;
    std::string name;
    std::uint64_t takes;
  };
  bool complete = false;
  // In a folder others add names to, root's record names its files; the folder itself is never read
  // (what others plant there neither hides root's files nor slows this).
  const std::vector<std::string> names = files::listNamesAt(
      f.record.valid() ? f.record : f.folder, f.program + "_", kLogExtension, kFolderWalkLimit, complete);
  const uid_t own = files::effectiveUid();
  const auto forget = [&f](const std::string& name) {
    if (f.record.valid()) (void)files::removeOwnedFileAt(f.record, name, {files::effectiveUid()});
  };
  std::vector<Old> olds;
  std::uint64_t total = f.current.empty() ? 0 : f.written;
  for (const std::string& name : names) {
    if (name == f.current) continue;
    std::error_code ec;
    const auto info = files::inspectAt(f.folder, name, ec);
    if (!info || !info->isRegularFile || info->owner != own || info->links != 1) {
      if (!info && ec == std::errc::no_such_file_or_directory) forget(name);
      continue;
    }
    const std::uint64_t takes = std::max(info->size, info->allocated);
    total += takes;
    olds.push_back({info->lastWriteNs, name, takes});
  }
  std::sort(olds.begin(), olds.end(), [](const Old& a, const Old& b) {
    return a.lastWrite != b.lastWrite ? a.lastWrite < b.lastWrite : a.name < b.name;
  });
  for (const Old& old : olds) {
    if (total + room <= f.bound.folderBytes) break;
    const std::error_code ec = files::removeUnlessInUseAt(f.folder, old.name, {own});
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      total -= old.takes;
      forget(old.name);
    }
  }
}

// How often a new file is made again when another writer's bound took it before it was marked.
constexpr int kNewFileAttempts = 3;

// A new file of the program in its folder, named after the local time, with room made for it, and
// marked in use for as long as it is written (another writer's bound never removes it). A file that
// another writer's bound removed before the mark held is left for another one.
files::Descriptor makeLogFile(LogFile::Folder& f, std::string& made) {
  if (f.mayRemove) removeOldestLogFiles(f, f.bound.fileBytes);
  for (int attempt = 0;; ++attempt) {
    std::string stamp;
    if (!StringUtl::tryToUtf8(formatTimeStamp(), stamp)) return files::Descriptor();
    std::error_code ec;
    files::Descriptor fd = files::createFreshFileAt(f.folder, f.program + "_" + stamp, kLogExtension,
                                                    kLogFileMode, kMaxNameSuffix, made, ec);
    if (!fd.valid()) return fd;
    if (f.record.valid()) {
      std::error_code noted;
      (void)files::createFileAt(f.record, made, kLogFileMode, false, noted);
    }
    const bool held = files::holdInUse(fd);
    if ((held && !files::isUnlinked(fd)) || attempt + 1 >= kNewFileAttempts) return fd;
  }
}

// The record's name in the program's folder: hidden, never one of the program's log names.
std::string recordName(const std::string& program) {
  return "." + program + "_logs." + std::to_string(files::effectiveUid());
}

// Root's record in a folder where others add names (an existing folder of its own, or one made now,
// in place of whatever another account put under its name, and filled from one bounded walk of the
// folder: the files from before there was a record). Invalid where none can be had: the bound then
// walks the folder itself.
files::Descriptor openRecord(LogFile::Folder& f) {
  const std::string name = recordName(f.program);
  std::error_code ec;
  files::Descriptor record = files::openFolderAt(f.folder, name, ec);
  const uid_t own = files::effectiveUid();
  if (record.valid()) {
    const auto info = files::inspect(record, ec);
    if (info && info->owner == own && (info->mode & 077) == 0) return record;
  }
  record = files::ensureFolderAt(f.folder, name, files::FolderForm{own, std::nullopt, 0700}, ec);
  if (!record.valid()) return record;
  bool complete = false;
  for (const std::string& log :
       files::listNamesAt(f.folder, f.program + "_", kLogExtension, kFolderWalkLimit, complete)) {
    const auto info = files::inspectAt(f.folder, log, ec);
    if (info && info->isRegularFile && info->owner == own && info->links == 1)
      (void)files::createFileAt(record, log, kLogFileMode, false, ec);
  }
  return record;
}

}  // namespace

LogFile::LogFile(int fd, std::unique_ptr<Folder> folder) : m_fd(fd), m_folder(std::move(folder)) {}

LogFile::~LogFile() { platform::files::Descriptor(m_fd).reset(); }

std::unique_ptr<LogFile> LogFile::create(const std::wstring& folder, const std::wstring& programName,
                                         const LogBound& bound) {
  try {
    auto f = std::make_unique<Folder>();
    std::string path;
    if (!StringUtl::tryToUtf8(folder, path) || !StringUtl::tryToUtf8(programName, f->program)) return nullptr;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || !files::isPlainName(f->program)) return nullptr;
    std::error_code ec;
    f->folder = files::openFolder(path, ec);
    if (!f->folder.valid()) return nullptr;
    const auto info = files::inspect(f->folder, ec);
    if (!info) return nullptr;
    const uid_t own = files::effectiveUid();
    f->mayRemove =
        (info->owner == own || info->owner == 0) && ((info->mode & 022) == 0 || (info->mode & 01000) != 0);
    f->bound = bound;
    // Root's writer keeps a record in a folder where other accounts add names (another account's
    // writer walks the folder: its files there are its own concern, and a folder of its own there
    // would keep the folder from being removed with the product).
    if (f->mayRemove && own == 0 && (info->mode & 022) != 0) f->record = openRecord(*f);
    std::string made;
    files::Descriptor fd = makeLogFile(*f, made);
    if (!fd.valid()) return nullptr;
    f->current = made;
    return std::unique_ptr<LogFile>(new LogFile(fd.release(), std::move(f)));
  } catch (...) {
    return nullptr;
  }
}

bool LogFile::goOnInNewFile() {
  Folder& f = *m_folder;
  if (f.lostLines % kLostLinesBetweenAttempts != 0) {
    ++f.lostLines;
    return false;
  }
  std::string made;
  files::Descriptor fd = makeLogFile(f, made);
  if (!fd.valid()) {
    ++f.lostLines;
    return false;
  }
  files::Descriptor(m_fd).reset();
  m_fd = fd.release();
  f.current = made;
  f.written = 0;
  f.lostLines = 0;
  return true;
}

std::unique_ptr<LogFile> LogFile::create(const std::wstring& path) {
  try {
    if (path.empty()) return nullptr;
    std::string narrow;
    if (!StringUtl::tryToUtf8(path, narrow)) return nullptr;
    const std::size_t slash = narrow.rfind('/');
    if (slash == std::string::npos || slash + 1 == narrow.size()) return nullptr;
    std::string stem = narrow.substr(slash + 1);
    std::string extension;
    if (stem.size() > sizeof kLogExtension - 1 &&
        stem.compare(stem.size() - (sizeof kLogExtension - 1), std::string::npos, kLogExtension) == 0) {
      extension = kLogExtension;
      stem.erase(stem.size() - extension.size());
    }
    std::error_code ec;
    platform::files::Descriptor folder = platform::files::openFolder(narrow.substr(0, slash), ec);
    if (!folder.valid()) return nullptr;
    // A new file of our own, never one that is there already (a planted file, FIFO or link): on a
    // taken name the next free one with a suffix. Opening never blocks.
    std::string made;
    platform::files::Descriptor fd =
        platform::files::createFreshFileAt(folder, stem, extension, kLogFileMode, kMaxNameSuffix, made, ec);
    if (!fd.valid()) return nullptr;
    return std::unique_ptr<LogFile>(new LogFile(fd.release(), nullptr));
  } catch (...) {
    return nullptr;
  }
}

void LogFile::write(const std::wstring& line) {
  try {
    MutexLock lock(m_mutex);
    std::string bytes;
    if (!StringUtl::tryToUtf8(line, bytes)) return;  // no UTF-8 form: the line is dropped
    if (m_folder && m_folder->written > 0 && m_folder->written + bytes.size() > m_folder->bound.fileBytes &&
        !goOnInNewFile())
      return;
    // One write per line, whole or not at all: a line that does not fit (a full disk) is lost,
    // and the next one is tried again, so the log goes on once there is room.
    if (platform::files::appendWhole(m_fd, bytes.data(), bytes.size()) && m_folder)
      m_folder->written += bytes.size();
  } catch (...) {
  }
}

void DebugView::write(const std::wstring& line) {
  try {
    static Mutex mutex;  // one line at a time
    const std::string bytes = StringUtl::toUtf8Lossy(line);
    MutexLock lock(mutex);
    platform::system::writeStandardError(bytes);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Settings and set-up

void LogSettingFile::load(const std::wstring& path) {
  m_loaded = false;
  m_outputType = OUTPUT_NONE;
  std::string narrow;
  if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return;
  // Throws when the file system cannot tell (the attempt then ends without a sink).
  if (!std::filesystem::exists(std::filesystem::symlink_status(narrow))) return;
  if (!LockedFile::exists(path)) return;
  std::vector<char> bytes;
  // The log settings are a few lines: a larger file is not read (and not kept in memory).
  if (!LockedFile::readAll(path, bytes, 64 * 1024)) return;
  if (bytes.empty()) return;
  // The parser would skip a byte-order mark; the settings reader does not accept one.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return;
  const nlohmann::json root = BoundedJson::parse(std::string_view(bytes.data(), bytes.size()));
  if (root.is_discarded()) return;
  m_loaded = true;
  if (!root.is_object()) return;
  const auto it = root.find("output_type");
  if (it == root.end() || !it->is_string()) return;
  const std::wstring value = StringUtl::fromUtf8(it->get<std::string>());
  if (value == L"file")
    m_outputType = OUTPUT_FILE;
  else if (value == L"debug_view")
    m_outputType = OUTPUT_DEBUG_VIEW;
}

std::unique_ptr<LogFileIF> createLogSink(LogSettingFile::OutputType type) {
  try {
    switch (type) {
      case LogSettingFile::OUTPUT_FILE: {
        const std::wstring program = getProgramName();
        tessaband::ApplicationData folder(program);
        const std::wstring dir = folder.getPath();
        if (dir.empty()) return nullptr;  // never a file in the current directory
        return LogFile::create(dir, program);
      }
      case LogSettingFile::OUTPUT_DEBUG_VIEW:
        return std::make_unique<DebugView>();
      default:
        return std::make_unique<NullLogFile>();
    }
  } catch (...) {
    return nullptr;
  }
}

void initializeLogSink() {
  try {
    LogState& s = state();
    if (s.initialized.load() || t_busy) return;
    BusyGuard busy;
    // One thread makes and installs the sink; the others wait here and then find it made.
    MutexLock lock(s.mutex);
    if (s.initialized.load() || s.closed.load()) return;
    tessaband::CommonDirectory root(L"");
    std::wstring dir = root.getPath();
    // Without the shared data folder there is no sink (never the current directory); the next
    // log call tries again.
    if (dir.empty()) return;
    if (dir.back() != L'/') dir.push_back(L'/');
    LogSettingFile settings;
    settings.load(dir + kSettingFileName);
    std::unique_ptr<LogFileIF> sink = createLogSink(settings.getOutputType());
    if (!sink) return;
    s.discard.store(dynamic_cast<NullLogFile*>(sink.get()) != nullptr);
    s.sink = std::move(sink);
    s.initialized.store(true);
    // What the platform layer's file operations report goes into the same log.
    platform::files::setNoticeWriterIfUnset([](const std::string& line) { TB_LOG_INFO(widen(line)); });
  } catch (...) {
    // The attempt ends without a sink.
  }
}

// ---------------------------------------------------------------------------------------------
// Masking and helpers

std::wstring toMaskedString(const std::wstring& text) {
  try {
    std::wostringstream os;
    bool first = true;
    for (wchar_t c : text) {
      if (c == L'\0') break;
      if (first) {
        os << c;
        first = false;
      } else {
        os << L'*';
      }
    }
    os << L'(' << StringUtl::utf16Length(text) << L')';
    return os.str();
  } catch (...) {
    return {};
  }
}

std::wstring widen(std::string_view text) { return StringUtl::fromUtf8Lossy(text); }

namespace detail {

namespace {
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}
}  // namespace

std::wstring functionName(const char* prettyFunction) {
  if (prettyFunction == nullptr) return {};
  std::string s(prettyFunction);
  // Template argument bindings: "... [with T = int]".
  const auto with = s.find(" [with ");
  if (with != std::string::npos) s.erase(with);

  // clang spells what g++ calls "{anonymous}" and "<lambda(...)>" differently: bring them to one form.
  replaceAll(s, "(anonymous namespace)", "{anonymous}");
  replaceAll(s, "(anonymous class)::operator()", "<lambda()>");

  std::size_t k = 0;
  std::string result = scanName(s, k, true);
  // Entities local to the function: "f()::<lambda(int)>", "f()::Local::g(int)".
  for (;;) {
    int depth = 0;
    std::size_t sep = std::string::npos;
    for (std::size_t i = k; i + 1 < s.size(); ++i) {
      const char c = s[i];
      if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
      if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0) --depth;
      if (depth == 0 && c == ':' && s[i + 1] == ':') {
        sep = i;
        break;
      }
    }
    if (sep == std::string::npos) break;
    k = sep + 2;
    result += "::" + scanName(s, k, false);
  }
  return StringUtl::fromUtf8Lossy(result);
}

void log(const wchar_t* tag, const char* prettyFunction, const char* file, uint32_t line,
         const std::wstring& message) noexcept {
  try {
    if (!sinkAcceptsLines(tag != nullptr ? tag : L"")) return;
    outputLog(tag, functionName(prettyFunction), StringUtl::fromUtf8Lossy(file ? file : ""), line, message);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace tessaband::logging
