#pragma once
// The process-wide log writer.
//
// Every program writes its trace and error lines through `outputLog`. Where the lines go is chosen
// once per process by "logsetting.json" in the root of the shared data folder: a new UTF-8 log file
// in the program's data folder ("file"), standard error ("debug_view"), or nowhere (anything else).
//
// Use the macros below rather than calling `outputLog` directly; they supply the calling function's
// qualified name, the source file and the line:
//
//   TB_TRACE_IN();
//   TB_LOG_INFO(L"user=" << tessaband::logging::toMaskedString(name) << L" count=" << n);
//   TB_LOG_ERROR(L"open failed: " << tessaband::logging::widen(narrowText));
//   TB_TRACE_OUT();
//
// User names and actor ids are written only through `toMaskedString`.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "common/ThreadAnnotations.h"

namespace tessaband::logging {

// Level tags (they carry their own brackets) and the trace texts.
inline constexpr const wchar_t kErrorTag[] = L"[Error]";
inline constexpr const wchar_t kInfoTag[] = L"[Info]";
inline constexpr const wchar_t kDebugTag[] = L"[Debug]";
inline constexpr const wchar_t kTraceIn[] = L"Trace::In";
inline constexpr const wchar_t kTraceOut[] = L"Trace::Out";

// The program's own name as it stands in every line and names the log file. Empty until the
// program's entry point sets it (lines then carry "[]").
void setProgramName(const std::wstring& name);
std::wstring getProgramName();

// Formats one line, makes sure the sink exists and writes the line to it. Never throws; a line that
// cannot be formatted, has no sink or cannot be written is lost.
void outputLog(const std::wstring& tag, const std::wstring& function, const std::wstring& file,
               const uint32_t& line, const std::wstring& message) noexcept;

// tag[program][YYYY-MM-DD HH-MM-SS-mmm][pid=P, tid=T][function() in file.cpp, line L]message\n
// (the directories of `file` are dropped).
std::wstring formatLogLine(const std::wstring& tag, const std::wstring& function, const std::wstring& file,
                           const uint32_t& line, const std::wstring& message);

// The current local time as YYYY-MM-DD HH-MM-SS-mmm (23 characters).
std::wstring formatTimeStamp();
// The same layout for a given broken-down local time and milliseconds.
std::wstring formatTimeStamp(const std::tm& time, unsigned milliseconds);

// The sink interface.
class LogFileIF {
 public:
  virtual ~LogFileIF() = default;
  // `line` ends with its line feed.
  virtual void write(const std::wstring& line) = 0;
};

// What the log files of one program take in its folder, counted per account: each writer counts
// its own file's bytes as it writes them, and the account's other files of the program there by
// what the file system gives them. Whenever a writer makes a file (at its process's start, and
// when its file would pass `fileBytes`, where it goes on in a new one) the account's oldest files
// of the program (by their last write) go first until the others and a new file's `fileBytes` fit
// in `folderBytes`. A file that another writer is writing (it holds it in use, see
// files::holdInUse) never goes: it counts with what it holds, and older files go in its place. So
// an account's files of a program take at most `folderBytes`, beside what the program's other
// running processes of the account write into their files since they were last counted (less
// than `fileBytes` each).
struct LogBound {
  std::uint64_t folderBytes = 64u << 20;
  std::uint64_t fileBytes = 8u << 20;
};

// A log file, opened for appending in binary mode. Each line is converted to UTF-8 (no byte-order
// mark) and written with one write call; a line holding a code point that has no UTF-8 form is
// dropped. A line is written whole or not at all: one that does not fit (a full disk) is lost
// without a torn rest, and the next line is tried again, so the log goes on once there is room.
class LogFile : public LogFileIF {
 public:
  // Makes a new file, mode 0600, never opening what is there already: when the name is taken (a
  // file, a FIFO, a link) the next free name with a suffix, "name_1.log", "name_2.log", ... up to
  // 99. Never blocks. Null when the path is empty or no file can be made; the program then runs
  // without a log.
  static std::unique_ptr<LogFile> create(const std::wstring& path);
  // A log of the program in its folder, within the bound: its files are named, as the first one,
  // after the program and the local time they were made, "<program>_<YYYY-MM-DD HH-MM-SS-mmm>.log"
  // (a taken name as above). Files are removed only of the writer's own account, only in a folder
  // where no other account can remove or replace them (the writer's or root's, not writable by
  // others unless sticky); elsewhere the files still go on past `fileBytes`, but nothing is
  // removed. In a folder where other accounts add names (the shared sticky one), root's writer
  // finds its files through a record of its own there, the folder ".<program>_logs.0" (0700) of
  // an empty file named as each, never by reading the folder: what others plant beside them
  // neither hides them from the bound nor slows it. A line that would pass `fileBytes` when no new file can
  // be made is lost (as on a full disk), and a new file is tried again after a while.
  static std::unique_ptr<LogFile> create(const std::wstring& folder, const std::wstring& programName,
                                         const LogBound& bound = LogBound());
  ~LogFile() override;
  void write(const std::wstring& line) override;

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The state of a log in its folder (the implementation's).
  struct Folder;

 private:
  LogFile(int fd, std::unique_ptr<Folder> folder);
  // Goes on in a new file of the folder; false when none can be made (the line is then lost).
  bool goOnInNewFile() REQUIRES(m_mutex);
  Mutex m_mutex;  // one line at a time
  int m_fd GUARDED_BY(m_mutex);
  std::unique_ptr<Folder> m_folder GUARDED_BY(m_mutex);  // null for a file without a bound
};

// Debugger output: on this platform, standard error (one write call per line).
class DebugView : public LogFileIF {
 public:
  void write(const std::wstring& line) override;
};

// The sink of a process whose logging is off.
class NullLogFile : public LogFileIF {
 public:
  void write(const std::wstring&) override {}
};

// The settings read from "logsetting.json".
class LogSettingFile {
 public:
  enum OutputType : int32_t {
    OUTPUT_FILE = 0,
    OUTPUT_DEBUG_VIEW = 1,
    OUTPUT_NONE = 2,
  };

  virtual ~LogSettingFile() = default;

  // Reads the file at `path` (under its guard mutex). A missing, unreadable or empty file, text that
  // is not JSON (a byte-order mark included) leave `isLoaded` false and OUTPUT_NONE; a JSON value
  // maps "output_type" exactly: "file", "debug_view", anything else OUTPUT_NONE. Throws only when
  // the file system cannot be asked whether the path exists.
  void load(const std::wstring& path);

  bool isLoaded() const { return m_loaded; }
  OutputType getOutputType() const { return m_outputType; }

 private:
  bool m_loaded = false;
  OutputType m_outputType = OUTPUT_NONE;
};

// Makes the process sink once. Without a usable shared data folder no sink is made (the caller's
// line is lost and the next call tries again); a sink, even a NullLogFile, is made only once.
// Calls made on the same thread while the sink is being made (a helper that logs) are ignored.
void initializeLogSink();

// The sink for an output type; null when it cannot be made (the log file cannot be opened, the
// program's data folder cannot be prepared).
std::unique_ptr<LogFileIF> createLogSink(LogSettingFile::OutputType type);

// The masked form of a user name or actor id: its first character, one "*" for each further
// character, and "(N)" with N the length in UTF-16 code units. john -> j***(4), "" -> (0).
std::wstring toMaskedString(const std::wstring& text);

// Narrow text (UTF-8) for a log message; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

namespace detail {
// The qualified function name from the compiler's __PRETTY_FUNCTION__: return type, parameter
// lists, qualifiers and template argument bindings removed; a lambda shows as
// "enclosing::function::<lambda>".
std::wstring functionName(const char* prettyFunction);
// Logs through outputLog with the caller's __PRETTY_FUNCTION__, __FILE__ and __LINE__.
void log(const wchar_t* tag, const char* prettyFunction, const char* file, uint32_t line,
         const std::wstring& message) noexcept;
}  // namespace detail

}  // namespace tessaband::logging

// One line with the calling function, file and line. The argument is a stream expression:
// TB_LOG_INFO(L"count=" << n). Nothing escapes from the stream expression.
#define TB_LOG_AT_(tag_, ...)                                                                   \
  do {                                                                                          \
    try {                                                                                       \
      std::wostringstream tb_log_stream_;                                                       \
      tb_log_stream_ << __VA_ARGS__;                                                            \
      ::tessaband::logging::detail::log((tag_), __PRETTY_FUNCTION__, __FILE__,                  \
                                        static_cast<uint32_t>(__LINE__), tb_log_stream_.str()); \
    } catch (...) {                                                                             \
    }                                                                                           \
  } while (0)

#define TB_LOG_INFO(...) TB_LOG_AT_(::tessaband::logging::kInfoTag, __VA_ARGS__)
#define TB_LOG_ERROR(...) TB_LOG_AT_(::tessaband::logging::kErrorTag, __VA_ARGS__)
#define TB_LOG_DEBUG(...) TB_LOG_AT_(::tessaband::logging::kDebugTag, __VA_ARGS__)

// Trace lines: "Trace::In" / "Trace::Out", optionally followed directly by more words (which bring
// their own leading blank): TB_TRACE_IN_MSG(L" Receive: " << tag) gives "Trace::In Receive: ...".
#define TB_TRACE_IN() TB_LOG_AT_(::tessaband::logging::kInfoTag, ::tessaband::logging::kTraceIn)
#define TB_TRACE_OUT() TB_LOG_AT_(::tessaband::logging::kInfoTag, ::tessaband::logging::kTraceOut)
#define TB_TRACE_IN_MSG(...) \
  TB_LOG_AT_(::tessaband::logging::kInfoTag, ::tessaband::logging::kTraceIn << __VA_ARGS__)
#define TB_TRACE_OUT_MSG(...) \
  TB_LOG_AT_(::tessaband::logging::kInfoTag, ::tessaband::logging::kTraceOut << __VA_ARGS__)
