// One side of the refresh comparison of scripts/bench-first-screen.sh: what one progress answer of
// the installer download costs the GUI thread, on a dialog shown under an Xvfb server of its own.
//   screens_download_refresh_bench screen|plain ANSWERS
// "screen" is the main program's download dialog, built by the flow builder from the program's
// declarations (with the shipped wording and layouts beside this program) over a ModelAPI of the
// engine doubles; each answer is a progress of the scripted download request, delivered as the
// program delivers it (model notification, the controller's handling, the panel's refresh, through
// the flow's event queue). "plain" is a dialog of bare wx controls: a gauge and three texts, each
// answer sets the gauge's value and the three texts. After each answer the event loop runs 10 ms,
// so that the dialog is laid out and painted. Prints one line: "refresh_us=<CPU time of the GUI
// thread per answer>", the waits' idle turns included on both sides.
#include <time.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/UIFonts.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/screens/ScreenDeclarations.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"
#include "wording/LangDB.h"
#include "wording/LangDBManager.h"

namespace {

namespace hw = tessaband::helmswardn;
using tessaband::test::gui::runFor;

const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

constexpr int kWarmUp = 10;
constexpr auto kTurn = std::chrono::milliseconds(10);

double threadMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

std::uint32_t percentOf(int answer) { return 21 + static_cast<std::uint32_t>(answer % 79); }

// The CPU time per answer, past the warm-up, less that of as many turns without an answer.
template <typename Answer>
double measure(int answers, Answer answer) {
  for (int i = 0; i < kWarmUp; ++i) {
    answer(i);
    runFor(kTurn);
  }
  const double start = threadMicros();
  for (int i = 0; i < answers; ++i) {
    answer(kWarmUp + i);
    runFor(kTurn);
  }
  const double busy = threadMicros() - start;
  const double idleStart = threadMicros();
  for (int i = 0; i < answers; ++i) runFor(kTurn);
  const double idle = threadMicros() - idleStart;
  return (busy - idle) / answers;
}

// The value of the first gauge in the window, -1 without one.
int gaugeValue(wxWindow* window) {
  if (auto* gauge = dynamic_cast<wxGauge*>(window)) return gauge->GetValue();
  for (wxWindow* child : window->GetChildren())
    if (const int value = gaugeValue(child); value >= 0) return value;
  return -1;
}

int runScreen(int answers) {
  tessaband::test::EngineDoubles doubles;
  auto model = doubles.createModel(new tessaband::test::FakeFramework());
  const auto destination = DESTINATION::Destination::create();
  const auto wording = LangDBManager::createLangDBManager(destination);
  if (!model || !wording) return 1;
  const auto appInfo = hw::createGUIAppInfo(model, destination, wording->getLangDB());
  std::unique_ptr<tessaband::flowui::FlowBuilder> builder(
      appInfo ? tessaband::flowui::FlowBuilder::createFlowBuilder(appInfo) : nullptr);
  const auto container = builder ? builder->buildDialogControllerContainer() : nullptr;
  if (!container) return 1;
  const auto& views = builder->getDialogViewsByPanel();
  const auto found = views.find(L"download_installer");
  if (found == views.end() || !found->second->createWindow(nullptr) || !found->second->getWindow()) return 1;
  const std::shared_ptr<tessaband::flowui::DialogView> view = found->second;
  view->getWindow()->Show();
  for (const auto& frame : view->getFrameViews()) frame->show(L"", view->getNativeHandle());
  runFor(std::chrono::milliseconds(300));
  const auto request = doubles.updater->lastRequest();
  if (!request || !request->start()) return 1;
  const double micros = measure(answers, [&](int i) { request->progress(percentOf(i), L"3.4", L"12.8"); });
  runFor(std::chrono::milliseconds(1500));  // the bar's advance to the last answer ends
  const int last = static_cast<int>(percentOf(kWarmUp + answers - 1));
  if (gaugeValue(view->getWindow()) != last) {
    std::fprintf(stderr, "the screen's bar shows %d, not %d\n", gaugeValue(view->getWindow()), last);
    return 1;
  }
  std::printf("refresh_us=%.1f\n", micros);
  view->destroyWindow();
  runFor(std::chrono::milliseconds(50));
  return 0;
}

int runPlain(int answers) {
  auto* dialog = new wxDialog(nullptr, wxID_ANY, "Downloading", wxDefaultPosition, wxSize(460, 200));
  const wxFont font = tessaband::flowui::createDefaultFont();
  const auto text = [&](int y) {
    auto* t = new wxStaticText(dialog, wxID_ANY, "", wxPoint(14, y), wxSize(420, -1));
    t->SetFont(font);
    return t;
  };
  wxStaticText* message = text(14);
  wxStaticText* submessage = text(40);
  auto* gauge = new wxGauge(dialog, wxID_ANY, 100, wxPoint(14, 66), wxSize(420, 18));
  wxStaticText* percent = text(92);
  dialog->Show();
  runFor(std::chrono::milliseconds(300));
  // The screen's texts, from the same wording.
  const auto wording = LangDBManager::createLangDBManager(DESTINATION::Destination::create());
  if (!wording) return 1;
  const LangDB& texts = *wording->getLangDB();
  const wxString getfile(texts.lookup(L"download_installer_progress_message_getfile", {}));
  const wxString sizes(texts.lookup(L"download_installer_progress_submessage",
                                    {{L"$downloadedfilesize", L"3.4"}, {L"$filesize", L"12.8"}}));
  const double micros = measure(answers, [&](int i) {
    const std::uint32_t p = percentOf(i);
    gauge->SetValue(static_cast<int>(p));
    message->SetLabel(getfile);
    submessage->SetLabel(sizes);
    percent->SetLabel(
        wxString(texts.lookup(L"download_installer_progress_percent", {{L"$progress", std::to_wstring(p)}})));
  });
  std::printf("refresh_us=%.1f\n", micros);
  dialog->Destroy();
  runFor(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string side = argc == 3 ? argv[1] : "";
  const int answers = argc == 3 ? std::atoi(argv[2]) : 0;
  if ((side != "screen" && side != "plain") || answers < 1) {
    std::fprintf(stderr, "usage: %s screen|plain ANSWERS\n", argv[0]);
    return 2;
  }
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  if (!server.running()) return 1;
  server.applyEnvironment();
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) return 1;
  const int code = side == "screen" ? runScreen(answers) : runPlain(answers);
  wxTheApp->OnExit();
  wxEntryCleanup();
  return code;
}
