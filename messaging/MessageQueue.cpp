#include "messaging/MessageQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/Logging.h"
#include "common/RepeatedLineLimit.h"
#include "common/StringUtl.h"
#include "common/ThreadAnnotations.h"
#include "common/WorkQueue.h"
#include "platform/accounts.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "platform/system.h"

namespace tessaband::msg_queue {

namespace ls = platform::local_socket;

namespace {

constexpr const char kQueuesFolder[] = "queues";
constexpr const char kUsersFolder[] = "users";

// The user part of a queue name: what follows the first "__" after the prefix (plug-in names
// carry no "__", user names may).
std::wstring userOfName(const std::wstring& name) {
  std::wstring rest = name;
  const std::wstring prefix = plugin::constants::kQueueNamePrefix;
  if (rest.compare(0, prefix.size(), prefix) == 0) rest = rest.substr(prefix.size());
  auto separator = rest.find(L"__");
  return separator == std::wstring::npos ? std::wstring() : rest.substr(separator + 2);
}

std::uint32_t uidOfUser(const std::wstring& user) {
  if (user.empty()) return 0;
  const std::string name = StringUtl::toUtf8(user);
  if (StringUtl::toLower(user) ==
      StringUtl::toLower(StringUtl::fromUtf8(platform::accounts::localSystemName())))
    return 0;
  auto account = platform::accounts::findUser(name);
  if (!account) throw Error("no account for the user of the queue");
  return account->uid;
}

// The folder of the end points of `owner`, opened from the machine root without following a
// link; made (by root) when `create`. An error names the folder that did not open.
ls::Folder openEndpointFolder(std::uint32_t owner, bool create) {
  std::error_code ec;
  const std::filesystem::path machine = platform::machineRoot();
  const auto refused = [&](const char* what, const std::filesystem::path& path) {
    std::string line = std::string(what) + " " + path.string() + " cannot be opened: " + ec.message();
    // Only root makes these folders: the service, and an account's when the account's session
    // starts.
    if (!create && ec == std::errc::no_such_file_or_directory)
      line += " (the service makes it, for an account when the account's session starts)";
    return Error(line);
  };
  ls::Folder root = ls::openAnchor(machine, ec);
  if (!root.valid()) throw refused("the machine root", machine);
  ls::Folder queues = ls::openFolder(root, kQueuesFolder, 0, 0755, create, ec);
  if (!queues.valid()) throw refused("the queue folder", machine / kQueuesFolder);
  if (owner == 0) return queues;
  ls::Folder users = ls::openFolder(queues, kUsersFolder, 0, 0755, create, ec);
  if (!users.valid()) throw refused("the queue folder", machine / kQueuesFolder / kUsersFolder);
  ls::Folder own = ls::openFolder(users, std::to_string(owner), owner, 0700, create, ec);
  if (!own.valid())
    throw refused("the user's queue folder", machine / kQueuesFolder / kUsersFolder / std::to_string(owner));
  return own;
}

Error toError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("Unknown error");
  }
}

}  // namespace

std::uint32_t endpointOwner(const std::wstring& name) { return uidOfUser(userOfName(name)); }

std::filesystem::path endpointPath(const std::wstring& name) {
  std::uint32_t owner = endpointOwner(name);
  std::filesystem::path folder = platform::machineRoot() / kQueuesFolder;
  if (owner != 0) folder = folder / kUsersFolder / std::to_string(owner);
  return folder / StringUtl::toUtf8(name);
}

std::size_t removeDeadEndpoints() {
  try {
    return ls::removeDeadEndpoints(openEndpointFolder(ls::effectiveUid(), false));
  } catch (const std::exception&) {
    return 0;
  }
}

bool prepareEndpointFolder(const std::wstring& userName) {
  try {
    openEndpointFolder(uidOfUser(userName), true);
    return true;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(logging::widen(e.what()));
    return false;
  }
}

// ---------------------------------------------------------------------------------------- Sender

class SenderImpl {
 public:
  explicit SenderImpl(const std::wstring& name) : m_path(endpointPath(name)), m_owner(endpointOwner(name)) {}

  Sender::Attempt trySend(const std::uint8_t* data, std::size_t size) noexcept {
    try {
      if (size > constants::kMaxMessageSize) {
        throw Error("message of " + std::to_string(size) + " bytes exceeds the queue's limit of " +
                    std::to_string(constants::kMaxMessageSize) + " bytes");
      }
      std::error_code ec;
      switch (m_socket.send(m_path, m_owner, data, size, ec)) {
        case ls::Sender::Result::Sent:
          m_lastProgress.store(Clock::now().time_since_epoch().count());
          return Sender::Attempt::eSent;
        case ls::Sender::Result::Full:
        case ls::Sender::Result::Missing:
          return Sender::Attempt::eNoRoom;
        case ls::Sender::Result::Refused:
          throw Error("the queue's end point is not its owner's: " + ec.message());
        case ls::Sender::Result::TooLarge:
          throw Error("message of " + std::to_string(size) + " bytes is too large for the socket");
        case ls::Sender::Result::Failed:
          throw Error("sending failed: " + ec.message());
      }
      return Sender::Attempt::eFailed;
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      return Sender::Attempt::eFailed;
    }
  }

  bool send(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds missingWait,
            const std::function<bool()>& receiverComing) noexcept {
    try {
      if (size > constants::kMaxMessageSize) {
        throw Error("message of " + std::to_string(size) + " bytes exceeds the queue's limit of " +
                    std::to_string(constants::kMaxMessageSize) + " bytes");
      }
      // Threads that send through this sender at once take turns in the order they came: only the
      // first in line tries and waits for room, the others sleep until it is their turn, so that
      // the room the receiver frees goes to the waiting sends in turn (never to whichever thread
      // wakes first) and a burst of waiting threads does not wake at every freed slot.
      const auto joined = Clock::now();
      Turn turn(*this);
      // A full queue is tried again as soon as it has room, and at least every kSendRetryInterval.
      // The send gives up once the queue has neither taken a message of this sender nor shown
      // room for 400 ms (a receiver that reads, however loaded its machine, frees room within
      // that), counted from when the send came: a queue that stopped reading fails every waiting
      // send at once. Room that another process's message takes keeps the send waiting, for at
      // most kSendContendedLimit of its own turn; its time in line is that of the sends before it.
      // A queue that nobody receives on yet (its receiver still coming up) is waited for as long
      // as `missingWait` from when the send came, woken as its folder changes, while
      // `receiverComing` (asked only then) says that a receiver is on its way.
      const auto window = constants::kSendRetryInterval * (constants::kSendAttempts - 1);
      const auto limit = Clock::now() + constants::kSendContendedLimit;
      const auto missingLimit = joined + missingWait;
      bool missing = false;
      for (;;) {
        std::error_code ec;
        const ls::Sender::Result result = m_socket.send(m_path, m_owner, data, size, ec);
        missing = result == ls::Sender::Result::Missing;
        switch (result) {
          case ls::Sender::Result::Sent:
            m_lastProgress.store(Clock::now().time_since_epoch().count());
            return true;
          case ls::Sender::Result::Full:
          case ls::Sender::Result::Missing:
            break;
          case ls::Sender::Result::Refused:
            throw Error("the queue's end point is not its owner's: " + ec.message());
          case ls::Sender::Result::TooLarge:
            throw Error("message of " + std::to_string(size) + " bytes is too large for the socket");
          case ls::Sender::Result::Failed:
            throw Error("sending failed: " + ec.message());
        }
        const auto now = Clock::now();
        const Clock::time_point progress{Clock::duration(m_lastProgress.load())};
        const auto usual = std::min(limit, std::max(joined, progress) + window);
        const bool awaited = missing && missingLimit > now && (!receiverComing || receiverComing());
        const auto deadline = awaited ? std::max(usual, missingLimit) : usual;
        if (now >= deadline) break;
        if (awaited) {
          m_socket.waitForEndpoint(
              m_path, m_owner,
              static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                  1);
          continue;
        }
        const auto wait = std::min<Clock::duration>(constants::kSendRetryInterval, deadline - now);
        if (result == ls::Sender::Result::Full &&
            m_socket.waitForRoom(
                m_path, m_owner,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1)) {
          m_lastProgress.store(Clock::now().time_since_epoch().count());  // the receiver reads
          continue;
        }
        std::this_thread::sleep_until(now + wait);
      }
      // The last attempt decides the wording: no end point is a missing queue, not a full one.
      if (missing)
        TB_LOG_ERROR(L"queue is missing (nobody receives on it), message dropped");
      else
        TB_LOG_ERROR(L"queue is full, message dropped");
      return false;
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      return false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A send's place in the line of this sender's waiting sends, from its construction (which waits
  // for its turn) to its destruction (which hands the turn to the next one).
  class Turn {
   public:
    explicit Turn(SenderImpl& sender) : m_sender(sender) {
      MutexLock lock(m_sender.m_lineMutex);
      m_sender.m_line.push_back(this);
      while (m_sender.m_line.front() != this) m_turn.wait(lock.native());
    }
    ~Turn() {
      MutexLock lock(m_sender.m_lineMutex);
      m_sender.m_line.pop_front();
      if (!m_sender.m_line.empty()) m_sender.m_line.front()->m_turn.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    SenderImpl& m_sender;
    std::condition_variable m_turn;  // notified when this send is first in line
  };

  const std::filesystem::path m_path;
  const std::uint32_t m_owner;
  ls::Sender m_socket;
  // When the queue last took a message of this sender or showed room to it (steady clock ticks;
  // 0: never).
  std::atomic<Clock::rep> m_lastProgress{0};
  Mutex m_lineMutex;
  std::deque<Turn*> m_line GUARDED_BY(m_lineMutex);  // the sends in their order; the first one tries
};

Sender::Sender(const std::wstring& name) {
  try {
    m_impl = std::make_unique<SenderImpl>(name);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}
Sender::~Sender() = default;
bool Sender::send(const std::vector<std::uint8_t>& bytes) {
  return m_impl->send(bytes.data(), bytes.size(), std::chrono::milliseconds(0), nullptr);
}
bool Sender::send(const std::uint8_t* data, std::size_t size) {
  return m_impl->send(data, size, std::chrono::milliseconds(0), nullptr);
}
bool Sender::send(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds missingWait,
                  const std::function<bool()>& receiverComing) {
  return m_impl->send(bytes.data(), bytes.size(), missingWait, receiverComing);
}
Sender::Attempt Sender::trySend(const std::vector<std::uint8_t>& bytes) {
  return m_impl->trySend(bytes.data(), bytes.size());
}

// -------------------------------------------------------------------------------------- Receiver

namespace {

struct Waiting {
  std::vector<std::uint8_t> bytes;
  SenderCredentials sender;
};

// The callbacks of one start.
struct Run {
  QueueDataCallback onData;
  QueueErrorCallback onError;
};

// One end point and its two threads; replaced as a whole when its socket fails.
struct Pump {
  std::shared_ptr<ls::Endpoint> endpoint;
  bool closing = false;  // under ReceiverCore::mutex
  bool reading = false;  // one of the threads is in receive; under ReceiverCore::mutex
  int readWaiters = 0;   // threads waiting for the receive to be free; under ReceiverCore::mutex
  bool failed = false;   // the socket failed; under ReceiverCore::mutex
  std::string failure;
};

// What the threads share with their Receiver. Two threads serve an end point, taking turns: the
// one that is free takes the socket; the one that gets a message runs the callback itself when
// nothing else waits, and the other thread takes the socket meanwhile, so the kernel's short
// queue is drained while a callback runs. Messages that arrive during a callback, or while the
// receiver is stopped, wait here (up to `capacity`) and are handed on in order.
struct ReceiverCore {
  Mutex mutex;
  std::condition_variable work;  // the threads wait here for something to do
  std::condition_variable idle;  // stop waits here for the callback in progress
  std::deque<Waiting> waiting GUARDED_BY(mutex);
  std::size_t capacity = 0;                                  // set before the first thread starts
  bool busy GUARDED_BY(mutex) = false;                       // a callback is in progress
  std::shared_ptr<Run> run GUARDED_BY(mutex);                // set while running
  std::shared_ptr<ls::Endpoint> endpoint GUARDED_BY(mutex);  // the current end point
  std::atomic<bool> running{false};
  // The lines of dropped oversized messages: a flood of them from one account fills no log.
  RepeatedLineLimit oversizedLines{1};
};

thread_local const ReceiverCore* t_receiveLoopOf = nullptr;

// Datagrams taken from the socket at once: more than the kernel keeps, so one call empties it.
constexpr std::size_t kBatch = 16;

}  // namespace

class ReceiverImpl {
 public:
  ReceiverImpl(const std::wstring& name, Senders senders)
      : m_name(name),
        m_owner(endpointOwner(name)),
        m_mode(senders == Senders::eEveryAccount ? constants::kModeEveryone : constants::kModeOwnerOnly),
        m_core(std::make_shared<ReceiverCore>()) {
    // The kernel keeps a few datagrams itself; together they make the queue's size.
    const std::size_t kernel = ls::kernelBacklog();
    m_core->capacity = kernel < constants::kMaxMessages ? constants::kMaxMessages - kernel : 1;
    openEndpoint();
  }

  ~ReceiverImpl() {
    stop();
    closeEndpoint();
  }

  void start(QueueDataCallback onData, QueueErrorCallback onError) {
    bool expected = false;
    if (!m_core->running.compare_exchange_strong(expected, true)) return;
    try {
      bool failed;
      {
        MutexLock lock(m_core->mutex);
        failed = m_pump && m_pump->failed;
      }
      if (failed) {
        // The socket broke: a new end point replaces it.
        closeEndpoint();
        openEndpoint();
      }
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      m_core->running.store(false);
      return;
    }
    {
      MutexLock lock(m_core->mutex);
      if (!m_core->running.load()) return;  // stopped meanwhile
      m_core->run = std::make_shared<Run>(Run{std::move(onData), std::move(onError)});
    }
    m_core->work.notify_all();
    if (m_pump) m_pump->endpoint->kick();  // a thread waiting on the socket hands on what waits
  }

  void stop() {
    MutexLock lock(m_core->mutex);
    m_core->running.store(false);
    m_core->run.reset();
    if (t_receiveLoopOf == m_core.get()) return;  // never wait for ourselves
    while (m_core->busy) m_core->idle.wait(lock.native());
  }

  bool isRunning() const { return m_core->running.load(); }

 private:
  void openEndpoint() {
    auto pump = std::make_shared<Pump>();
    try {
      ls::Folder folder = openEndpointFolder(m_owner, ls::effectiveUid() == 0);
      pump->endpoint =
          std::make_shared<ls::Endpoint>(std::move(folder), StringUtl::toUtf8(m_name), m_mode, m_owner);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("the queue's end point cannot be made: ") + e.what());
    }
    m_pump = pump;
    {
      MutexLock lock(m_core->mutex);
      m_core->endpoint = pump->endpoint;
    }
    try {
      for (int i = 0; i < 2; ++i) m_threads.emplace_back(serve, m_core, pump);
    } catch (const std::exception& e) {
      closeEndpoint();
      throw Error(std::string("no receive thread: ") + e.what());
    }
  }

  // Ends the end point's threads (one that is the calling thread is joined by the owner thread
  // once its callback has returned) and removes the end point.
  void closeEndpoint() {
    std::shared_ptr<Pump> pump = std::move(m_pump);
    if (!pump) return;
    {
      MutexLock lock(m_core->mutex);
      pump->closing = true;
      if (m_core->endpoint == pump->endpoint) m_core->endpoint.reset();
    }
    m_core->work.notify_all();
    pump->endpoint->shutDown();
    std::vector<std::thread> threads = std::move(m_threads);
    m_threads.clear();
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id())
        joinOnOwnerThread(std::move(thread));
      else
        thread.join();
    }
    pump->endpoint->removeName();
  }

  // Runs the callback for one message; `lock` is released meanwhile.
  static void deliver(MutexLock& lock, ReceiverCore& core, Pump& pump, const std::vector<std::uint8_t>& bytes,
                      const SenderCredentials& sender) REQUIRES(core.mutex) {
    std::shared_ptr<Run> run = core.run;
    core.busy = true;
    lock.native().unlock();
    std::exception_ptr failure;
    try {
      if (run->onData) run->onData(bytes, sender);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.native().lock();
    if (failure) {
      report(lock, core, pump, run, toError(failure));
    } else {
      core.busy = false;
      core.idle.notify_all();
      if (pump.closing) wakeSuccessor(core);
    }
  }

  static void wakeSuccessor(ReceiverCore& core) REQUIRES(core.mutex) {
    core.work.notify_all();
    if (core.endpoint) core.endpoint->kick();
  }

  // Stops the run after a failure and calls its error callback; `lock` is released meanwhile.
  static void report(MutexLock& lock, ReceiverCore& core, Pump& pump, const std::shared_ptr<Run>& run,
                     const Error& error) REQUIRES(core.mutex) {
    TB_LOG_ERROR(logging::widen(error.what()));
    if (core.run == run) {
      core.run.reset();
      core.running.store(false);
    }
    core.busy = true;
    lock.native().unlock();
    if (run->onError) {
      try {
        run->onError(error);
      } catch (...) {
        TB_LOG_ERROR(L"the queue error callback threw");
      }
    }
    lock.native().lock();
    core.busy = false;
    core.idle.notify_all();
    // A restart from the callback may have replaced this end point; its successor's threads may
    // have waited for this callback to end.
    if (pump.closing) wakeSuccessor(core);
  }

  // One of the end point's two threads: hands on a waiting message when it may, else takes the
  // socket when no other thread has it and there is room, else sleeps until either changes.
  static void serve(std::shared_ptr<ReceiverCore> shared, std::shared_ptr<Pump> pumpShared) {
    ReceiverCore& core = *shared;
    Pump& pump = *pumpShared;
    t_receiveLoopOf = &core;
    platform::system::nameCurrentThread("queue-receive");
    ls::Endpoint::Batch batch(kBatch, constants::kMaxMessageSize);
    std::unique_ptr<ls::Endpoint::Watcher> watching;
    try {
      watching = std::make_unique<ls::Endpoint::Watcher>(*pump.endpoint);
    } catch (const std::exception& e) {
      MutexLock lock(core.mutex);
      pump.failed = true;
      pump.failure = std::string("receiving failed: ") + e.what();
      core.work.notify_all();
      return;
    }
    ls::Endpoint::Watcher& watcher = *watching;
    MutexLock lock(core.mutex);
    while (!pump.closing) {
      if (core.run && !core.busy && !core.waiting.empty()) {
        if (core.waiting.size() >= core.capacity) core.work.notify_all();  // room to read again
        Waiting next = std::move(core.waiting.front());
        core.waiting.pop_front();
        deliver(lock, core, pump, next.bytes, next.sender);
        continue;
      }
      if (core.run && !core.busy && pump.failed) {
        report(lock, core, pump, core.run, Error(pump.failure));
        continue;
      }
      if (pump.failed || core.waiting.size() >= core.capacity) {
        core.work.wait(lock.native());
        continue;
      }
      if (pump.reading) {
        ++pump.readWaiters;
        core.work.wait(lock.native());
        --pump.readWaiters;
        continue;
      }
      // Waits for a datagram without the lock; of the two threads only one wakes for it.
      lock.native().unlock();
      std::error_code ec;
      const ls::Endpoint::Watcher::Event event = watcher.wait(ec);
      lock.native().lock();
      if (event == ls::Endpoint::Watcher::Event::Failed) {
        pump.failed = true;
        pump.failure = "receiving failed: " + ec.message();
        core.work.notify_all();
        continue;
      }
      if (event != ls::Endpoint::Watcher::Event::Readable || pump.closing || pump.reading || pump.failed ||
          core.waiting.size() >= core.capacity)
        continue;
      pump.reading = true;
      const std::size_t room = core.capacity - core.waiting.size();
      lock.native().unlock();
      const ls::Endpoint::Result result = pump.endpoint->receive(batch, room, ec);
      lock.native().lock();
      pump.reading = false;
      if (pump.readWaiters > 0) core.work.notify_all();
      if (result == ls::Endpoint::Result::Failed) {
        pump.failed = true;
        pump.failure = "receiving failed: " + ec.message();
        core.work.notify_all();
        continue;
      }
      if (result != ls::Endpoint::Result::Message) continue;
      // The first message goes straight to the callback when nothing waits before it; the
      // others of the batch wait behind it.
      const bool direct = core.run && !core.busy && core.waiting.empty();
      std::vector<std::uint8_t> first;
      SenderCredentials firstSender{};
      for (std::size_t i = 0; i < batch.count(); ++i) {
        const ls::Credentials from = batch.from(i);
        if (batch.oversized(i)) {
          std::size_t leftOut = 0;
          if (core.oversizedLines.admit(from.uid, leftOut))
            TB_LOG_ERROR(L"message from uid " << from.uid << L" above " << constants::kMaxMessageSize
                                              << L" bytes dropped" << RepeatedLineLimit::moreText(leftOut));
          continue;
        }
        std::vector<std::uint8_t> bytes(batch.data(i), batch.data(i) + batch.size(i));
        const SenderCredentials sender{from.uid, from.gid, from.pid};
        if (direct && i == 0) {
          first = std::move(bytes);
          firstSender = sender;
        } else {
          core.waiting.push_back(Waiting{std::move(bytes), sender});
        }
      }
      if (direct && !batch.oversized(0)) deliver(lock, core, pump, first, firstSender);
    }
  }

  const std::wstring m_name;
  const std::uint32_t m_owner;
  const unsigned m_mode;
  std::shared_ptr<ReceiverCore> m_core;
  std::shared_ptr<Pump> m_pump;
  std::vector<std::thread> m_threads;  // the threads of m_pump
};

Receiver::Receiver(const std::wstring& name, Senders senders)
    : m_impl(std::make_unique<ReceiverImpl>(name, senders)) {}
Receiver::~Receiver() = default;
void Receiver::start(QueueDataCallback onData, QueueErrorCallback onError) {
  m_impl->start(std::move(onData), std::move(onError));
}
void Receiver::stop() { m_impl->stop(); }
bool Receiver::isRunning() const { return m_impl->isRunning(); }

}  // namespace tessaband::msg_queue
