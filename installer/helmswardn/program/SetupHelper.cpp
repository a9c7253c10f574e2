/*
 * Runs the graphical part of the program to its end and reduces every outcome to one bool. Missing
 * objects are refused first, then the application object goes to the toolkit, whose entry blocks
 * until the screens are done.
 */
#include "installer/helmswardn/program/SetupHelper.h"

#include <wx/app.h>
#include <wx/init.h>

#include <exception>
#include <utility>

#include "common/Logging.h"
#include "flowui/UIFonts.h"
#include "installer/helmswardn/program/GUIApp.h"

namespace tessaband::helmswardn {

bool SetupHelper::runGui(std::unique_ptr<GUIApp>& app, std::shared_ptr<ModelAPI> model, int argc,
                         char** argv) {
  TB_TRACE_IN();
  if (!model) {
    TB_LOG_ERROR(L"no model");
    return false;
  }
  if (!app) {
    TB_LOG_ERROR(L"no application object");
    return false;
  }
  bool result = false;
  try {
    // Must come before the release below, which leaves the slot null.
    app->m_model = std::move(model);
    // From here the toolkit owns the object and destroys it at its clean-up.
    wxApp::SetInstance(app.release());
    flowui::bindScreenFace();
    char* noArguments[] = {nullptr};
    // The toolkit gets a valid, null-terminated list even without usable arguments: argc -1
    // becomes 0 with an empty list.
    if (argv == nullptr || argc < 0) {
      argc = 0;
      argv = noArguments;
    }
    const int exitCode = wxEntry(argc, argv);
    TB_LOG_INFO(L"exit code=" << exitCode);
    result = exitCode == 0;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
    result = false;
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    result = false;
  }
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

}  // namespace tessaband::helmswardn
