#pragma once
// A machine for the service's multi-process tests: a fresh machine root, an install tree (the
// service in opt/service/ from the staged install tree, every test plug-in in opt/<name>/ with its
// plugin.json), the service run under the emulated service control manager, and a "driver": this
// process itself, announced to the service as the plug-in "tbdriver", through which a test sends
// requests and reads their answers. The service and root plug-ins log into files of the machine,
// and a gtest test that failed gets the service's log printed when its harness ends.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "messaging/MessageConstants.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/RequestSender.h"
#include "messaging/ResponseSender.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/system.h"
#include "platform/testing/child_process.h"
#include "service/shared/service_defs.h"
#include "testsupport/final_answers.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/staged_tree.h"

namespace svc_test {

namespace fs = std::filesystem;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;

// The installed service's name, and its program's name (also its folder of opt/ and of the shared
// data folder).
inline const std::string kServiceName = StringUtl::toUtf8(tessaband::helmswardk::kInstalledServiceName);
inline const std::string kServiceProgram = StringUtl::toUtf8(tessaband::helmswardk::kServiceProgramName);

// The service as the target of a request.
inline MessageActor serviceActor() { return MessageActor(tessaband::helmswardk::kServiceProgramName, L""); }

struct Answer {
  bool done = false;
  bool ok = false;  // Complete
  std::shared_ptr<Message> message;
  std::optional<MessageError> error;
  int accepts = 0;
};

using tessaband::test::eventually;

class Harness {
 public:
  Harness() {
    tessaband::platform::testing::becomeChildSubreaper();
    for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) ::unsetenv(v);
    m_opt = m_root.path() / "opt";
    fs::create_directories(m_opt / "service");
    fs::permissions(m_opt, static_cast<fs::perms>(0755));
    fs::permissions((m_opt / "service"), static_cast<fs::perms>(0755));
    link(tessaband::test::stagedEntry(tessaband::test::stagedProductTree(),
                                      fs::path("service") / kServiceProgram),
         m_opt / "service" / kServiceProgram);
    // Log files of the service (and root plug-ins) in the shared data folder.
    m_data = StringUtl::toUtf8(tessaband::CommonDirectory::rootPath());
    fs::create_directories(m_data);
    writeFile(m_data / "logsetting.json", "{\"output_type\": \"file\"}");
    m_log = m_root.path() / "plugins.log";
    std::ofstream(m_log).close();
    fs::permissions(m_log, static_cast<fs::perms>(0666));
  }

  ~Harness() {
    // The driver ends first, as a plug-in does: the service forgets it, and its stop then waits
    // for no process that will not end.
    disconnectDriver();
    tessaband::platform::scm::ServiceStatusProcess st;
    if (tessaband::platform::scm::queryServiceStatus(kServiceName, st) && st.processId > 0) {
      tessaband::platform::scm::controlService(kServiceName, tessaband::platform::scm::kControlStop, nullptr,
                                               60000);
      tessaband::platform::scm::waitForState(kServiceName, tessaband::platform::scm::State::Stopped, 10000);
      endOwnProcess(st.processId);
    }
    for (pid_t pid : pluginPids()) endOwnProcess(pid);
    reap();
#if defined(GOOGLETEST_INCLUDE_GTEST_GTEST_H_) || defined(GTEST_INCLUDE_GTEST_GTEST_H_)
    if (::testing::Test::HasFailure())
      std::cerr << "---- the service's log ----\n"
                << serviceLog() << "---- the other programs' logs, their last lines ----\n"
                << otherLogTails() << "---- end ----\n";
#endif
  }

  const fs::path& root() const { return m_root.path(); }
  const fs::path& opt() const { return m_opt; }
  const fs::path& logPath() const { return m_log; }

  // The shared data folder of the machine (logsetting.json, the programs' data folders).
  const fs::path& dataFolder() const { return m_data; }

  // A copy of a build product at opt/<relative>, mode 0755, its folders made on the way.
  void stageFile(const fs::path& from, const fs::path& relative) {
    fs::path to = m_opt / relative;
    fs::create_directories(to.parent_path());
    for (fs::path d = to.parent_path(); d != m_opt && d.has_relative_path(); d = d.parent_path())
      fs::permissions(d, static_cast<fs::perms>(0755));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, static_cast<fs::perms>(0755));
  }

  static void link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_hard_link(from, to);
  }

  // opt/<name>/<name> (the test plug-in) and its plugin.json with the given program options.
  void stagePlugin(const std::string& name, const std::string& options = "",
                   const std::string& version = "1.0.0") {
    fs::path dir = m_opt / name;
    fs::create_directories(dir);
    fs::permissions(dir, static_cast<fs::perms>(0755));
    link(std::string(TB_BINARY_DIR) + "/service/tools/test_plugin", dir / name);
    std::string opts = "--log " + m_log.string() + (options.empty() ? "" : " " + options);
    writeFile(dir / "plugin.json", "{\"plugin_name\": \"" + name + "\", \"version\": \"" + version +
                                       "\", \"program_options\": \"" + opts + "\"}");
  }

  static void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    fs::permissions(path, static_cast<fs::perms>(0644));
  }

  tessaband::test::ProcessResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TB_BINARY_DIR) + "/platform/platformctl");
    return tessaband::test::runProcess(args);
  }

  bool createService() {
    return ctl({"service", "create", kServiceName, "--binpath",
                (m_opt / "service" / kServiceProgram).string()})
               .exitCode == 0;
  }
  bool startService(const std::vector<std::string>& args = {}) {
    std::vector<std::string> a{"service", "start", kServiceName};
    a.insert(a.end(), args.begin(), args.end());
    if (ctl(a).exitCode != 0) return false;
    return tessaband::platform::scm::waitForState(kServiceName, tessaband::platform::scm::State::Running,
                                                  20000);
  }
  std::string query() {
    std::string s = ctl({"service", "query", kServiceName}).output;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // Stops the service, the driver ending first (disconnectDriver): a test that starts the service
  // again connects the driver again.
  bool stopService() {
    disconnectDriver();
    auto r = ctl({"service", "stop", kServiceName});
    return r.exitCode == 0 && tessaband::platform::scm::waitForState(
                                  kServiceName, tessaband::platform::scm::State::Stopped, 60000);
  }
  pid_t servicePid() {
    tessaband::platform::scm::ServiceStatusProcess st;
    tessaband::platform::scm::queryServiceStatus(kServiceName, st);
    return st.processId;
  }

  // ---- the driver --------------------------------------------------------------------------------

  MessageActor driver() const { return MessageActor(L"tbdriver", m_driverUser); }

  // Announces this process as the plug-in tbdriver (installed from its own folder on the way).
  bool connectDriver() {
    disconnectDriver();
    stagePlugin("tbdriver");
    m_driverUser = ProcessUtl::getCurrentProcessUserName();
    m_toService = std::make_shared<tessaband::msg_queue::Sender>(queueName(serviceActor()));
    m_manager = std::make_shared<tessaband::plugin::internal::MessageManager>(m_toService);
    m_manager->registerRequestHandler(Message::METHOD_DELETE, tessaband::helmswardk::kResourceProcess,
                                      [](const Message& req, tessaband::plugin::ResponseSender& r) {
                                        Message a = req.createResponse();
                                        r.sendAccept(a);
                                        r.sendComplete(a);
                                      });
    m_receiver = std::make_unique<tessaband::msg_queue::Receiver>(queueName(driver()));
    auto manager = m_manager;
    auto finals = m_finals;
    m_receiver->start(
        [manager, finals](const std::vector<std::uint8_t>& bytes,
                          const tessaband::msg_queue::SenderCredentials&) {
          try {
            const Message message = Message::fromBytes(bytes);
            finals->received(message);
            manager->dispatch(message);
          } catch (...) {
          }
        },
        [](const tessaband::msg_queue::Error&) {});
    Answer a = call(serviceActor(), Message::METHOD_POST, tessaband::helmswardk::kResourceProcessLaunched,
                    [&](Message& m) {
                      m.setStringData(tessaband::helmswardk::kKeyPluginName, L"tbdriver");
                      m.setStringData(tessaband::helmswardk::kKeyInstallDir,
                                      StringUtl::fromUtf8((m_opt / "tbdriver").string()));
                      m.setStringData(tessaband::helmswardk::kKeyLaunchMode,
                                      tessaband::helmswardk::kModeStartFromOtherPlugin);
                    });
    return a.ok;
  }

  // Ends the driver as a plug-in ends: its stop notice (while the service runs), then its receiver.
  void disconnectDriver() {
    if (m_receiver && servicePid() > 0)
      call(serviceActor(), Message::METHOD_DELETE, tessaband::helmswardk::kResourceProcessLaunched, nullptr,
           10000);
    if (m_receiver) {
      m_receiver->stop();
      m_receiver.reset();
    }
  }

  // Sends a request from the driver ("process_id" = this process unless setup replaces it) and
  // waits for its final answer.
  Answer call(const MessageActor& to, Message::Method method, const std::wstring& resource,
              const std::function<void(Message&)>& setup = nullptr, int timeoutMs = 30000) {
    struct State {
      std::mutex m;
      std::condition_variable cv;
      Answer answer;
    };
    auto s = std::make_shared<State>();
    Message req = m_manager->createRequest(to, driver(), method, resource);
    req.setIntegerData(tessaband::helmswardk::kKeyProcessId,
                       static_cast<std::int64_t>(tessaband::platform::system::currentProcessId()));
    if (setup) setup(req);
    m_finals->sent(req.requestId());
    tessaband::plugin::RequestSender sender = m_manager->createRequestSender(req);
    sender.onAccepted([s](const Message&) {
      std::lock_guard<std::mutex> l(s->m);
      ++s->answer.accepts;
    });
    sender.onCompleted([s](const Message& a) {
      std::lock_guard<std::mutex> l(s->m);
      s->answer.message = std::make_shared<Message>(a);
      s->answer.ok = s->answer.done = true;
      s->cv.notify_all();
    });
    sender.onError([s](const Message& a, const MessageError& e) {
      std::lock_guard<std::mutex> l(s->m);
      s->answer.message = std::make_shared<Message>(a);
      s->answer.error = e;
      s->answer.done = true;
      s->cv.notify_all();
    });
    if (!sender.send()) {
      m_finals->withdraw(req.requestId());
      return Answer();
    }
    std::unique_lock<std::mutex> l(s->m);
    s->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return s->answer.done; });
    return s->answer;
  }

  // Per request the driver sent: how many final answers reached it.
  tessaband::test::FinalAnswers::Tally finalAnswers() const { return m_finals->tally(); }

  // The service's POST /system/plugin/ for opt/<name>/ (or the given folder), as Module::install
  // sends it.
  Answer install(const std::string& name) { return installFrom(name, m_opt / name); }
  Answer installFrom(const std::string& name, const fs::path& folder) {
    return call(
        serviceActor(), Message::METHOD_POST, tessaband::helmswardk::kResourcePlugin,
        [&](Message& m) {
          m.setStringData(tessaband::helmswardk::kKeyPluginName, StringUtl::fromUtf8(name));
          m.setStringData(tessaband::helmswardk::kKeyInstallDir, StringUtl::fromUtf8(folder.string()));
        },
        60000);
  }

  // ---- what the plug-ins wrote -------------------------------------------------------------------

  std::vector<std::string> pluginLog() const {
    std::ifstream in(m_log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Lines that start with the prefix.
  std::vector<std::string> logLines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : pluginLog())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // The last lines of every other log file of the machine (root plug-ins, test plug-ins).
  std::string otherLogTails(std::size_t lines = 60) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(m_data, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && it->path().extension() == ".log" &&
          it->path().parent_path().filename() != kServiceProgram)
        files.push_back(it->path());
    files.push_back(m_log);
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) {
      std::ifstream in(f);
      std::vector<std::string> all;
      for (std::string line; std::getline(in, line);) all.push_back(line);
      text += "== " + f.string() + "\n";
      for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += all[i] + "\n";
    }
    return text;
  }

  // What the service and the root plug-ins it started wrote to their standard output and error in
  // this run and the one before (the service manager gives each start a fresh "output" file and
  // keeps the one before as "output.old").
  std::string serviceOutput() const {
    std::string name = kServiceName;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string text;
    for (const char* file : {"output.old", "output"}) {
      std::ifstream in(m_root.path() / "scm" / name / file, std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // The text of the service's log files, oldest first.
  std::string serviceLog() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(m_data / kServiceProgram, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".log") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) {
      std::ifstream in(f);
      text += "== " + f.filename().string() + "\n";
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // Kills a process of this machine that is still running. The pids come from logs and status
  // records, and most of those processes ended long ago: their pids may belong to another test's
  // programs by now. So the process is pinned first, and its program must lie in this machine.
  void endOwnProcess(pid_t pid) const {
    if (pid <= 0) return;
    std::error_code ec;
    auto handle = tessaband::platform::ProcessHandle::open(pid, ec);
    if (!handle.valid()) return;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    const std::string mine = m_root.path().string() + "/";
    if (ec || exe.compare(0, mine.size(), mine) != 0) return;
    handle.signal(9);
  }

  // Pids of every "start" line.
  std::vector<pid_t> pluginPids() const {
    std::vector<pid_t> out;
    for (const auto& l : logLines("start ")) {
      auto sp = l.rfind(' ');
      out.push_back(static_cast<pid_t>(std::atoi(l.c_str() + sp + 1)));
    }
    return out;
  }

  // The name of an end point's receive queue.
  static std::wstring queueName(const MessageActor& actor) {
    return tessaband::plugin::constants::kQueueNamePrefix + actor.id();
  }

  static void reap() { tessaband::platform::testing::reapEndedChildren(); }

  // Children of this process that are zombies.
  static int zombieChildren() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == static_cast<long>(tessaband::platform::system::currentProcessId()) && state == "Z") ++n;
    }
    return n;
  }

 private:
  tessaband::test::MachineRoot m_root;
  fs::path m_opt, m_log, m_data;
  std::wstring m_driverUser;
  std::shared_ptr<tessaband::msg_queue::Sender> m_toService;
  std::shared_ptr<tessaband::plugin::internal::MessageManager> m_manager;
  std::unique_ptr<tessaband::msg_queue::Receiver> m_receiver;
  std::shared_ptr<tessaband::test::FinalAnswers> m_finals = std::make_shared<tessaband::test::FinalAnswers>();
};

}  // namespace svc_test
