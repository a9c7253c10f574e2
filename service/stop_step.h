#pragma once
// What the service's stop is waiting for now: each part of the tear-down names itself before it
// waits for its threads, so that a stop that does not end within its bound can say what did not
// end.

namespace tessaband::helmswardk::stop_step {

// `step` is a literal ("the router's receiver"); null: no stop in progress.
void enter(const wchar_t* step);
// The step last entered; "nothing" when none was.
const wchar_t* current();

}  // namespace tessaband::helmswardk::stop_step
