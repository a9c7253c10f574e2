#pragma once
// The plug-in's facade: launch options, lifecycle callbacks, request handlers, requests and the
// system requests to the service.
//
// Use:
//   auto options = PluginFramework::parseProgramOptions(argc, argv, ownOptions);   // 6000 on error
//   PluginFramework framework(options);                                           // 6001..6005
//   framework.onStart(...).onStop(...).onTerminate([&] { loop.quit(0); })
//            .registerRequestHandler(Message::METHOD_GET, L"/my/resource/", handler);
//   framework.run();                  // launch callback, receiver, launch announcement (<= 45 s)
//   int rc = loop.run();              // until the terminate callback quits it
//   PluginFramework::endProcess(rc);  // after terminate: waits for in-flight work, flushes, _exit
//
// Threads: setters and run() on the start-up thread; request operations from any thread; handlers,
// answer callbacks and the callbacks of the service's uninstall and stop requests run on the
// framework's handling threads (five for requests, five for answers). A callback that throws is
// logged and never ends its thread; an empty callback is a no-op.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "messaging/ResponseSender.h"

class NamedMutex;

namespace tessaband::plugin {

namespace internal {
class PluginFrameworkImpl;
}

using PlainCallback = std::function<void()>;
using UpdateCallback = std::function<void(const std::wstring& oldVersion)>;
using StartCallback = std::function<void(const boost::program_options::variables_map& options)>;
using PluginRequestHandler = std::function<void(const Message& request, ResponseSender& responder)>;
using ErrorCallback = std::function<void(const MessageError& error)>;
using PluginListCallback = std::function<void(const std::map<std::wstring, std::wstring>& plugins)>;
using UserListCallback = std::function<void(const std::vector<std::wstring>& users)>;

class PluginFramework {
 public:
  // From parsed options (parseProgramOptions). Construction errors of the implementation (6001,
  // 6002, 6003, 6005, queue errors) pass to the caller unchanged.
  explicit PluginFramework(const boost::program_options::variables_map& options);
  // From the program's command-line text (without the program name) and its own option
  // description: parses (6000 on failure), then constructs as above.
  PluginFramework(const std::string& commandLine,
                  const boost::program_options::options_description& ownOptions);
  // From main()'s arguments (argv[0] is the program and is skipped).
  PluginFramework(int argc, const char* const argv[],
                  const boost::program_options::options_description& ownOptions);
  // Adopts a ready implementation (used to inject settings, e.g. in tests).
  explicit PluginFramework(std::unique_ptr<internal::PluginFrameworkImpl> impl);

  // Destroys the implementation unless the terminate callback has detached it: stop callback and
  // stop notice when connected (<= 45 s), receiver stop, handling threads stop. When the facade is
  // destroyed on one of its own handling threads, that work moves to a thread of its own.
  virtual ~PluginFramework();
  PluginFramework(const PluginFramework&) = delete;
  PluginFramework& operator=(const PluginFramework&) = delete;

  virtual const std::wstring& getPluginName() const;
  virtual const std::wstring& getUserName() const;

  // Lifecycle callbacks; each replaces the one stored before and returns the framework.
  virtual PluginFramework& onInstall(PlainCallback callback);
  virtual PluginFramework& onUninstall(PlainCallback callback);
  virtual PluginFramework& onUpdate(UpdateCallback callback);
  virtual PluginFramework& onStart(StartCallback callback);
  virtual PluginFramework& onStop(PlainCallback callback);
  virtual PluginFramework& onResume(PlainCallback callback);
  // Mandatory before run(). Fires at the end of the service's stop request, after the stop
  // callback; it first detaches the implementation from this facade.
  virtual PluginFramework& onTerminate(PlainCallback callback);
  // method: Message::Method code (GET 0, POST 1, PUT 2, DELETE 3).
  virtual PluginFramework& registerRequestHandler(std::uint32_t method, const std::wstring& resource,
                                                  PluginRequestHandler handler);

  // Runs the launch callback, then (unless the launch mode is "start_limited_communication")
  // starts the receiver and announces the process to the service. False when the announcement
  // was refused or unanswered within 45 s. Throws 6004 without a terminate callback.
  virtual bool run();
  // After a run() that returned false: why the announcement failed, in a line for whoever ran the
  // program; empty otherwise (and for a framework without an implementation).
  std::string launchProblem() const;

  // A new request from the own end point to (plugin, user) with a new request id and "process_id".
  virtual Message createRequestMessage(const std::wstring& pluginName, const std::wstring& userName,
                                       std::uint32_t method, const std::wstring& resource);
  // As above with an empty target user and "process_owner" = the own user.
  virtual Message createRequestMessageForOwnUser(const std::wstring& pluginName, std::uint32_t method,
                                                 const std::wstring& resource);
  // Registers the request for its answers; set callbacks on the sender, then send().
  virtual RequestSender createRequestSender(const Message& request);

  // System requests; each returns once sent, and later exactly one callback runs.
  virtual void startProcess(const std::wstring& pluginName, const std::wstring& userName,
                            PlainCallback onCompleted, ErrorCallback onError);
  virtual void stopProcess(const std::wstring& pluginName, const std::wstring& userName,
                           PlainCallback onCompleted, ErrorCallback onError);
  virtual void reserveAutoRun(PlainCallback onCompleted, ErrorCallback onError);
  virtual void cancelAutoRun(PlainCallback onCompleted, ErrorCallback onError);

  // Every request of this program in flight now gets its final answer at once, the error 6006
  // "the request is no longer awaited" (after the answers that came before): for a program whose
  // window has ended, so that no thread of it waits on an answer that nothing needs. Requests sent
  // later are sent and answered as ever. The number of requests it ended.
  std::size_t endPendingRequests();

  // ---- options ----
  // Splits the command line by the Windows rules and parses the framework's options together with
  // the program's own. Bare words, unknown options, missing values and ambiguous names fail with
  // MessageError 6000 "Invalid program options." (logged before it is thrown).
  static boost::program_options::variables_map parseProgramOptions(
      const std::string& commandLine, const boost::program_options::options_description& ownOptions);
  // The same over main()'s arguments (argv[0] skipped; no splitting needed).
  static boost::program_options::variables_map parseProgramOptions(
      int argc, const char* const argv[], const boost::program_options::options_description& ownOptions);
  // The same over ready arguments (without the program name).
  static boost::program_options::variables_map parseProgramOptions(
      const std::vector<std::string>& arguments,
      const boost::program_options::options_description& ownOptions);
  // The framework's seven options followed by the program's own.
  static boost::program_options::options_description createProgramOptionsDescription(
      const boost::program_options::options_description& ownOptions);
  // The value of "launch" decoded from UTF-8; empty without "launch".
  static std::wstring getLaunchMode(const boost::program_options::variables_map& options);
  // True for the launch mode "start_limited_communication"; then, when caption or text is not
  // empty, shows them in a message box (right-to-left styles for an RTL interface language).
  static bool isLimitedCommunication(const boost::program_options::variables_map& options,
                                     const std::wstring& caption, const std::wstring& text);
  static void isLimitedCommunication(const boost::program_options::variables_map& options,
                                     const std::wstring& caption, const std::wstring& text, bool& limited);

  // The first steps of a plug-in program without options of its own: names the log after the
  // program, logs "WinMain is called, command line=...", parses the framework's options into
  // `options` and refuses the launch mode "start_limited_communication" ("Limited Communication
  // Error"). False when the program is to end with -1 (its line is logged).
  static bool beginPluginProgram(int argc, const char* const argv[], const wchar_t* programName,
                                 boost::program_options::variables_map& options);
  // The next steps of a plug-in program that runs once per machine: takes `singleInstance`
  // ("Duplicated Error" when another process holds it) and refuses a system drive with little free
  // space ("Few Free HDD Error"; `isSystemDriveFreeSpaceLow` in place of the drive's own test when
  // given). False when the program is to end with -1 (its line is logged).
  static bool claimPluginProgram(NamedMutex& singleInstance,
                                 const std::function<bool()>& isSystemDriveFreeSpaceLow);

  // Ends the process after the terminate callback: waits (bounded) until no handling thread of any
  // framework of this process is inside a handler or callback (the calling thread excepted), so
  // that answers in flight reach their queues, flushes the log and leaves with _exit (no static
  // destructors run while the framework's threads still run).
  [[noreturn]] static void endProcess(int exitCode);

  // The implementation, or null after the terminate callback (and always for the null framework).
  internal::PluginFrameworkImpl* impl() const;

 protected:
  // For NullPluginFrameworkForN: a facade without an implementation.
  struct NoImplementation {};
  explicit PluginFramework(NoImplementation);

  internal::PluginFrameworkImpl& requireImpl() const;

 private:
  friend class internal::PluginFrameworkImpl;
  void attach(std::unique_ptr<internal::PluginFrameworkImpl> impl);

  struct State;
  std::shared_ptr<State> m_state;
};

// The main program's framework: the nine switches and five further system requests. Its launch
// announcement carries "plugin_name" and "install_dir" when it was started with --install.
class PluginFrameworkForN : public PluginFramework {
 public:
  class Error : public std::exception {
   public:
    explicit Error(std::string text) : m_text(std::move(text)) {}
    const char* what() const noexcept override { return m_text.c_str(); }

   private:
    std::string m_text;
  };

  explicit PluginFrameworkForN(const boost::program_options::variables_map& options);
  explicit PluginFrameworkForN(const std::string& commandLine);
  PluginFrameworkForN(int argc, const char* const argv[]);
  explicit PluginFrameworkForN(std::unique_ptr<internal::PluginFrameworkImpl> impl);
  ~PluginFrameworkForN() override;

  virtual void notifyInstalled(const std::wstring& pluginName, const std::wstring& installDir,
                               PlainCallback onCompleted, ErrorCallback onError);
  virtual void notifyUninstalled(const std::wstring& pluginName, PlainCallback onCompleted,
                                 ErrorCallback onError);
  virtual void notifyUpdated(const std::wstring& pluginName, const std::wstring& oldVersion,
                             PlainCallback onCompleted, ErrorCallback onError);
  virtual void enumPlugins(PluginListCallback onCompleted, ErrorCallback onError);
  virtual void activePluginUsers(const std::wstring& pluginName, UserListCallback onCompleted,
                                 ErrorCallback onError);

  // How long the main program waits for the service's answer to one of these requests: 60 s
  // unless this instance is told otherwise.
  static constexpr std::chrono::milliseconds kDefaultSystemAnswerLimit = std::chrono::seconds(60);
  std::chrono::milliseconds systemAnswerLimit() const {
    return std::chrono::milliseconds(m_systemAnswerLimitMs.load());
  }
  void setSystemAnswerLimit(std::chrono::milliseconds limit) { m_systemAnswerLimitMs.store(limit.count()); }

  // The framework options followed by the nine switches (6000 on failure; the shared short letters
  // s, p and c are ambiguous and fail).
  static boost::program_options::variables_map parseProgramOptions(const std::string& commandLine);
  static boost::program_options::variables_map parseProgramOptions(int argc, const char* const argv[]);
  static boost::program_options::variables_map parseProgramOptions(const std::vector<std::string>& arguments);
  // The nine switches alone.
  static boost::program_options::options_description createProgramOptionsDescription();

 protected:
  explicit PluginFrameworkForN(NoImplementation);

 private:
  std::atomic<std::int64_t> m_systemAnswerLimitMs{kDefaultSystemAnswerLimit.count()};
};

// Stands in for the main program's framework when it cannot be built (an uninstall run without a
// service): no service, no queue, no thread. Requests report completion at once on the caller's
// thread; createRequestSender throws Error "NullPluginFrameworkForN::sendRequest() called.".
class NullPluginFrameworkForN : public PluginFrameworkForN {
 public:
  NullPluginFrameworkForN();
  ~NullPluginFrameworkForN() override;

  const std::wstring& getPluginName() const override;
  const std::wstring& getUserName() const override;
  PluginFramework& onInstall(PlainCallback callback) override;
  PluginFramework& onUninstall(PlainCallback callback) override;
  PluginFramework& onUpdate(UpdateCallback callback) override;
  PluginFramework& onStart(StartCallback callback) override;
  PluginFramework& onStop(PlainCallback callback) override;
  PluginFramework& onResume(PlainCallback callback) override;
  PluginFramework& onTerminate(PlainCallback callback) override;
  PluginFramework& registerRequestHandler(std::uint32_t method, const std::wstring& resource,
                                          PluginRequestHandler handler) override;
  bool run() override;
  Message createRequestMessage(const std::wstring& pluginName, const std::wstring& userName,
                               std::uint32_t method, const std::wstring& resource) override;
  Message createRequestMessageForOwnUser(const std::wstring& pluginName, std::uint32_t method,
                                         const std::wstring& resource) override;
  RequestSender createRequestSender(const Message& request) override;
  void startProcess(const std::wstring& pluginName, const std::wstring& userName, PlainCallback onCompleted,
                    ErrorCallback onError) override;
  void stopProcess(const std::wstring& pluginName, const std::wstring& userName, PlainCallback onCompleted,
                   ErrorCallback onError) override;
  void reserveAutoRun(PlainCallback onCompleted, ErrorCallback onError) override;
  void cancelAutoRun(PlainCallback onCompleted, ErrorCallback onError) override;
  void notifyInstalled(const std::wstring& pluginName, const std::wstring& installDir,
                       PlainCallback onCompleted, ErrorCallback onError) override;
  void notifyUninstalled(const std::wstring& pluginName, PlainCallback onCompleted,
                         ErrorCallback onError) override;
  void notifyUpdated(const std::wstring& pluginName, const std::wstring& oldVersion,
                     PlainCallback onCompleted, ErrorCallback onError) override;
  void enumPlugins(PluginListCallback onCompleted, ErrorCallback onError) override;
  void activePluginUsers(const std::wstring& pluginName, UserListCallback onCompleted,
                         ErrorCallback onError) override;

 private:
  void loadPluginName();
  void loadUserName();

  std::wstring m_plugin_name;
  std::wstring m_user_name;
};

}  // namespace tessaband::plugin
