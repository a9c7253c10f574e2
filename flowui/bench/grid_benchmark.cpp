// What one view update of a grid costs: GridComponent::update of 16 rows by 4 columns of texts that
// wrap, on a grid shown under an Xvfb server of the benchmark's own. Every event of a panel refreshes
// it, so a page with a grid rebuilds it at each key typed.
//   flowui_grid_benchmark [benchmark options]   (e.g. --benchmark_repetitions=10)
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/panel.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "flowui/GridComponent.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "wording/LangDB.h"

namespace {

using namespace tessaband::flowui;

std::shared_ptr<ModelTableModel> table() {
  ModelTableModel::Table t;
  t.columns = {L"program", L"state", L"version", L"description"};
  for (int r = 0; r < 16; ++r) {
    ModelTableModel::Row row;
    for (int c = 0; c < 4; ++c) {
      row.push_back({L"Row " + std::to_wstring(r) + L", a text of several words that wraps inside its cell " +
                         std::to_wstring(c),
                     nullptr});
    }
    t.rows.push_back(row);
  }
  return std::make_shared<ModelTableModel>(L"programs", t, nullptr);
}

void BM_GridUpdate(benchmark::State& state) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Grid benchmark", wxPoint(0, 0), wxSize(700, 500));
  auto* panel = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(700, 500));
  new wxGrid(panel, wxID_ANY, wxPoint(10, 10), wxSize(660, 460), wxWANTS_CHARS, "programs");
  auto settings = std::make_shared<GridComponent::GridInfo_S_>();
  settings->size->columnWidths = {200, 120, 100, 220};
  settings->size->columnLabelHeight = 24;
  settings->size->minimumRowCount = 16;
  settings->color->evenRowColor = std::make_shared<ComponentColor>(255, 255, 255);
  settings->color->oddRowColor = std::make_shared<ComponentColor>(226, 236, 250);
  auto component = GridComponent::create(L"programs", L"programs", LangDB::create({}, {}), table(), settings);
  component->initialize(panel);
  frame->Show();
  tessaband::test::gui::runFor(std::chrono::milliseconds(200));
  for (auto _ : state) component->update(panel);
  frame->Destroy();
  tessaband::test::gui::runFor(std::chrono::milliseconds(50));
}
BENCHMARK(BM_GridUpdate)->Unit(benchmark::kMillisecond);

// An assert of the toolkit ends the run: no message box waits for a user.
void abortOnAssert(const wxString& file, int line, const wxString& /*func*/, const wxString& cond,
                   const wxString& msg) {
  std::fprintf(stderr, "wx assert %s:%d %s %s\n", file.utf8_str().data(), line, cond.utf8_str().data(),
               msg.utf8_str().data());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  tessaband::test::XvfbServer server;
  if (!server.running()) return 1;
  server.applyEnvironment();
  benchmark::Initialize(&argc, argv);
  wxSetAssertHandler(abortOnAssert);
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return 0;
}
