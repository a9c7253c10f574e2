// The stand-in of the download module (tests and demo only; see README.md): options, framework
// callbacks, then the event loop until the service's terminate request.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "common/Logging.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "platform/event_loop.h"
#include "pluginframework/PluginFramework.h"
#include "standins/mtessaxb/standin.h"

using tessaband::plugin::PluginFramework;

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(tessaband::sorvo::kModuleName);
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
  int exitCode = -1;
  try {
    tessaband::platform::EventLoop loop;
    PluginFramework framework(options);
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
