/*
 * Holds the latest step in one atomic pointer, so another thread can read it; the text isn't
 * copied.
 */
#include "service/stop_step.h"

#include <atomic>

namespace tessaband::helmswardk::stop_step {

namespace {
std::atomic<const wchar_t*> g_step{nullptr};
}

void enter(const wchar_t* step) { g_step.store(step); }

const wchar_t* current() {
  const wchar_t* step = g_step.load();
  return step ? step : L"nothing";
}

}  // namespace tessaband::helmswardk::stop_step
