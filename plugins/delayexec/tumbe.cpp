/*
 * Keeps the launches that clients have registered and tries to start each program once the process
 * it waits for has ended. A launch enters the pool through ModelAPI with a place in its user's
 * quota, and the execute call moves it from the pool to the channel's queue. The worker runs one
 * check per pass and pushes the launch back while the awaited process lives. Callers and worker
 * run on different threads, so pool and quota each guard their map with a mutex. Dropping a
 * launch, wherever it is, frees its token and its place.
 */
#include "plugins/delayexec/tumbe.h"

#include <exception>
#include <utility>

#include "common/Logging.h"

namespace tessaband::tumbe {

using logging::widen;

// ---- UserToken -------------------------------------------------------------------------------

std::unique_ptr<UserToken> UserToken::create(std::uint32_t processId) {
  if (processId == 0) {
    return nullptr;
  }
  try {
    return platformProcessControl()->openProcessToken(processId);
  } catch (...) {
    return nullptr;
  }
}

// ---- DelayProcessExecutionRequest ------------------------------------------------------------

DelayProcessExecutionRequest::DelayProcessExecutionRequest(std::wstring path, std::wstring arguments,
                                                           std::uint32_t processId,
                                                           std::unique_ptr<UserToken> token,
                                                           std::shared_ptr<ProcessControl> control,
                                                           bool awaitedEnded)
    : m_path(std::move(path)),
      m_arguments(std::move(arguments)),
      m_processId(processId),
      m_token(std::move(token)),
      m_control(std::move(control)),
      m_awaitedEnded(awaitedEnded) {}

DelayProcessExecutionRequest::~DelayProcessExecutionRequest() = default;

std::unique_ptr<DelayProcessExecutionRequest> DelayProcessExecutionRequest::create(
    const std::wstring& path, const std::wstring& arguments, std::uint32_t processId,
    std::shared_ptr<ProcessControl> control, std::uint32_t identityProcessId) {
  if (path.empty() || processId == 0) {
    return nullptr;
  }
  try {
    if (!control) {
      control = platformProcessControl();
    }
    std::string why;
    // The program is checked before any token is opened, so a refused path never takes hold of a
    // process.
    if (!control->isAllowedProgram(path, why)) {
      TB_LOG_ERROR(L"program refused, path=" << path << L" reason=" << widen(why));
      return nullptr;
    }
    auto token = control->openProcessToken(processId);
    bool ended = false;
    // The fallback needs proof that the awaited process is gone: hasEnded is false when its state
    // cannot be had, and then no launch is made. With awaited process 500 gone and registering
    // process 700 alive, the token is that of 700; were both ids 500, a second attempt would only
    // repeat the first.
    if (!token && identityProcessId != 0 && identityProcessId != processId && control->hasEnded(processId)) {
      // The awaited process has ended before its launch was registered (a client that ended right
      // after its request): its wait is over, and the launch runs as the registering process's user.
      token = control->openProcessToken(identityProcessId);
      ended = token != nullptr;
      if (ended)
        TB_LOG_INFO(L"the awaited process has ended already, processid="
                    << processId << L"; the launch takes the identity of the registering process "
                    << identityProcessId);
    }
    if (!token) {
      TB_LOG_ERROR(L"the token of the awaited process cannot be had, processid=" << processId);
      return nullptr;
    }
    return std::unique_ptr<DelayProcessExecutionRequest>(new DelayProcessExecutionRequest(
        path, arguments, processId, std::move(token), std::move(control), ended));
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
  }
  return nullptr;
}

bool DelayProcessExecutionRequest::execute(bool& retry) {
  retry = false;
  try {
    // With m_awaitedEnded the token belongs to the registering process, which may well live on;
    // asking whether it runs would hold the launch back for the wrong process.
    if (!m_awaitedEnded && m_control->isProcessRunning(*m_token)) {
      // m_checks counts the checks that ended in a retry. With m_maxChecks at 60, checks 1 to 59
      // raise it from 0 to 59; the 60th finds 59 < 59 false and gives up. The limit counts checks,
      // not seconds: ten launches sharing one worker with one-second passes are each looked at
      // about every ten seconds.
      if (m_checks < m_maxChecks - 1) {
        ++m_checks;
        retry = true;
      } else {
        TB_LOG_ERROR(L"launch given up: the awaited process still runs after "
                     << m_maxChecks << L" checks, processid=" << m_processId << L" path=" << m_path);
      }
      return false;
    }
    std::uint32_t started = 0;
    std::string why;
    if (!m_control->createProcessAsUser(m_path, m_arguments, *m_token, started, why)) {
      TB_LOG_ERROR(L"process creation failed, path=" << m_path << L" reason=" << widen(why));
      return false;
    }
    TB_LOG_INFO(L"process created, path=" << m_path);
    TB_LOG_INFO(L"processid=" << started);
    return true;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << widen(e.what()) << L" path=" << m_path);
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception, path=" << m_path);
  }
  retry = false;
  return false;
}

// ---- RequestPool -----------------------------------------------------------------------------

std::shared_ptr<RequestPool> RequestPool::create() {
  try {
    return std::shared_ptr<RequestPool>(new RequestPool());
  } catch (...) {
    return nullptr;
  }
}

// The duplicate test and the insertion share one lock, so of two threads adding the same id just
// one succeeds. A refused request is released with the parameter.
bool RequestPool::add(const std::wstring& id, std::shared_ptr<RequestIF> request, const RequestOwner& owner) {
  MutexLock lock(m_mutex);
  if (id.empty() || !request || m_requests.count(id) != 0) {
    return false;
  }
  m_requests.emplace(id, Entry{std::move(request), owner});
  return true;
}

std::shared_ptr<RequestIF> RequestPool::take(const std::wstring& id, const RequestOwner& owner) {
  MutexLock lock(m_mutex);
  if (id.empty()) {
    return nullptr;
  }
  auto it = m_requests.find(id);
  if (it == m_requests.end() || !it->second.request) {
    return nullptr;
  }
  if (!(it->second.owner == owner)) {
    TB_LOG_ERROR(L"request id=" << id << L" was registered by another sender");
    return nullptr;
  }
  // The pointer is moved out before the erase destroys the entry, so the launch is dropped by the
  // caller, after the pool's lock is gone.
  auto request = std::move(it->second.request);
  m_requests.erase(it);
  return request;
}

std::size_t RequestPool::size() const {
  MutexLock lock(m_mutex);
  return m_requests.size();
}

// ---- HandlingRequestThread -------------------------------------------------------------------

HandlingRequestThread::HandlingRequestThread(HandlingRequestChannel* channel,
                                             std::chrono::milliseconds passInterval,
                                             std::shared_ptr<WorkClock> clock)
    : m_channel(channel),
      m_worker(channel != nullptr ? channel->m_requests : nullptr,
               [this](const std::shared_ptr<RequestIF>& request) { executeOnePass(request); },
               {passInterval, std::move(clock)}) {}

// The worker's callback captures this object, so its thread has to be joined before the members
// go.
HandlingRequestThread::~HandlingRequestThread() { stop(); }

bool HandlingRequestThread::start() { return m_worker.start(); }

void HandlingRequestThread::stop() { m_worker.stop(); }

bool HandlingRequestThread::isRunning() const { return m_worker.isRunning(); }

void HandlingRequestThread::executeOnePass(const std::shared_ptr<RequestIF>& request) {
  try {
    bool retry = false;
    request->execute(retry);
    if (retry) {
      // The launch goes to the back, so the others waiting get their check before its next one. A
      // launch not pushed again is finished, whether started or given up.
      m_channel->push(request);
    }
  } catch (const std::exception& e) {
    // The launch that threw is dropped; the worker goes on with the next pass.
    TB_LOG_ERROR(L"unknown exeption: " << widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
  }
}

// ---- HandlingRequestChannel ------------------------------------------------------------------

HandlingRequestChannel::HandlingRequestChannel() : m_requests(std::make_shared<WorkQueue<RequestIF>>()) {}

std::shared_ptr<HandlingRequestChannel> HandlingRequestChannel::create(std::uint32_t threadCount,
                                                                       std::chrono::milliseconds passInterval,
                                                                       std::shared_ptr<WorkClock> clock) {
  if (threadCount == 0) {
    return nullptr;
  }
  try {
    std::shared_ptr<HandlingRequestChannel> channel(new HandlingRequestChannel());
    for (std::uint32_t i = 0; i < threadCount; ++i) {
      // Each worker gets a plain pointer to the channel that owns it; a shared one would form a
      // cycle and keep both alive. The channel must therefore outlive its workers.
      channel->m_threads.push_back(
          std::make_shared<HandlingRequestThread>(channel.get(), passInterval, clock));
    }
    return channel;
  } catch (...) {
    return nullptr;
  }
}

HandlingRequestChannel::~HandlingRequestChannel() {
  // All workers are stopped before the first is destroyed, since a pass still in hand may push its
  // launch back through this channel.
  stop();
  m_threads.clear();
}

bool HandlingRequestChannel::start() {
  if (m_threads.empty()) {
    return false;
  }
  for (auto& thread : m_threads) {
    // Workers started before the failing one keep running until stop or the channel's end.
    if (!thread->start()) {
      return false;
    }
  }
  return true;
}

void HandlingRequestChannel::stop() {
  for (auto& thread : m_threads) {
    thread->stop();
  }
}

bool HandlingRequestChannel::push(std::shared_ptr<RequestIF> request) {
  return m_requests->push(std::move(request));
}

std::shared_ptr<RequestIF> HandlingRequestChannel::pop() { return m_requests->tryPop(); }

bool HandlingRequestChannel::hasRunningWorker() const {
  for (const auto& thread : m_threads) {
    if (thread->isRunning()) {
      return true;
    }
  }
  return false;
}

std::size_t HandlingRequestChannel::size() const { return m_requests->size(); }

// ---- LaunchQuota -----------------------------------------------------------------------------

std::shared_ptr<LaunchQuota> LaunchQuota::create(std::size_t placesPerUser) {
  return std::shared_ptr<LaunchQuota>(new LaunchQuota(placesPerUser));
}

std::shared_ptr<void> LaunchQuota::take(const std::wstring& userName) {
  {
    // The lock ends with this block, because the hold made below gives its place back under the
    // same mutex.
    MutexLock lock(m_mutex);
    std::size_t& held = m_held[userName];
    if (held >= m_placesPerUser) {
      return nullptr;
    }
    ++held;
  }
  auto self = shared_from_this();
  // The hold owns no object: the pointer is there to be non-null for the caller's test, and the
  // deleter returns the place when the last copy goes. The captured self keeps the quota alive
  // until then.
  return std::shared_ptr<void>(self.get(), [self, userName](void*) { self->giveBack(userName); });
}

std::size_t LaunchQuota::held(const std::wstring& userName) const {
  MutexLock lock(m_mutex);
  auto it = m_held.find(userName);
  return it == m_held.end() ? 0 : it->second;
}

void LaunchQuota::giveBack(const std::wstring& userName) {
  MutexLock lock(m_mutex);
  auto it = m_held.find(userName);
  // A count of 2 drops to 1 and stays; a count of 1 drops to 0 and its entry goes, so finished
  // users do not pile up in the map.
  if (it != m_held.end() && --it->second == 0) {
    m_held.erase(it);
  }
}

namespace {

// A launch with its place in the quota: the place is given back with the launch.
class PlacedRequest : public RequestIF {
 public:
  PlacedRequest(std::shared_ptr<RequestIF> request, std::shared_ptr<void> place)
      : m_request(std::move(request)), m_place(std::move(place)) {}
  // A retry queues this wrapper again, not the launch inside it, so the place stays taken through
  // all the checks.
  bool execute(bool& retry) override { return m_request->execute(retry); }

 private:
  std::shared_ptr<RequestIF> m_request;
  std::shared_ptr<void> m_place;
};

}  // namespace

// ---- ModelAPI --------------------------------------------------------------------------------

ModelAPI::ModelAPI(std::shared_ptr<RequestPool> pool, std::shared_ptr<HandlingRequestChannel> channel)
    : m_pool(std::move(pool)),
      m_channel(std::move(channel)),
      m_quota(LaunchQuota::create(kMaxWaitingLaunchesPerUser)) {}

// Members go in reverse order, the quota pointer first, but launches still in the channel or the
// pool keep the quota itself alive through their holds.
ModelAPI::~ModelAPI() = default;

std::unique_ptr<ModelAPI> ModelAPI::create(std::shared_ptr<RequestPool> pool,
                                           std::shared_ptr<HandlingRequestChannel> channel) {
  if (!pool || !channel) {
    return nullptr;
  }
  try {
    return std::unique_ptr<ModelAPI>(new ModelAPI(std::move(pool), std::move(channel)));
  } catch (...) {
    return nullptr;
  }
}

bool ModelAPI::registerRequest(const std::wstring& id, std::shared_ptr<RequestIF> request,
                               const RequestOwner& owner) {
  if (id.empty() || !request) {
    return false;
  }
  // Places are counted by user name alone, whatever the plug-in or process. The quota comes before
  // the duplicate test, so a user with 64 launches waiting is refused here even for an id already
  // present.
  auto place = m_quota->take(owner.userName);
  if (!place) {
    TB_LOG_ERROR(L"registration refused, request id="
                 << id << L": the user " << logging::toMaskedString(owner.userName) << L" has "
                 << kMaxWaitingLaunchesPerUser << L" launches waiting already");
    return false;
  }
  // If the pool refuses the id, the wrapper is dropped and the place comes back by itself.
  return m_pool->add(id, std::make_shared<PlacedRequest>(std::move(request), std::move(place)), owner);
}

bool ModelAPI::executeRegisteredRequest(const std::wstring& id, const RequestOwner& owner) {
  if (id.empty()) {
    return false;
  }
  // This test must come before the take, which removes the launch from the pool: with no worker to
  // serve the queue, it would sit there out of reach of a later execute or unregister.
  if (!m_channel->hasRunningWorker()) {
    TB_LOG_ERROR(L"no worker runs, request id=" << id << L" stays registered");
    return false;
  }
  auto request = m_pool->take(id, owner);
  if (!request) {
    return false;
  }
  return m_channel->push(std::move(request));
}

bool ModelAPI::unregisterRequest(const std::wstring& id, const RequestOwner& owner) {
  if (id.empty()) {
    return false;
  }
  // The launch that take returns is destroyed at the end of this statement. One already handed to
  // the worker has left the pool and cannot be withdrawn here.
  return m_pool->take(id, owner) != nullptr;
}

// ---- createModel -----------------------------------------------------------------------------

std::unique_ptr<ModelAPI> createModel(std::chrono::milliseconds passInterval,
                                      std::shared_ptr<WorkClock> clock) {
  auto pool = RequestPool::create();
  if (!pool) {
    TB_LOG_ERROR(L"RequestPool::create() is failed");
    return nullptr;
  }
  auto channel = HandlingRequestChannel::create(1, passInterval, std::move(clock));
  if (!channel) {
    TB_LOG_ERROR(L"HandlingRequestChannel::create() is failed");
    return nullptr;
  }
  // Whatever fails from here on, returning drops the channel, and its destructor stops a worker
  // that already runs.
  if (!channel->start()) {
    TB_LOG_ERROR(L"HandlingRequestChannel::start() is failed");
    return nullptr;
  }
  return ModelAPI::create(std::move(pool), std::move(channel));
}

}  // namespace tessaband::tumbe
