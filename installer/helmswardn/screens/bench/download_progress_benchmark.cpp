// What one progress change of the installer download costs the GUI thread: the model notification
// of the download screen (the status read under the request's mutex, onProgress with its phase
// models, revalidateAll of the whole declared container) and the view update it asks for, over the
// main program's full declaration and a scripted request. The view update goes to a dialog
// controller double (the windows' refresh is the components' own benchmark).
//   screens_download_progress_benchmark [benchmark options]   (e.g. --benchmark_repetitions=10)
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "flowui/ControllerIF.h"
#include "flowui/UIEvent.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/screens/DownloadInstallerPanelController.h"
#include "installer/helmswardn/screens/ScreenDeclarations.h"
#include "programhelpers/Destination.h"
#include "testsupport/machine_root.h"
#include "wording/LangDB.h"

namespace {

namespace hw = tessaband::helmswardn;

// Counts what the controller asks for.
class CountingNotification : public tessaband::flowui::NotificationIF {
 public:
  void requestTransition(const std::wstring&, const std::wstring&, const std::wstring&) override {}
  void requestReturnToParent(const std::wstring&, const std::wstring&) override {}
  void requestClosePopup(const std::wstring&, const std::wstring&) override {}
  void requestClosePopupAndTransition(const std::wstring&, const std::wstring&,
                                      const std::wstring&) override {}
  void notifyTransitionComplete() override {}
  void requestViewUpdate(const std::wstring&) override { ++viewUpdates; }
  void notifyModelChange(const std::wstring&) override { ++modelChanges; }
  void notifyControllerChange(const std::wstring&) override {}
  void setTitle(const std::wstring&, const std::wstring&) override {}
  std::atomic<long> viewUpdates{0};
  std::atomic<long> modelChanges{0};
};

void BM_DownloadProgressNotification(benchmark::State& state) {
  tessaband::test::MachineRoot machine;
  tessaband::test::EngineDoubles doubles;
  auto model = doubles.createModel(new tessaband::test::FakeFramework());
  const auto root = hw::createDialogInfo(model, DESTINATION::Destination::create(), LangDB::create({}, {}));
  if (!root) {
    state.SkipWithError("no declaration");
    return;
  }
  auto controller =
      hw::DownloadInstallerPanelController::create(L"download_installer", root->getModels(), model, {});
  auto notification = std::make_shared<CountingNotification>();
  if (!controller || !controller->setNotification(notification)) {
    state.SkipWithError("no controller");
    return;
  }
  const auto show = std::make_shared<const tessaband::flowui::UIEvent>(L"download_installer",
                                                                       tessaband::flowui::UIEvent::POST_SHOW);
  controller->receiveUIEvent(show);
  auto request = doubles.updater->lastRequest();
  request->start();
  const auto notified = std::make_shared<const tessaband::flowui::UIEvent>(
      L"download_installer", tessaband::flowui::UIEvent::MODEL_NOTIFICATION);
  std::uint32_t percent = 21;
  for (auto _ : state) {
    state.PauseTiming();
    request->progress(percent, L"3.4", L"12.8");
    percent = percent == 99 ? 21 : percent + 1;
    state.ResumeTiming();
    controller->receiveUIEvent(notified);
  }
  state.counters["view_updates"] = static_cast<double>(notification->viewUpdates.load());
}
BENCHMARK(BM_DownloadProgressNotification)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
