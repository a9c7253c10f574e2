#pragma once
// A cap on log lines of one kind that one sender (an account) can make the process write: at most
// `perSecond` in any second (or, with a burst, `burst` at once and `perSecond` a second on
// average); those left out are counted and named at the end of the next line written ("... N
// more"), so that a flood fills no log and loses no count.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/ThreadAnnotations.h"

namespace tessaband {

class RepeatedLineLimit {
 public:
  explicit RepeatedLineLimit(std::size_t perSecond) : m_perSecond(perSecond), m_burst(0) {}
  // A limit that lets a sender write `burst` lines at once (its first ones, or after a quiet
  // while) and `perSecond` a second on average beyond that.
  RepeatedLineLimit(std::size_t perSecond, std::size_t burst) : m_perSecond(perSecond), m_burst(burst) {}
  // Whether the line of sender `uid` may be written now; `leftOut` is then the number of its lines
  // left out before it.
  bool admit(std::uint32_t uid, std::size_t& leftOut) EXCLUDES(m_mutex);
  // The end of a line that stands for `leftOut` lines like it left out before it (" ... N more"),
  // empty for none.
  static std::wstring moreText(std::size_t leftOut);

 private:
  struct State {
    std::chrono::steady_clock::time_point windowStart{};  // with a burst: the last refill
    std::size_t written = 0;
    std::size_t leftOut = 0;
    double room = -1;  // with a burst: the lines it may write now (-1: none written yet)
  };
  const std::size_t m_perSecond;
  const std::size_t m_burst;
  Mutex m_mutex;
  std::map<std::uint32_t, State> m_states GUARDED_BY(m_mutex);
};

// Leaves out the information, trace and debug lines this thread writes while it stands, when
// `quiet` is set: the lines of one handling of a flood's repeated event that a RepeatedLineLimit
// did not admit. "[Error]" lines are written all the same, unless `errorsToo` is set too (the
// lines of one handling of an account's message that the account's limit did not admit: an
// account chooses its messages' errors as it chooses the messages). Scopes nest.
class QuietLines {
 public:
  explicit QuietLines(bool quiet, bool errorsToo = false);
  ~QuietLines();
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;

  // Whether one stands on the calling thread.
  static bool standing();
  // Whether the calling thread leaves out a line now (the log writer asks), an "[Error]" line or
  // another.
  static bool leavesOut(bool errorLine);

 private:
  const bool m_quiet;
  const bool m_errorsToo;
};

}  // namespace tessaband
