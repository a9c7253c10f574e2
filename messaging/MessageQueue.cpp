#include "messaging/MessageQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/local_socket.h"
#include "platform/machine.h"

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
  if (StringUtl::toLower(user) == StringUtl::toLower(StringUtl::fromUtf8(platform::accounts::localSystemName())))
    return 0;
  auto account = platform::accounts::findUser(name);
  if (!account) throw Error("no account for the user of the queue");
  return account->uid;
}

// The folder of the end points of `owner`, opened from the machine root without following a
// link; made (by root) when `create`.
ls::Folder openEndpointFolder(std::uint32_t owner, bool create) {
  std::error_code ec;
  ls::Folder root = ls::openAnchor(platform::machineRoot(), ec);
  if (!root.valid()) throw Error("the machine root cannot be opened: " + ec.message());
  ls::Folder queues = ls::openFolder(root, kQueuesFolder, 0, 0755, create, ec);
  if (!queues.valid()) throw Error("the queue folder cannot be opened: " + ec.message());
  if (owner == 0) return queues;
  ls::Folder users = ls::openFolder(queues, kUsersFolder, 0, 0755, create, ec);
  if (!users.valid()) throw Error("the queue folder cannot be opened: " + ec.message());
  ls::Folder own = ls::openFolder(users, std::to_string(owner), owner, 0700, create, ec);
  if (!own.valid()) throw Error("the user's queue folder cannot be opened: " + ec.message());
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

  bool send(const std::uint8_t* data, std::size_t size) noexcept {
    try {
      if (size > constants::kMaxMessageSize) {
        throw Error("message of " + std::to_string(size) + " bytes exceeds the queue's limit of " +
                    std::to_string(constants::kMaxMessageSize) + " bytes");
      }
      // Between the attempts at most kSendRetryInterval each (400 ms in all); a full queue is
      // tried again as soon as it has room.
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + constants::kSendRetryInterval * (constants::kSendAttempts - 1);
      for (;;) {
        std::error_code ec;
        const ls::Sender::Result result = m_socket.send(m_path, m_owner, data, size, ec);
        switch (result) {
          case ls::Sender::Result::Sent:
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
        if (now >= deadline) break;
        const auto wait = std::min<Clock::duration>(constants::kSendRetryInterval, deadline - now);
        if (result == ls::Sender::Result::Full &&
            m_socket.waitForRoom(m_path, m_owner,
                                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1))
          continue;
        std::this_thread::sleep_until(now + wait);
      }
      TB_LOG_ERROR(L"queue is full, message dropped");
      return false;
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      return false;
    }
  }

 private:
  const std::filesystem::path m_path;
  const std::uint32_t m_owner;
  ls::Sender m_socket;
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
bool Sender::send(const std::vector<std::uint8_t>& bytes) { return m_impl->send(bytes.data(), bytes.size()); }
bool Sender::send(const std::uint8_t* data, std::size_t size) { return m_impl->send(data, size); }

// -------------------------------------------------------------------------------------- Receiver

namespace {

struct Waiting {
  std::vector<std::uint8_t> bytes;
  SenderCredentials sender;
};

// One run of the receive thread; stop and errors end it.
struct Run {
  bool active = true;  // under ReceiverCore::mutex
};

// What the receive threads share with their Receiver. The reader thread drains the socket into
// `waiting` as long as the receiver exists (so the kernel's short queue never holds senders
// back), the receive thread hands the waiting messages to the callback while it runs.
struct ReceiverCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Waiting> waiting;
  std::size_t capacity = 0;
  bool closing = false;
  bool failed = false;         // the reader ended on a failure of the socket
  std::string failure;
  std::atomic<bool> running{false};
  std::shared_ptr<Run> currentRun;
};

thread_local const ReceiverCore* t_receiveLoopOf = nullptr;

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
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      ended = std::move(m_ended);
      if (m_thread.joinable()) ended.push_back(std::move(m_thread));
    }
    for (auto& thread : ended) {
      // Only when destroyed from its own callback: the thread ends once the callback returns and
      // holds nothing of this object.
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
  }

  void start(QueueDataCallback onData, QueueErrorCallback onError) {
    bool expected = false;
    if (!m_core->running.compare_exchange_strong(expected, true)) return;
    joinEnded();
    try {
      bool failed;
      {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        failed = m_core->failed;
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
    std::shared_ptr<Run> run;
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      if (!m_core->running.load()) return;  // stopped meanwhile
      run = std::make_shared<Run>();
      m_core->currentRun = run;
    }
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread.joinable()) m_ended.push_back(std::move(m_thread));
    m_thread = std::thread(runReceiveLoop, m_core, run, std::move(onData), std::move(onError));
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      m_core->running.store(false);
      if (m_core->currentRun) m_core->currentRun->active = false;
    }
    m_core->changed.notify_all();
    if (t_receiveLoopOf == m_core.get()) return;  // never wait for ourselves
    joinEnded();
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      finished = std::move(m_thread);
    }
    if (finished.joinable()) finished.join();
  }

  bool isRunning() const { return m_core->running.load(); }

 private:
  void openEndpoint() {
    try {
      ls::Folder folder = openEndpointFolder(m_owner, ls::effectiveUid() == 0);
      m_endpoint = std::make_shared<ls::Endpoint>(std::move(folder), StringUtl::toUtf8(m_name), m_mode, m_owner);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("the queue's end point cannot be made: ") + e.what());
    }
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      m_core->closing = false;
      m_core->failed = false;
    }
    m_reader = std::thread(runReader, m_core, m_endpoint);
  }

  void closeEndpoint() {
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      m_core->closing = true;
    }
    m_core->changed.notify_all();
    if (m_endpoint) m_endpoint->wake();
    if (m_reader.joinable()) m_reader.join();
    m_endpoint.reset();
  }

  // Joins the threads of earlier runs (those that a restart from their own callback left).
  void joinEnded() {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      auto own = std::find_if(m_ended.begin(), m_ended.end(),
                              [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (own != m_ended.end()) {
        std::thread self = std::move(*own);
        m_ended.erase(own);
        ended = std::move(m_ended);
        m_ended.clear();
        m_ended.push_back(std::move(self));
      } else {
        ended = std::move(m_ended);
        m_ended.clear();
      }
    }
    for (auto& thread : ended) thread.join();
  }

  // Drains the socket into the waiting messages while there is room; blocks on the socket.
  static void runReader(std::shared_ptr<ReceiverCore> core, std::shared_ptr<ls::Endpoint> endpoint) {
    std::vector<std::uint8_t> buffer(constants::kMaxMessageSize);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->changed.wait(lock, [&] { return core->closing || core->waiting.size() < core->capacity; });
        if (core->closing) return;
      }
      std::size_t size = 0;
      ls::Credentials from;
      std::error_code ec;
      switch (endpoint->receive(buffer.data(), buffer.size(), size, from, ec)) {
        case ls::Endpoint::Result::Message: {
          std::lock_guard<std::mutex> lock(core->mutex);
          core->waiting.push_back(
              Waiting{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)),
                      SenderCredentials{from.uid, from.gid, from.pid}});
          core->changed.notify_all();
          break;
        }
        case ls::Endpoint::Result::Woken:
          break;
        case ls::Endpoint::Result::Oversized:
          TB_LOG_ERROR(L"message above " << constants::kMaxMessageSize << L" bytes dropped");
          break;
        case ls::Endpoint::Result::Failed: {
          std::lock_guard<std::mutex> lock(core->mutex);
          core->failed = true;
          core->failure = "receiving failed: " + ec.message();
          core->changed.notify_all();
          return;
        }
      }
    }
  }

  // The receive thread: hands every waiting message on, then blocks until the next one arrives
  // or the receiver stops; the first failure ends it after the error callback.
  static void runReceiveLoop(std::shared_ptr<ReceiverCore> core, std::shared_ptr<Run> run,
                             QueueDataCallback onData, QueueErrorCallback onError) {
    t_receiveLoopOf = core.get();
    try {
      for (;;) {
        Waiting next;
        {
          std::unique_lock<std::mutex> lock(core->mutex);
          core->changed.wait(lock, [&] { return !run->active || !core->waiting.empty() || core->failed; });
          if (!run->active) break;
          if (core->waiting.empty()) throw Error(core->failure);
          next = std::move(core->waiting.front());
          core->waiting.pop_front();
        }
        core->changed.notify_all();  // room for the reader
        if (onData) onData(next.bytes, next.sender);
      }
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->currentRun == run) core->running.store(false);
        run->active = false;
      }
      if (onError) {
        try {
          onError(error);
        } catch (...) {
          TB_LOG_ERROR(L"the queue error callback threw");
        }
      }
    }
    t_receiveLoopOf = nullptr;
  }

  const std::wstring m_name;
  const std::uint32_t m_owner;
  const unsigned m_mode;
  std::shared_ptr<ReceiverCore> m_core;
  std::shared_ptr<ls::Endpoint> m_endpoint;
  std::thread m_reader;
  std::mutex m_threadMutex;
  std::thread m_thread;
  std::vector<std::thread> m_ended;  // earlier runs' threads, joined later
};

Receiver::Receiver(const std::wstring& name, Senders senders) : m_impl(std::make_unique<ReceiverImpl>(name, senders)) {}
Receiver::~Receiver() = default;
void Receiver::start(QueueDataCallback onData, QueueErrorCallback onError) {
  m_impl->start(std::move(onData), std::move(onError));
}
void Receiver::stop() { m_impl->stop(); }
bool Receiver::isRunning() const { return m_impl->isRunning(); }

}  // namespace tessaband::msg_queue
