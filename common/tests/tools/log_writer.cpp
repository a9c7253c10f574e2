// Test helper: logs from many threads at once, the first log calls of the process included.
//
//   log_writer PROGRAM THREADS LINES [--chdir DIR] [--restore FROM TO]
//
// --chdir DIR       works in DIR (to show that nothing is read from or written to it)
// --restore FROM TO logs one line "before restore", then replaces TO by FROM and goes on
// Then THREADS threads log LINES lines each, released at the same moment, followed by a line with
// non-ASCII text, a line that has no UTF-8 form, and a trace pair. Prints "done" at the end.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Logging.h"

namespace {

void logLines(int thread, int lines) {
  const std::wstring padding(120, L'.');
  for (int i = 0; i < lines; ++i) {
    TB_LOG_INFO(L"thread=" << thread << L" line=" << i << L" " << padding << L"|");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: log_writer PROGRAM THREADS LINES [--chdir DIR] [--restore FROM TO]\n");
    return 2;
  }
  tessaband::logging::setProgramName(tessaband::logging::widen(argv[1]));
  const int threads = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--chdir" && i + 1 < argc) {
      if (::chdir(argv[++i]) != 0) return 3;
    } else if (option == "--restore" && i + 2 < argc) {
      TB_LOG_INFO(L"before restore");
      const std::filesystem::path from = argv[++i];
      const std::filesystem::path to = argv[++i];
      std::filesystem::remove(to);
      std::filesystem::rename(from, to);
    } else {
      return 2;
    }
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&go, t, lines] {
      while (!go.load()) std::this_thread::yield();
      logLines(t, lines);
    });
  }
  go.store(true);
  for (auto& w : workers) w.join();

  TB_LOG_INFO(L"mixed \u00e9 \U0001F600 end");
  TB_LOG_ERROR(L"unpaired " << wchar_t(0xD800) << L" surrogate");
  TB_TRACE_IN();
  TB_TRACE_OUT_MSG(L" finished");
  std::puts("done");
  return 0;
}
