#include "common/RepeatedLineLimit.h"

namespace tessaband {

namespace {
// The QuietLines that stand on this thread.
thread_local unsigned t_quiet = 0;
}  // namespace

bool RepeatedLineLimit::admit(std::uint32_t uid, std::size_t& leftOut) {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(m_mutex);
  State& state = m_states[uid];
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

QuietLines::QuietLines(bool quiet) : m_quiet(quiet) {
  if (m_quiet) ++t_quiet;
}

QuietLines::~QuietLines() {
  if (m_quiet) --t_quiet;
}

bool QuietLines::standing() { return t_quiet > 0; }

}  // namespace tessaband
