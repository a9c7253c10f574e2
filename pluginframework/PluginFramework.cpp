/*
 * Forwards a plug-in's calls to an implementation object held through a small shared state.
 * Constructors parse options where needed, build or adopt the implementation and attach it; later
 * calls reach it through requireImpl(), which throws once it has been detached. Detaching happens
 * when the terminate callback fires, and whatever is still attached then is destroyed with the
 * facade. The main program's variant adds an install behaviour and further system requests. The
 * null variant has no implementation: it drops callbacks, reports system requests as completed on
 * the caller's thread and refuses to create a sender.
 */
#include "pluginframework/PluginFramework.h"

#include <atomic>
#include <cstdio>

#include "common/CommonDirectory.h"
#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "common/WorkQueue.h"
#include "platform/system.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "pluginframework/PluginFrameworkUtl.h"

namespace po = boost::program_options;

namespace tessaband::plugin {

// The facade's shared state: the terminate wrapper detaches through it, also after the facade
// itself has gone.
struct PluginFramework::State {
  // Raw but owning: a non-null value means the facade still has to delete the implementation. It
  // is atomic because the terminate callback may clear it on another thread than the one that
  // reads it or destroys the facade.
  std::atomic<internal::PluginFrameworkImpl*> impl{nullptr};
  // Copies of the implementation's names, written by attach() only, so the getters need no
  // implementation and still answer after the terminate callback has detached it.
  std::wstring pluginName;
  std::wstring userName;
};

namespace {

// Destroys an implementation; on one of its own handling threads the work moves to the owner
// thread, since stopping the handling threads waits for every one of them.
void destroyImpl(internal::PluginFrameworkImpl* impl) {
  // Null arrives here when the terminate callback has detached the implementation, or when the
  // facade never had one.
  if (impl == nullptr) return;
  if (impl->isHandlingThread()) {
    // The caller is a destructor, so an exception that got out of here would terminate the
    // process.
    try {
      // No thread to be had: the implementation is left to the end of the process.
      handToOwnerThread([impl] { delete impl; });
    } catch (...) {
    }
    // The facade's destructor finishes now while the deletion may still be going on, so code after
    // it cannot take the stop work as done.
    return;
  }
  delete impl;
}

std::unique_ptr<internal::PluginFrameworkImpl> makeImpl(const po::variables_map& options) {
  internal::Settings settings;
  settings.answerWait = InstanceTiming::machine().announcementWait;
  return std::make_unique<internal::PluginFrameworkImpl>(options, settings);
}

}  // namespace

// The state must exist before attach() writes into it. If makeImpl() throws, the exception leaves
// the constructor and no facade comes into being.
PluginFramework::PluginFramework(const po::variables_map& options) : m_state(std::make_shared<State>()) {
  attach(makeImpl(options));
}

// Parsing runs before the delegated constructor starts, so a command line that fails to parse
// throws before any state or implementation exists.
PluginFramework::PluginFramework(const std::string& commandLine, const po::options_description& ownOptions)
    : PluginFramework(parseProgramOptions(commandLine, ownOptions)) {}

PluginFramework::PluginFramework(int argc, const char* const argv[],
                                 const po::options_description& ownOptions)
    : PluginFramework(parseProgramOptions(argc, argv, ownOptions)) {}

// A null pointer is accepted: attach() returns early and the facade then behaves as one without an
// implementation.
PluginFramework::PluginFramework(std::unique_ptr<internal::PluginFrameworkImpl> impl)
    : m_state(std::make_shared<State>()) {
  attach(std::move(impl));
}

PluginFramework::PluginFramework(NoImplementation) : m_state(std::make_shared<State>()) {}

// The names are copied while the unique_ptr still owns the object, so an exception during copying
// destroys it rather than leaking it. Ownership passes to the shared state only in the last step.
void PluginFramework::attach(std::unique_ptr<internal::PluginFrameworkImpl> impl) {
  if (!impl) return;
  m_state->pluginName = impl->pluginName();
  m_state->userName = impl->userName();
  m_state->impl.store(impl.release());
}

// The exchange reads and clears the pointer in one step. If the terminate callback has stored null
// before it, destroyImpl() receives null and deletes nothing; otherwise the pointer is taken here
// exactly once.
PluginFramework::~PluginFramework() { destroyImpl(m_state->impl.exchange(nullptr)); }

// A snapshot: a terminate callback on another thread can detach the implementation right after
// this returns, so test and use one returned pointer instead of calling twice.
internal::PluginFrameworkImpl* PluginFramework::impl() const { return m_state->impl.load(); }

// Turns a missing implementation into an exception at the point of use. Detaching does not delete
// the object, so a reference already handed out survives it, but it does not survive the facade's
// destructor.
internal::PluginFrameworkImpl& PluginFramework::requireImpl() const {
  internal::PluginFrameworkImpl* impl = m_state->impl.load();
  if (impl == nullptr) throw PluginFrameworkForN::Error("PluginFramework has no implementation.");
  return *impl;
}

const std::wstring& PluginFramework::getPluginName() const { return m_state->pluginName; }
const std::wstring& PluginFramework::getUserName() const { return m_state->userName; }

// Like the other setters here, this throws Error when no implementation is attached, so callbacks
// cannot be set after termination. Returning the facade allows chained calls.
PluginFramework& PluginFramework::onInstall(PlainCallback callback) {
  requireImpl().setOnInstall(std::move(callback));
  return *this;
}
PluginFramework& PluginFramework::onUninstall(PlainCallback callback) {
  requireImpl().setOnUninstall(std::move(callback));
  return *this;
}
PluginFramework& PluginFramework::onUpdate(UpdateCallback callback) {
  requireImpl().setOnUpdate(std::move(callback));
  return *this;
}
PluginFramework& PluginFramework::onStart(StartCallback callback) {
  requireImpl().setOnStart(std::move(callback));
  return *this;
}
PluginFramework& PluginFramework::onStop(PlainCallback callback) {
  requireImpl().setOnStop(std::move(callback));
  return *this;
}
PluginFramework& PluginFramework::onResume(PlainCallback callback) {
  requireImpl().setOnResume(std::move(callback));
  return *this;
}
PluginFramework& PluginFramework::onTerminate(PlainCallback callback) {
  // The lambda holds the state weakly instead of capturing this, so it can run after the facade
  // has been destroyed: lock() then yields null and there is nothing left to clear.
  std::weak_ptr<State> state = m_state;
  requireImpl().setOnTerminate(std::move(callback), [state] {
    // Detach: the facade no longer owns the implementation, which lives to the end of the process.
    if (auto s = state.lock()) s->impl.store(nullptr);
  });
  return *this;
}
PluginFramework& PluginFramework::registerRequestHandler(std::uint32_t method, const std::wstring& resource,
                                                         PluginRequestHandler handler) {
  requireImpl().registerRequestHandler(method, resource, std::move(handler));
  return *this;
}

bool PluginFramework::run() { return requireImpl().run(); }

// Reports an empty text instead of throwing when there is no implementation, so it can be asked
// after any failed run().
std::string PluginFramework::launchProblem() const {
  const internal::PluginFrameworkImpl* implementation = impl();
  return implementation ? implementation->launchProblem() : std::string();
}

Message PluginFramework::createRequestMessage(const std::wstring& pluginName, const std::wstring& userName,
                                              std::uint32_t method, const std::wstring& resource) {
  return requireImpl().createRequestMessage(pluginName, userName, method, resource);
}
Message PluginFramework::createRequestMessageForOwnUser(const std::wstring& pluginName, std::uint32_t method,
                                                        const std::wstring& resource) {
  return requireImpl().createRequestMessageForOwnUser(pluginName, method, resource);
}
RequestSender PluginFramework::createRequestSender(const Message& request) {
  return requireImpl().createRequestSender(request);
}

// Without an implementation this throws to the caller and neither callback runs, so callers need
// to handle that besides onError. The other system requests below work the same way.
void PluginFramework::startProcess(const std::wstring& pluginName, const std::wstring& userName,
                                   PlainCallback onCompleted, ErrorCallback onError) {
  requireImpl().startProcess(pluginName, userName, std::move(onCompleted), std::move(onError));
}
void PluginFramework::stopProcess(const std::wstring& pluginName, const std::wstring& userName,
                                  PlainCallback onCompleted, ErrorCallback onError) {
  requireImpl().stopProcess(pluginName, userName, std::move(onCompleted), std::move(onError));
}
void PluginFramework::reserveAutoRun(PlainCallback onCompleted, ErrorCallback onError) {
  requireImpl().reserveAutoRun(std::move(onCompleted), std::move(onError));
}
void PluginFramework::cancelAutoRun(PlainCallback onCompleted, ErrorCallback onError) {
  requireImpl().cancelAutoRun(std::move(onCompleted), std::move(onError));
}
// The pointer is loaded once and both tested and used through that copy; a second load could give
// null if the terminate callback ran in between. With nothing attached, the count is 0.
std::size_t PluginFramework::endPendingRequests() {
  internal::PluginFrameworkImpl* own = impl();
  return own ? own->endPendingRequests() : 0;
}

void PluginFramework::endProcess(int exitCode) {
  // The function must reach the exit in every case, so exceptions are swallowed. If the wait
  // throws, the log line is skipped, but the flush and the exit still follow.
  try {
    // Waiting comes first, so that output written by handlers still at work can be caught by the
    // flush below; the limit keeps a stuck handler from holding the process for ever.
    internal::PluginFrameworkImpl::waitForAllInFlightWork(std::chrono::seconds(5));
    TB_LOG_INFO(L"process ends, exit code " << exitCode);
  } catch (...) {
  }
  // Log lines are written with one write call each; only the C streams may hold bytes.
  std::fflush(nullptr);
  // Nothing after this line runs, so whatever must be written has to be flushed before it.
  platform::system::exitImmediately(exitCode);
}

// ---- PluginFrameworkForN ----

namespace {
// The answer is worked out once and captured as a plain bool, so the behaviour does not depend on
// the options staying alive. With the install switch present, count() is 1 and the lambda returns
// true; without it, 0 gives false.
std::shared_ptr<internal::Behaviour> installBehaviour(const po::variables_map& options) {
  auto behaviour = std::make_shared<internal::Behaviour>();
  const bool isInstall = options.count(program_switch::install) > 0;
  behaviour->m_is_install = [isInstall] { return isInstall; };
  return behaviour;
}
}  // namespace

// The base constructor has already attached the implementation, so requireImpl() succeeds here,
// and the behaviour is set before a caller can reach run().
PluginFrameworkForN::PluginFrameworkForN(const po::variables_map& options) : PluginFramework(options) {
  requireImpl().setBehaviour(installBehaviour(options));
}
PluginFrameworkForN::PluginFrameworkForN(const std::string& commandLine)
    : PluginFrameworkForN(parseProgramOptions(commandLine)) {}
PluginFrameworkForN::PluginFrameworkForN(int argc, const char* const argv[])
    : PluginFrameworkForN(parseProgramOptions(argc, argv)) {}
PluginFrameworkForN::PluginFrameworkForN(std::unique_ptr<internal::PluginFrameworkImpl> impl)
    : PluginFramework(std::move(impl)) {
  // The parameter hides the member function of the same name and has been moved from, hence
  // this->impl(). A null implementation is allowed and simply gets no behaviour; otherwise the
  // options come from the adopted object itself.
  if (auto* i = this->impl()) i->setBehaviour(installBehaviour(i->options()));
}
PluginFrameworkForN::PluginFrameworkForN(NoImplementation n) : PluginFramework(n) {}
PluginFrameworkForN::~PluginFrameworkForN() = default;

void PluginFrameworkForN::notifyInstalled(const std::wstring& pluginName, const std::wstring& installDir,
                                          PlainCallback onCompleted, ErrorCallback onError) {
  requireImpl().notifyInstalled(pluginName, installDir, std::move(onCompleted), std::move(onError));
}
void PluginFrameworkForN::notifyUninstalled(const std::wstring& pluginName, PlainCallback onCompleted,
                                            ErrorCallback onError) {
  requireImpl().notifyUninstalled(pluginName, std::move(onCompleted), std::move(onError));
}
void PluginFrameworkForN::notifyUpdated(const std::wstring& pluginName, const std::wstring& oldVersion,
                                        PlainCallback onCompleted, ErrorCallback onError) {
  requireImpl().notifyUpdated(pluginName, oldVersion, std::move(onCompleted), std::move(onError));
}
void PluginFrameworkForN::enumPlugins(PluginListCallback onCompleted, ErrorCallback onError) {
  requireImpl().enumPlugins(std::move(onCompleted), std::move(onError));
}
void PluginFrameworkForN::activePluginUsers(const std::wstring& pluginName, UserListCallback onCompleted,
                                            ErrorCallback onError) {
  requireImpl().activePluginUsers(pluginName, std::move(onCompleted), std::move(onError));
}

// ---- NullPluginFrameworkForN ----

NullPluginFrameworkForN::NullPluginFrameworkForN() : PluginFrameworkForN(NoImplementation{}) {
  // Both loaders swallow their exceptions, each on its own, so a failure to find one name neither
  // stops the construction nor keeps the other from loading.
  loadPluginName();
  loadUserName();
}
NullPluginFrameworkForN::~NullPluginFrameworkForN() = default;

// On failure the name stays empty, and an empty name then goes into the messages created below.
void NullPluginFrameworkForN::loadPluginName() {
  try {
    m_plugin_name = PluginFrameworkUtl::getPluginName();
  } catch (...) {
    m_plugin_name.clear();
  }
}
void NullPluginFrameworkForN::loadUserName() {
  try {
    m_user_name = PluginFrameworkUtl::getLowerProcessOwnerName();
  } catch (...) {
    m_user_name.clear();
  }
}

// The base getters read the shared state, which attach() never filled for this class, so these
// overrides return the names loaded by the constructor.
const std::wstring& NullPluginFrameworkForN::getPluginName() const { return m_plugin_name; }
const std::wstring& NullPluginFrameworkForN::getUserName() const { return m_user_name; }
// The setters here drop their callback, so it is never called. They return the framework instead
// of throwing as the base versions would, which lets the usual chained set-up run unchanged.
PluginFramework& NullPluginFrameworkForN::onInstall(PlainCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::onUninstall(PlainCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::onUpdate(UpdateCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::onStart(StartCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::onStop(PlainCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::onResume(PlainCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::onTerminate(PlainCallback) { return *this; }
PluginFramework& NullPluginFrameworkForN::registerRequestHandler(std::uint32_t, const std::wstring&,
                                                                 PluginRequestHandler) {
  return *this;
}
// Returns without calling any launch callback. launchProblem() is not overridden and stays empty,
// so this false comes with no explanation.
bool NullPluginFrameworkForN::run() { return false; }

// The target actor goes first and the own one second, and each call draws a new id. The method
// number is cast without a range check, so 2 becomes PUT and the caller must pass a valid code.
Message NullPluginFrameworkForN::createRequestMessage(const std::wstring& pluginName,
                                                      const std::wstring& userName, std::uint32_t method,
                                                      const std::wstring& resource) {
  return Message(MessageActor(pluginName, userName), MessageActor(m_plugin_name, m_user_name),
                 UuidUtl::createUuidString(), static_cast<Message::Method>(method), resource);
}
// The target user is left empty; the own user appears only in the second actor that
// createRequestMessage() fills in.
Message NullPluginFrameworkForN::createRequestMessageForOwnUser(const std::wstring& pluginName,
                                                                std::uint32_t method,
                                                                const std::wstring& resource) {
  return createRequestMessage(pluginName, std::wstring(), method, resource);
}
// A sender promises real answers, for which there is no harmless empty result as there is for the
// lists below, so callers must be ready for the exception before anything is sent.
RequestSender NullPluginFrameworkForN::createRequestSender(const Message&) {
  throw PluginFrameworkForN::Error("NullPluginFrameworkForN::sendRequest() called.");
}

namespace {
// Calling an empty std::function would throw std::bad_function_call, hence the test. An exception
// from the callback itself passes straight to whoever made the request.
void complete(const PlainCallback& callback) {
  if (callback) callback();
}
}  // namespace

// Nothing is started. The callback runs before this call returns, so a caller must not hold a lock
// that the callback also takes, and must have set up beforehand what the callback uses. The error
// callback is dropped.
void NullPluginFrameworkForN::startProcess(const std::wstring&, const std::wstring&,
                                           PlainCallback onCompleted, ErrorCallback) {
  complete(onCompleted);
}
void NullPluginFrameworkForN::stopProcess(const std::wstring&, const std::wstring&, PlainCallback onCompleted,
                                          ErrorCallback) {
  complete(onCompleted);
}
void NullPluginFrameworkForN::reserveAutoRun(PlainCallback onCompleted, ErrorCallback) {
  complete(onCompleted);
}
void NullPluginFrameworkForN::cancelAutoRun(PlainCallback onCompleted, ErrorCallback) {
  complete(onCompleted);
}
// Completion here does not mean that anyone was told; it only lets the caller's sequence go on to
// its next step.
void NullPluginFrameworkForN::notifyInstalled(const std::wstring&, const std::wstring&,
                                              PlainCallback onCompleted, ErrorCallback) {
  complete(onCompleted);
}
void NullPluginFrameworkForN::notifyUninstalled(const std::wstring&, PlainCallback onCompleted,
                                                ErrorCallback) {
  complete(onCompleted);
}
void NullPluginFrameworkForN::notifyUpdated(const std::wstring&, const std::wstring&,
                                            PlainCallback onCompleted, ErrorCallback) {
  complete(onCompleted);
}
// The map is a temporary that ends with the call, so a callback that needs it later must copy it.
void NullPluginFrameworkForN::enumPlugins(PluginListCallback onCompleted, ErrorCallback) {
  if (onCompleted) onCompleted(std::map<std::wstring, std::wstring>());
}
// Reports an empty list, so a caller that loops over the users does nothing and carries on.
void NullPluginFrameworkForN::activePluginUsers(const std::wstring&, UserListCallback onCompleted,
                                                ErrorCallback) {
  if (onCompleted) onCompleted(std::vector<std::wstring>());
}

}  // namespace tessaband::plugin
