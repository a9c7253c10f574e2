/*
 * Keeps a bounded message queue in shared memory: a header followed by a ring of fixed-size slots.
 * Processes reach it through openOrCreate; tryPush and tryPop copy messages under a mutex in the
 * header, and a counter beside it serves as a futex word for sleeping receivers. A receiver should
 * read wakeSequence, then try to pop, and only then call waitForMessage with that number, so that
 * a push in between is not missed. Removing the name marks the memory as retired, which those who
 * still have it mapped can see through isRetired.
 */
#include "messaging/SharedQueue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

#include "common/Logging.h"
#include "messaging/MessageConstants.h"
#include "messaging/MessageQueue.h"

namespace bip = boost::interprocess;

namespace tessaband::msg_queue::internal {

namespace {

constexpr std::uint64_t kMagic = 0x5453425155455545ull;  // "TSBQUEUE"
constexpr std::uint32_t kVersion = 1;
// Length prefix plus the largest message, rounded up to 8 bytes: for 4096 bytes, 4 + 4096 + 7 =
// 4107, which becomes 4104.
constexpr std::size_t kSlotStride = (sizeof(std::uint32_t) + constants::kMaxMessageSize + 7) / 8 * 8;
constexpr std::chrono::milliseconds kLockTimeout{2000};
constexpr const char kShmDirectory[] = "/dev/shm/";

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

// This layout is shared by every process that maps the queue, so a change to it needs a new
// kVersion; isUsable then turns down queues of the old layout.
struct SharedQueue::Header {
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t maxMessages;
  std::uint32_t maxMessageSize;
  std::uint32_t slotStride;
  std::atomic<std::uint32_t> retired;
  std::atomic<std::uint32_t> wakeSequence;  // futex word
  pthread_mutex_t mutex;
  // Guarded by the mutex. Messages [readPosition, writePosition) are queued; each position changes
  // with one store, which commits the operation.
  std::uint64_t readPosition;
  std::uint64_t writePosition;
};

namespace {

// Rounds the header size up to a multiple of 64, so a header of 100 bytes would put the first slot
// at 128.
constexpr std::size_t kSlotsOffset = (sizeof(SharedQueue::Header) + 63) / 64 * 64;
constexpr std::size_t kTotalSize = kSlotsOffset + constants::kMaxMessages * kSlotStride;

// The operations are used without the process-private flag, since sleepers and wakers map the word
// in different processes.
long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Bumps the futex word and wakes every receiver sleeping on it.
void wakeReceivers(SharedQueue::Header* header) {
  // The counter has to change before the wake: a receiver about to sleep with the old number is
  // then turned back by the kernel.
  header->wakeSequence.fetch_add(1);
  futex(&header->wakeSequence, FUTEX_WAKE, INT_MAX, nullptr);
}

void initializeHeader(void* memory) {
  auto* header = new (memory) SharedQueue::Header{};
  header->version = kVersion;
  header->maxMessages = constants::kMaxMessages;
  header->maxMessageSize = constants::kMaxMessageSize;
  header->slotStride = kSlotStride;
  header->retired.store(0);
  header->wakeSequence.store(0);
  header->readPosition = 0;
  header->writePosition = 0;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  // With a robust mutex, the death of a holder is reported to the next locker as EOWNERDEAD, which
  // lock() handles.
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(&header->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) throw Error(errnoText("queue mutex", rc));
  std::atomic_thread_fence(std::memory_order_release);
  // Written last, behind the fence, so the mark appears only once the other fields and the mutex
  // are set up.
  header->magic = kMagic;
}

bool isUsable(const bip::mapped_region& region) {
  // The size is tested first because reading a header beyond the end of a smaller object would
  // fault.
  if (region.get_size() < kTotalSize) return false;
  const auto* header = static_cast<const SharedQueue::Header*>(region.get_address());
  return header->magic == kMagic && header->version == kVersion &&
         header->maxMessages == constants::kMaxMessages &&
         header->maxMessageSize == constants::kMaxMessageSize && header->slotStride == kSlotStride;
}

}  // namespace

SharedQueue::SharedQueue(bip::mapped_region region) : m_region(std::move(region)) {}
SharedQueue::~SharedQueue() = default;

SharedQueue::Header* SharedQueue::header() const { return static_cast<Header*>(m_region.get_address()); }

std::uint8_t* SharedQueue::slot(std::uint64_t position) const {
  // Positions only count upwards and are mapped onto the ring here: with 1024 slots, position 1030
  // uses slot 6.
  return static_cast<std::uint8_t*>(m_region.get_address()) + kSlotsOffset +
         (position % constants::kMaxMessages) * kSlotStride;
}

// Tries to open first and creates only when the name is missing. Another process may publish or
// remove the name between the two steps, hence the rounds. An object with a different layout is an
// error and is not replaced.
std::shared_ptr<SharedQueue> SharedQueue::openOrCreate(const std::string& objectName, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  for (int round = 0; round < 100; ++round) {
    try {
      bip::shared_memory_object object(bip::open_only, objectName.c_str(), bip::read_write);
      bip::mapped_region region(object, bip::read_write);
      if (!isUsable(region)) throw Error("queue " + objectName + " has an unknown layout");
      return std::shared_ptr<SharedQueue>(new SharedQueue(std::move(region)));
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() != bip::not_found_error) throw Error(e.what());
    }
    // Build the queue under a private name, then publish it under its own name in one link.
    const std::string privateName = objectName + ".new." + std::to_string(::getpid()) + "." +
                                    std::to_string(counter.fetch_add(1));
    try {
      bip::permissions permissions(mode);
      bip::shared_memory_object object(bip::create_only, privateName.c_str(), bip::read_write, permissions);
      object.truncate(static_cast<bip::offset_t>(kTotalSize));
      bip::mapped_region region(object, bip::read_write);
      initializeHeader(region.get_address());
      const std::string from = kShmDirectory + privateName;
      const std::string to = kShmDirectory + objectName;
      // The link fails with EEXIST when the name is taken, so an existing queue is never
      // overwritten and nobody can open one that is half built.
      const int rc = ::link(from.c_str(), to.c_str());
      // Saved at once, because removing the private name may change errno.
      const int error = errno;
      bip::shared_memory_object::remove(privateName.c_str());
      // The mapping stays valid although the private name is gone; the memory now lives on under
      // the published name.
      if (rc == 0) return std::shared_ptr<SharedQueue>(new SharedQueue(std::move(region)));
      if (error != EEXIST) throw Error(errnoText(("queue " + objectName).c_str(), error));
    } catch (const bip::interprocess_exception& e) {
      bip::shared_memory_object::remove(privateName.c_str());
      throw Error(e.what());
    }
    // Someone else published the queue first: open theirs.
  }
  throw Error("queue " + objectName + " cannot be opened");
}

bool SharedQueue::remove(const std::string& objectName) {
  try {
    bip::shared_memory_object object(bip::open_only, objectName.c_str(), bip::read_write);
    bip::mapped_region region(object, bip::read_write);
    if (isUsable(region)) {
      auto* header = static_cast<Header*>(region.get_address());
      // Set before the wake, so that a receiver woken by it already finds the queue retired.
      header->retired.store(1);
      wakeReceivers(header);
    }
  } catch (const bip::interprocess_exception&) {
    // Not there, or not ours to open: the unlink below decides.
  }
  return bip::shared_memory_object::remove(objectName.c_str());
}

void SharedQueue::lock() {
  // The wait is cut into short slices. A holder killed between releasing the lock and waking its
  // waiters leaves them asleep on an unlocked mutex (the kernel's dead-owner handling only acts on
  // a lock word that still names the dead thread); the next slice takes the lock then.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  Header* h = header();
  // The total limit runs on the steady clock, while each slice below needs a CLOCK_REALTIME
  // deadline as pthread_mutex_timedlock expects. A clock change can therefore not move the total
  // limit.
  const auto giveUp = std::chrono::steady_clock::now() + kLockTimeout;
  int rc = ETIMEDOUT;
  for (;;) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice).count();
    deadline.tv_nsec += static_cast<long>(slice);
    // Carries full seconds: 980,000,000 + 50,000,000 ns becomes one second more and 30,000,000 ns,
    // since a larger nanosecond field is invalid.
    while (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    rc = pthread_mutex_timedlock(&h->mutex, &deadline);
    if (rc != ETIMEDOUT || std::chrono::steady_clock::now() >= giveUp) break;
  }
  if (rc == 0) return;
  if (rc == EOWNERDEAD) {
    // The holder died inside an operation. Both positions are whole (each is one store); only a
    // broken pair is reset.
    if (h->writePosition < h->readPosition || h->writePosition - h->readPosition > h->maxMessages) {
      // Drops everything queued. It applies to pairs such as read 7 and write 5, or a distance
      // above maxMessages.
      h->readPosition = h->writePosition;
      TB_LOG_ERROR(L"queue state reset after its lock holder died");
    }
    // Needed before the unlock, or the mutex would become permanently unusable. The caller holds
    // the lock on return, as in the normal case.
    pthread_mutex_consistent(&h->mutex);
    return;
  }
  throw Error(errnoText("queue lock", rc));
}

void SharedQueue::unlock() { pthread_mutex_unlock(&header()->mutex); }

// Never waits for room: a full queue gives Full at once. It can still wait for the lock and throws
// when lock() gives up.
SharedQueue::PushResult SharedQueue::tryPush(const std::uint8_t* data, std::size_t size) {
  if (size > constants::kMaxMessageSize) throw Error("message too large");
  Header* h = header();
  lock();
  // The difference is the number waiting: write 1030 and read 6 make 1024, which is full for 1024
  // slots.
  if (h->writePosition - h->readPosition >= h->maxMessages) {
    unlock();
    return PushResult::Full;
  }
  std::uint8_t* target = slot(h->writePosition);
  const auto length = static_cast<std::uint32_t>(size);
  std::memcpy(target, &length, sizeof(length));
  if (size > 0) std::memcpy(target + sizeof(length), data, size);
  std::atomic_thread_fence(std::memory_order_release);
  // A sender killed before this store leaves its bytes uncounted, and the next push overwrites
  // them.
  h->writePosition = h->writePosition + 1;  // commit
  unlock();
  // Woken after the unlock, so receivers do not run straight into a held mutex.
  wakeAll();
  return PushResult::Queued;
}

bool SharedQueue::tryPop(std::vector<std::uint8_t>& buffer) {
  Header* h = header();
  // Sized before locking, so no allocation happens, or fails, while the lock is held.
  buffer.resize(constants::kMaxMessageSize);
  for (;;) {
    lock();
    if (h->readPosition == h->writePosition) {
      unlock();
      buffer.clear();
      return false;
    }
    const std::uint8_t* source = slot(h->readPosition);
    std::uint32_t length = 0;
    std::memcpy(&length, source, sizeof(length));
    const bool valid = length <= constants::kMaxMessageSize;
    if (valid && length > 0) std::memcpy(buffer.data(), source + sizeof(length), length);
    // Advanced only after the copy, since a sender may reuse the slot from then on. A bad length
    // is passed over too, so one damaged slot cannot block those behind it.
    h->readPosition = h->readPosition + 1;  // commit
    unlock();
    if (valid) {
      buffer.resize(length);
      // An empty message also returns true, so the result and not the buffer's size tells whether
      // something was taken.
      return true;
    }
    TB_LOG_ERROR(L"queue slot with an invalid length dropped: " << length);
  }
}

std::uint32_t SharedQueue::wakeSequence() const { return header()->wakeSequence.load(); }

// Returns at once if the counter no longer equals `sequence`: read 7, find nothing, a push makes
// it 8, and the wait does not sleep. Timeouts, signals and wake-ups all return alike, so the
// caller must try to pop again.
void SharedQueue::waitForMessage(std::uint32_t sequence, std::chrono::milliseconds timeout) const {
  timespec relative{};
  // The timeout is relative: 1500 ms becomes 1 s and 500,000,000 ns.
  relative.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  relative.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  futex(&header()->wakeSequence, FUTEX_WAIT, sequence, &relative);
}

void SharedQueue::wakeAll() { wakeReceivers(header()); }

bool SharedQueue::isRetired() const { return header()->retired.load() != 0; }

// A snapshot: other processes may push or pop as soon as the lock is released.
std::size_t SharedQueue::size() {
  lock();
  const auto count = header()->writePosition - header()->readPosition;
  unlock();
  return static_cast<std::size_t>(count);
}

std::size_t SharedQueue::maxMessages() const { return header()->maxMessages; }
std::size_t SharedQueue::maxMessageSize() const { return header()->maxMessageSize; }

// Keeps the lock after returning; until unlockForTesting, other users wait and then get an Error
// after about two seconds.
void SharedQueue::lockForTesting() { lock(); }
void SharedQueue::unlockForTesting() { unlock(); }

}  // namespace tessaband::msg_queue::internal
