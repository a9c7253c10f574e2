// Stands in for the main program in the model's multi-process tests: it runs as root from the
// main program's folder of a test install tree, on the real framework, builds the program manager
// for the option type on its command line and runs one operation.
//   model_driver OP OUT [framework options and switches, e.g. --install]
// OP: install, update (install when an update is required), uninstall, stop, lists (writes the
// updated and available rows). OUT receives "result=1" or "result=0" and, for lists, one line a
// row: "updated|available name version date description new_version state".
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/ModuleUtl.h"
#include "installer/helmswardn/model/ProgramManagerFactory.h"
#include "installer/helmswardn/model/Repository.h"
#include "messaging/MessageError.h"
#include "pluginframework/PluginFramework.h"

using namespace tessaband;

namespace {

void writeRows(std::ofstream& out, const char* list, const helmswardn::ProgramInfoList& rows) {
  for (const auto& r : rows) {
    out << list << "|" << StringUtl::toUtf8(r->getNameKey()) << "|" << StringUtl::toUtf8(r->getVersion())
        << "|" << StringUtl::toUtf8(r->getUpdateDate()) << "|" << StringUtl::toUtf8(r->getDescriptionKey())
        << "|" << StringUtl::toUtf8(r->getNewVersion()) << "|" << r->update_state << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  logging::setProgramName(L"model_driver");
  if (argc < 3) return 2;
  const std::string op = argv[1];
  std::ofstream out(argv[2], std::ios::trunc);
  const std::vector<std::string> arguments(argv + 3, argv + argc);

  std::unique_ptr<plugin::PluginFrameworkForN> framework;
  boost::program_options::variables_map options;
  try {
    options = plugin::PluginFrameworkForN::parseProgramOptions(arguments);
    framework = std::make_unique<plugin::PluginFrameworkForN>(options);
  } catch (const plugin::MessageError& e) {
    out << "framework-failed " << e.getCode() << "\n";
    return 3;
  }
  framework->onTerminate([] {});
  if (!framework->run()) {
    out << "announcement-failed\n";
    return 4;
  }

  std::shared_ptr<helmswardn::Repository> repository =
      helmswardn::Repository::create(framework->getPluginName());
  const std::wstring packageRoot = ModuleUtl::getExecutableDirectory() + L"/";
  std::unique_ptr<helmswardn::ProgramManager> manager =
      helmswardn::ProgramManagerFactory::create(framework.get(), packageRoot, repository, options);
  if (!manager) {
    out << "no-manager\n";
    return 5;
  }

  bool result = false;
  if (op == "install") {
    result = manager->install();
  } else if (op == "update") {
    result = !manager->isUpdateRequired() || manager->install();
    out << "update_required=" << (manager->isUpdateRequired() ? 1 : 0) << "\n";
  } else if (op == "uninstall") {
    result = manager->uninstall();
  } else if (op == "stop") {
    result = manager->stop();
  } else if (op == "lists") {
    writeRows(out, "updated", manager->getUpdatedProgramList());
    writeRows(out, "available", manager->getAvailableProgramList());
    result = true;
  }
  out << "result=" << (result ? 1 : 0) << "\n";
  out.close();
  manager.reset();
  framework.reset();
  return 0;
}
