#pragma once
// A cap on log lines of one kind that one sender (an account) can make the process write: at most
// `perSecond` in any second; those left out are counted and named at the end of the next line
// written ("... N more"), so that a flood fills no log and loses no count.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/ThreadAnnotations.h"

namespace tessaband {

class RepeatedLineLimit {
 public:
  explicit RepeatedLineLimit(std::size_t perSecond) : m_perSecond(perSecond) {}
  // Whether the line of sender `uid` may be written now; `leftOut` is then the number of its lines
  // left out before it.
  bool admit(std::uint32_t uid, std::size_t& leftOut) EXCLUDES(m_mutex);
  // The end of a line that stands for `leftOut` lines like it left out before it (" ... N more"),
  // empty for none.
  static std::wstring moreText(std::size_t leftOut);

 private:
  struct State {
    std::chrono::steady_clock::time_point windowStart{};
    std::size_t written = 0;
    std::size_t leftOut = 0;
  };
  const std::size_t m_perSecond;
  Mutex m_mutex;
  std::map<std::uint32_t, State> m_states GUARDED_BY(m_mutex);
};

// Leaves out the information, trace and debug lines this thread writes while it stands, when
// `quiet` is set: the lines of one handling of a flood's repeated event that a RepeatedLineLimit
// did not admit. "[Error]" lines are written all the same. Scopes nest.
class QuietLines {
 public:
  explicit QuietLines(bool quiet);
  ~QuietLines();
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;

  // Whether one stands on the calling thread (the log writer asks).
  static bool standing();

 private:
  const bool m_quiet;
};

}  // namespace tessaband
