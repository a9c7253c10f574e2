/*
 * Decides for each sender whether a log line may be written, and marks threads whose lines are to
 * be left out. admit keeps one state per uid under the mutex, either as a refilling allowance or,
 * without a burst, as a one-second window; both hand the count of refused lines to the next
 * admitted one. QuietLines raises thread-local counters while it stands, so nested scopes add up.
 */
#include "common/RepeatedLineLimit.h"

#include <algorithm>

namespace tessaband {

namespace {
// The QuietLines that stand on this thread, and those of them that leave out "[Error]" lines too.
thread_local unsigned t_quiet = 0;
thread_local unsigned t_quietErrors = 0;
}  // namespace

bool RepeatedLineLimit::admit(std::uint32_t uid, std::size_t& leftOut) {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(m_mutex);
  State& state = m_states[uid];
  if (m_burst > 0) {
    const double full = static_cast<double>(m_burst);
    if (state.room < 0) {
      state.room = full;
    } else {
      const std::chrono::duration<double> since = now - state.windowStart;
      // With 2 a second and a burst of 5, a room of 0.5 becomes 3.5 after 1.5 seconds; a long
      // pause stops at 5.
      state.room = std::min(full, state.room + since.count() * static_cast<double>(m_perSecond));
    }
    // Moves on for refused lines too: the time passed is already in room and must not be counted
    // twice.
    state.windowStart = now;
    if (state.room < 1) {
      ++state.leftOut;
      return false;
    }
    state.room -= 1;
    leftOut = state.leftOut;
    state.leftOut = 0;
    return true;
  }
  if (now - state.windowStart >= std::chrono::seconds(1)) {
    state.windowStart = now;
    state.written = 0;
  }
  if (state.written >= m_perSecond) {
    ++state.leftOut;
    return false;
  }
  ++state.written;
  leftOut = state.leftOut;
  state.leftOut = 0;
  return true;
}

std::wstring RepeatedLineLimit::moreText(std::size_t leftOut) {
  return leftOut == 0 ? std::wstring() : L" ... " + std::to_wstring(leftOut) + L" more";
}

// errorsToo has no effect without quiet. The destructor tests the same constant flags, so each
// raise is matched by one lowering.
QuietLines::QuietLines(bool quiet, bool errorsToo) : m_quiet(quiet), m_errorsToo(quiet && errorsToo) {
  if (m_quiet) ++t_quiet;
  if (m_errorsToo) ++t_quietErrors;
}

QuietLines::~QuietLines() {
  if (m_quiet) --t_quiet;
  if (m_errorsToo) --t_quietErrors;
}

bool QuietLines::standing() { return t_quiet > 0; }

bool QuietLines::leavesOut(bool errorLine) { return errorLine ? t_quietErrors > 0 : t_quiet > 0; }

}  // namespace tessaband
