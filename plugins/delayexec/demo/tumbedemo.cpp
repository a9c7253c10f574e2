// tumbedemo: a small client plug-in of mtessdly that shows the delayed execution on a running
// system. It registers one launch (a program, its arguments and the process to wait for), asks for
// its execution and reports both answers:
//
//   tumbedemo --execute PROGRAM [--arguments "ARGS"] --await PID
//
// Started by the service for its install, update or uninstall step (the option "launch"), it
// announces itself and waits for the service's stop.
//
// Exit code 0 when both requests completed, 1 when one was refused or unanswered (the code of a
// refusal is printed), 2 for a usage error or a framework that could not start.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/event_loop.h"
#include "platform/system.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "plugins/delayexec/client/TumbeAPI.h"

namespace po = boost::program_options;
using tessaband::plugin::PluginFramework;
using tessaband::tumbe::TumbeAPI;

namespace {
// The exit code once the answers are in (-1 before): a framework that ends before (the service is
// gone) ends the program as unanswered, never as a success.
std::atomic<int> g_answeredExitCode{-1};

bool isLifeCycleRun(const boost::program_options::variables_map& options) {
  namespace mode = tessaband::plugin::launch_mode;
  const std::wstring launch = PluginFramework::getLaunchMode(options);
  return launch == mode::install || launch == mode::update || launch == mode::uninstall;
}

// The service's install, update or uninstall step: the framework alone, until the service's stop
// ends the process.
int runLifeCycle(const boost::program_options::variables_map& options) {
  tessaband::platform::EventLoop idle;
  PluginFramework framework(options);
  framework.onTerminate([] { PluginFramework::endProcess(0); });
  if (!framework.run()) {
    std::cerr << "tumbedemo: the service did not answer the launch announcement\n";
    return 1;
  }
  return idle.run();  // nothing quits it: the stop ends the process
}
}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"tumbedemo");
  po::options_description own("tumbedemo");
  own.add_options()("execute", po::value<std::string>(), "program to start")(
      "arguments", po::value<std::string>()->default_value(""), "its arguments, one string")(
      "await", po::value<long long>(), "id of the process to wait for");
  int exitCode = 2;
  try {
    auto options = PluginFramework::parseProgramOptions(argc, argv, own);
    if (isLifeCycleRun(options)) {
      exitCode = runLifeCycle(options);
      std::fflush(nullptr);
      tessaband::platform::system::exitImmediately(exitCode);
    }
    if (!options.count("execute") || !options.count("await")) {
      std::cerr << "usage: tumbedemo --execute PROGRAM [--arguments \"ARGS\"] --await PID\n";
      std::fflush(nullptr);
      tessaband::platform::system::exitImmediately(2);
    }
    const std::wstring program = StringUtl::fromUtf8(options["execute"].as<std::string>());
    const std::wstring arguments = StringUtl::fromUtf8(options["arguments"].as<std::string>());
    const long long awaited = options["await"].as<long long>();

    PluginFramework framework(options);
    framework.onTerminate([] {
      if (int code = g_answeredExitCode.load(); code >= 0) PluginFramework::endProcess(code);
      std::cerr << "tumbedemo: the service ended before the requests were answered\n";
      std::fflush(nullptr);
      PluginFramework::endProcess(1);
    });
    if (!framework.run()) {
      std::cerr << "tumbedemo: the service did not answer the launch announcement\n";
    } else {
      const std::wstring id = UuidUtl::createUuidString();
      std::uint16_t code = 0;
      bool ok = TumbeAPI::sendRegistrationOfExecutingProcessRequest(
          &framework, id, program, arguments, static_cast<std::uint32_t>(awaited), code);
      std::cout << "registration: " << (ok ? std::string("complete") : "error " + std::to_string(code))
                << std::endl;
      if (ok) {
        ok = TumbeAPI::sendExecutingRegisteredRequest(&framework, id, code);
        std::cout << "execution: "
                  << (ok ? std::string("complete (queued)") : "error " + std::to_string(code)) << std::endl;
      }
      exitCode = ok ? 0 : 1;
      g_answeredExitCode = exitCode;
    }
  } catch (const std::exception& e) {
    std::cerr << "tumbedemo: " << e.what() << "\n";
    exitCode = 2;
  }
  std::fflush(nullptr);
  tessaband::platform::system::exitImmediately(exitCode);
}
