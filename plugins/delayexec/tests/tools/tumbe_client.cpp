// A client plug-in of the delayed-execution plug-in for the end-to-end tests. It announces itself
// to the service, sends the requests of one scenario to "mtessdly" and writes one line per answer
// into the file named by --out: "<label> <code> <details>" (code 0: Complete; "timeout" when no
// answer came). The file is written beside its name and renamed into place when the run is over.
// Started by the service for its install, update or uninstall step (no --out), it announces itself
// and waits for the service's stop.
//
//   tumbe_client --out FILE --scenario codes|self|escalation --probe PROGRAM --outside PROGRAM
//                --report FILE [--midway PID --platformctl PROGRAM]
//
// codes: the error answers for bad registrations, executions and unregistrations, then a launch of
//        --probe (arguments: --report and three more words) waiting for a `sleep 3` of this user;
//        the line "sleep <pid>" names it.
// self:  a launch of --probe waiting for this very process, executed just before it exits.
// escalation: a launch awaiting --midway (this user's own set-user-id program mid-way), one of
//        --platformctl, then registrations waiting for this process until one is refused.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <boost/program_options.hpp>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "platform/accounts.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "pluginframework/PluginFramework.h"

namespace po = boost::program_options;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::PluginFramework;

namespace {

struct Outcome {
  std::string code = "timeout";
  std::string details;
};

std::wstring w(const std::string& s) { return StringUtl::fromUtf8(s); }

class Client {
 public:
  explicit Client(PluginFramework& framework) : m_framework(framework) {}

  using Fill = std::function<void(Message&)>;

  Outcome send(const wchar_t* resource, const Fill& fill) {
    Message request = m_framework.createRequestMessage(
        L"mtessdly", w(tessaband::platform::accounts::localSystemName()), Message::METHOD_POST, resource);
    fill(request);
    struct Wait {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      bool accepted = false;
      Outcome outcome;
    };
    auto wait = std::make_shared<Wait>();
    auto sender = m_framework.createRequestSender(request);
    sender.onAccepted([wait](const Message&) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->accepted = true;
    });
    sender.onCompleted([wait](const Message&) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->outcome.code = wait->accepted ? "0" : "complete-before-accept";
      wait->finished = true;
      wait->done.notify_all();
    });
    sender.onError([wait](const Message&, const MessageError& e) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->outcome.code = wait->accepted ? std::to_string(e.getCode()) : "error-before-accept";
      wait->outcome.details = StringUtl::toUtf8(e.getDetails()) + " " + StringUtl::toUtf8(e.getDomain());
      wait->finished = true;
      wait->done.notify_all();
    });
    if (!sender.send()) return Outcome{"send-failed", ""};
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->done.wait_for(lock, std::chrono::seconds(60), [&] { return wait->finished; });
    return wait->outcome;
  }

  static Fill registration(std::optional<std::string> id, std::optional<std::string> path,
                           std::optional<std::string> arguments, std::optional<std::int64_t> pid) {
    return [=](Message& m) {
      if (id) m.setStringData(L"key_request_id", w(*id));
      if (path) m.setStringData(L"key_executable_file_path", w(*path));
      if (arguments) m.setStringData(L"key_arguments", w(*arguments));
      if (pid) m.setIntegerData(L"key_processid", *pid);
    };
  }
  static Fill idOnly(std::optional<std::string> id) {
    return [=](Message& m) {
      if (id) m.setStringData(L"key_request_id", w(*id));
    };
  }

 private:
  PluginFramework& m_framework;
};

const wchar_t* const kRegister = L"/resource_registration_of_launching_process_request/";
const wchar_t* const kExecute = L"/resource_executing_registered_request/";
const wchar_t* const kUnregister = L"/resource_unregistration_of_request/";

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"tumbeclient");
  po::options_description own("client");
  own.add_options()("out", po::value<std::string>())("scenario", po::value<std::string>())(
      "probe", po::value<std::string>())("outside", po::value<std::string>())(
      "report", po::value<std::string>())("midway", po::value<std::int64_t>())("platformctl",
                                                                               po::value<std::string>());
  std::ostringstream lines;
  std::string outPath;
  try {
    auto options = PluginFramework::parseProgramOptions(argc, argv, own);
    if (!options.count("out")) {
      // The service's step: the framework alone, until the stop ends the process. It logs under a
      // name of its own: root's run would make the client's data folder root's alone, and the
      // accounts that run the client could then write no log there.
      tessaband::logging::setProgramName(L"tumbeclient_step");
      tessaband::platform::EventLoop idle;
      PluginFramework framework(options);
      framework.onTerminate([] { PluginFramework::endProcess(0); });
      if (!framework.run()) return 1;
      return idle.run();
    }
    outPath = options["out"].as<std::string>();
    const std::string scenario = options["scenario"].as<std::string>();
    const std::string probe = options["probe"].as<std::string>();
    const std::string report = options["report"].as<std::string>();
    const std::string outside = options.count("outside") ? options["outside"].as<std::string>() : probe;

    PluginFramework framework(options);
    framework.onTerminate([] { PluginFramework::endProcess(0); });
    if (!framework.run()) {
      lines << "run failed\n";
    } else {
      Client client(framework);
      auto put = [&lines](const std::string& label, const Outcome& o) {
        lines << label << " " << o.code << " " << o.details << "\n";
      };
      const std::int64_t self = ::getpid();
      if (scenario == "codes") {
        put("exec-unknown", client.send(kExecute, Client::idOnly("never-registered")));
        put("no-processid", client.send(kRegister, Client::registration("a", probe, "", std::nullopt)));
        put("no-id", client.send(kRegister, Client::registration(std::nullopt, probe, "", self)));
        put("no-arguments", client.send(kRegister, Client::registration("a", probe, std::nullopt, self)));
        put("empty-id", client.send(kRegister, Client::registration("", probe, "", self)));
        put("empty-path", client.send(kRegister, Client::registration("a", "", "", self)));
        put("zero-pid", client.send(kRegister, Client::registration("a", probe, "", 0)));
        put("outside", client.send(kRegister, Client::registration("a", outside, "", self)));
        put("ended-pid", client.send(kRegister, Client::registration("a", probe, "", 999999999)));
        put("exec-no-id", client.send(kExecute, Client::idOnly(std::nullopt)));
        put("exec-empty", client.send(kExecute, Client::idOnly("")));
        put("unreg-unknown", client.send(kUnregister, Client::idOnly("never-registered")));
        put("reg-drop", client.send(kRegister, Client::registration("drop", probe, "", self)));
        put("reg-drop-again", client.send(kRegister, Client::registration("drop", probe, "", self)));
        put("unreg-drop", client.send(kUnregister, Client::idOnly("drop")));
        put("exec-dropped", client.send(kExecute, Client::idOnly("drop")));

        std::error_code ec;
        auto sleeper = tessaband::platform::startProcess("/bin/sleep", {"/bin/sleep", "3"}, {}, ec);
        if (!sleeper) {
          lines << "sleep failed " << ec.message() << "\n";
        } else {
          lines << "sleep " << *sleeper << "\n";
          const std::string arguments = report + " alpha \"b c\" \"\"";
          put("reg-launch",
              client.send(kRegister, Client::registration("launch", probe, arguments, *sleeper)));
          put("exec-launch", client.send(kExecute, Client::idOnly("launch")));
          put("exec-launch-again", client.send(kExecute, Client::idOnly("launch")));
          put("unreg-launch", client.send(kUnregister, Client::idOnly("launch")));
        }
      } else if (scenario == "escalation") {
        const std::int64_t midway = options.count("midway") ? options["midway"].as<std::int64_t>() : 0;
        const std::string platformctl =
            options.count("platformctl") ? options["platformctl"].as<std::string>() : "";
        put("midway", client.send(kRegister, Client::registration("midway", probe, report, midway)));
        put("platformctl", client.send(kRegister, Client::registration("platformctl", platformctl,
                                                                       "service create x /bin/sh", self)));
        for (int i = 0; i <= 64; ++i) {
          const std::string id = "cap-" + std::to_string(i);
          put(id, client.send(kRegister, Client::registration(id, probe, report, self)));
        }
        put("unreg-cap-0", client.send(kUnregister, Client::idOnly("cap-0")));
        put("cap-again", client.send(kRegister, Client::registration("cap-again", probe, report, self)));
      } else if (scenario == "self") {
        put("reg-self", client.send(kRegister, Client::registration("self", probe, report, self)));
        put("exec-self", client.send(kExecute, Client::idOnly("self")));
      }
    }
  } catch (const std::exception& e) {
    lines << "exception " << e.what() << "\n";
  }
  if (outPath.empty()) {
    std::cerr << lines.str();
    return 2;
  }
  {
    std::ofstream out(outPath + ".part", std::ios::binary | std::ios::trunc);
    out << lines.str();
  }
  std::rename((outPath + ".part").c_str(), outPath.c_str());
  // The framework is gone (stop notice sent); leave without running static destructors.
  std::fflush(nullptr);
  ::_exit(0);
}
