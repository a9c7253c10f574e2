#pragma once
// The queue that carries window work to the GUI thread. Any thread posts a wxWidgets event with a
// delay; one worker takes the events in posting order, waits each one's delay (so a delay also holds
// back the events behind it) and hands the event to the application object, which dispatches it on
// the GUI thread. Posting never waits for the GUI thread.
#include <wx/event.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessaband::flowui {

class EventQueue {
 public:
  class Impl;

  // Makes the state and starts the worker. A failure leaves the queue without state: every post is
  // then dropped with an error line.
  EventQueue();
  // Ends the worker: an event whose delay is running is handed over after it, the rest are dropped.
  virtual ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues a copy of the event (its Clone). Callable from any thread.
  void post(const wxEvent& event, std::int32_t delayMs);

  // Whether the state and worker exist.
  bool hasState() const { return m_impl != nullptr; }
  // The posted events the worker has not taken yet (the one whose delay runs is taken).
  std::size_t waitingEvents() const;

 protected:
  // A queue whose state could not be made.
  struct WithoutState {};
  explicit EventQueue(WithoutState);

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tessaband::flowui
