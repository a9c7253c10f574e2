#pragma once
// The shared-memory queue behind msg_queue::Sender and Receiver (internal to the messaging core
// and its tests).
//
// Why not boost::interprocess::message_queue: its process-shared mutex (Boost 1.74) is not robust,
// so a process killed while inside a send leaves the queue locked for every other process for
// good. This queue lives in a Boost.Interprocess shared_memory_object of its own layout and guards
// its ring of slots with a robust process-shared pthread mutex (PTHREAD_MUTEX_ROBUST): when the
// holder dies the next locker gets EOWNERDEAD, checks the ring and marks the mutex consistent.
// Every change of the ring is committed by one aligned 64-bit store (the write or the read
// position), so a process killed at any point leaves either the old or the new state, never a
// half-written message. Receivers sleep on a futex word in the same memory, which senders bump, so
// a message is taken at once and an idle receiver still looks at the queue every poll interval.
//
// Creation is atomic: the creator builds and initialises the object under a private name and then
// links it to the queue's name, so an opener never sees a half-initialised queue.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace tessaband::msg_queue::internal {

class SharedQueue {
 public:
  // Opens the object `objectName` (a shared-memory name without "/"), creating it with `mode`
  // when it does not exist. Throws msg_queue::Error.
  static std::shared_ptr<SharedQueue> openOrCreate(const std::string& objectName, unsigned mode);
  // Marks the queue retired (its users move to the next queue of that name) and unlinks the name.
  static bool remove(const std::string& objectName);

  ~SharedQueue();
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  enum class PushResult { Queued, Full };
  // Copies one message in; size <= maxMessageSize(). Throws msg_queue::Error when the queue
  // cannot be locked.
  PushResult tryPush(const std::uint8_t* data, std::size_t size);
  // Moves the oldest message into `buffer` (resized to its length); false when empty. `buffer`
  // must have capacity for maxMessageSize() bytes to avoid an allocation.
  bool tryPop(std::vector<std::uint8_t>& buffer);

  // The futex word's value; waitForMessage sleeps while it is unchanged, at most `timeout`.
  std::uint32_t wakeSequence() const;
  void waitForMessage(std::uint32_t sequence, std::chrono::milliseconds timeout) const;
  // Wakes every receiver of the queue.
  void wakeAll();

  bool isRetired() const;
  std::size_t size();
  std::size_t maxMessages() const;
  std::size_t maxMessageSize() const;

  // Holds the queue's lock until released (tests: a process killed while holding it).
  void lockForTesting();
  void unlockForTesting();

  // The layout at the start of the shared memory (defined in SharedQueue.cpp).
  struct Header;

 private:
  SharedQueue(boost::interprocess::mapped_region region);
  void lock();
  void unlock();
  Header* header() const;
  std::uint8_t* slot(std::uint64_t position) const;

  boost::interprocess::mapped_region m_region;
};

}  // namespace tessaband::msg_queue::internal
