// The stand-in of the download module (tests and demo only; see README.md): options, framework
// callbacks, then the event loop until the service's terminate request. Started by the service for
// its install, update or uninstall step, it announces itself and waits for the service's stop,
// serving nothing and touching no data folder of its role.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "platform/event_loop.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "standins/mtessaxb/standin.h"

using tessaband::plugin::PluginFramework;

namespace {

bool isLifeCycleRun(const boost::program_options::variables_map& options) {
  namespace mode = tessaband::plugin::launch_mode;
  const std::wstring launch = PluginFramework::getLaunchMode(options);
  return launch == mode::install || launch == mode::update || launch == mode::uninstall;
}

// The service's install, update or uninstall step: the framework alone, until the service's stop
// ends the process.
int runLifeCycle(const boost::program_options::variables_map& options) {
  try {
    tessaband::platform::EventLoop idle;
    PluginFramework framework(options);
    framework.onTerminate([] { PluginFramework::endProcess(0); });
    if (!framework.run()) {
      TB_LOG_ERROR(L"framework.run() is Failed");
      return -1;
    }
    return idle.run();  // nothing quits it: the stop ends the process
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception occured: " << tessaband::logging::widen(e.what()));
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace sorvo = tessaband::sorvo;
  tessaband::CommonDirectory::setProgramRunsAsItsUsers(sorvo::kRunsAsItsUsers);
  tessaband::logging::setProgramName(sorvo::kModuleName);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  boost::program_options::variables_map options;
  try {
    options = PluginFramework::parseProgramOptions(arguments, boost::program_options::options_description());
  } catch (...) {
    return -1;  // the parser has logged its error
  }
  if (PluginFramework::isLimitedCommunication(options, L"", L"")) {
    TB_LOG_ERROR(L"Limited Communication Error");
    return -1;
  }
  if (isLifeCycleRun(options)) return runLifeCycle(options);
  int exitCode = -1;
  try {
    tessaband::platform::EventLoop loop;
    PluginFramework framework(options);
    // Under another module's name the stand-in keeps that module's folders as root's.
    tessaband::CommonDirectory::setProgramRunsAsItsUsers(framework.getPluginName() == sorvo::kModuleName &&
                                                         sorvo::kRunsAsItsUsers);
    tessaband::logging::setProgramName(framework.getPluginName());
    auto standIn = std::make_unique<tessaband::standin::StandIn>(framework);
    standIn->registerHandlers();
    tessaband::standin::StandIn* served = standIn.get();
    framework.onStart([](const boost::program_options::variables_map&) { TB_LOG_INFO(L"onStart is called"); })
        .onStop([] { TB_LOG_INFO(L"onStop is called"); })
        .onTerminate([served] {
          TB_LOG_INFO(L"onTerminate is called");
          served->shutdown();
          PluginFramework::endProcess(0);
        });
    if (framework.run()) {
      standIn->startKeptRegistration();
      exitCode = loop.run();
    } else {
      TB_LOG_ERROR(L"framework.run() is Failed");
    }
    standIn->shutdown();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception occured: " << tessaband::logging::widen(e.what()));
  }
  return exitCode;
}
