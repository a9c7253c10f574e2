// One side of the grid comparison of scripts/bench-grid.sh: a grid of ROWS rows by 4 columns of
// texts that wrap, filled once, then UPDATES updates that each change every cell (two tables in
// turn) and UPDATES updates of an unchanged table, on a grid shown under an Xvfb server of its own.
//   flowui_grid_compare_bench component|plain ROWS UPDATES
// "component" drives GridComponent over a table model; "plain" is a wxGrid of the same features
// written directly: one shared attribute per row parity (the component's own wrapping renderer and
// the toolkit's wrapping editor, read-only, row colour), the cell font, column widths and labels;
// an update of another table writes every cell and sizes the rows to their wrapped texts, an update
// of the table it shows already does nothing else (the best a plain grid can do: it compares the
// table's texts with those it shows). Each update is painted before the next.
// Prints one line: "changed_ms=<per update> unchanged_ms=<per update> rss_kib=<resident growth of
// the first fill>".
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/panel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "flowui/GridComponent.h"
#include "flowui/UIFonts.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "wording/LangDB.h"

namespace {

using namespace tessaband::flowui;
using Clock = std::chrono::steady_clock;

const std::vector<std::wstring> kColumns = {L"program", L"state", L"version", L"description"};
const std::vector<int> kWidths = {120, 70, 120, 214};

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

std::vector<ModelTableModel::Row> rowsOf(int count, int variant) {
  std::vector<ModelTableModel::Row> rows;
  for (int r = 0; r < count; ++r) {
    ModelTableModel::Row row;
    for (int c = 0; c < 4; ++c) {
      std::wstring text = L"Program " + std::to_wstring(r) + L" / " + std::to_wstring(c);
      if (c == 0 || c == 3) text += L", a text of several words that wraps inside its cell";
      if (variant) text += L" (new)";
      row.push_back({text, nullptr});
    }
    rows.push_back(row);
  }
  return rows;
}

// The same features written on a wxGrid directly.
class PlainGrid {
 public:
  explicit PlainGrid(wxGrid* grid) : m_grid(grid) {
    grid->CreateGrid(0, 4);
    grid->HideRowLabels();
    grid->SetMargins(0, 0);
    grid->SetDefaultCellFont(createDefaultFont());
    grid->SetLabelFont(wxFont(wxFontInfo(8).Bold().FaceName("Tahoma")));
    grid->SetColLabelSize(36);
    wxGridCellRenderer* renderer = createWrappedCellRenderer();
    auto* editor = new wxGridCellAutoWrapStringEditor;
    for (int parity = 0; parity < 2; ++parity) {
      m_attr[parity] = new wxGridCellAttr;
      renderer->IncRef();
      m_attr[parity]->SetRenderer(renderer);
      editor->IncRef();
      m_attr[parity]->SetEditor(editor);
      m_attr[parity]->SetReadOnly(true);
      m_attr[parity]->SetBackgroundColour(parity ? wxColour(228, 228, 228) : *wxWHITE);
    }
    renderer->DecRef();
    editor->DecRef();
  }
  ~PlainGrid() {
    m_attr[0]->DecRef();
    m_attr[1]->DecRef();
  }

  void update(const std::vector<ModelTableModel::Row>& rows) {
    if (m_shown && sameTexts(rows, *m_shown)) return;
    m_shown = &rows;
    wxGridUpdateLocker batch(m_grid);
    const int count = static_cast<int>(rows.size());
    if (m_grid->GetNumberRows() < count) {
      const int from = m_grid->GetNumberRows();
      m_grid->AppendRows(count - from);
      for (int r = from; r < count; ++r) {
        m_attr[r % 2]->IncRef();
        m_grid->SetRowAttr(r, m_attr[r % 2]);
      }
    }
    for (int c = 0; c < 4; ++c) {
      m_grid->SetColLabelValue(c, wxString(kColumns[static_cast<std::size_t>(c)]));
      m_grid->SetColSize(c, kWidths[static_cast<std::size_t>(c)]);
    }
    for (int r = 0; r < count; ++r)
      for (int c = 0; c < 4; ++c)
        m_grid->SetCellValue(r, c,
                             wxString(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)].text));
    m_grid->AutoSizeRows(false);
  }

 private:
  wxGrid* m_grid;
  wxGridCellAttr* m_attr[2] = {nullptr, nullptr};
  // The table shown; the tables stand unchanged outside the grid for the whole run (as the
  // component's model does), so the plain grid need not copy what it compares with.
  const std::vector<ModelTableModel::Row>* m_shown = nullptr;

  static bool sameTexts(const std::vector<ModelTableModel::Row>& a,
                        const std::vector<ModelTableModel::Row>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
      if (a[r].size() != b[r].size()) return false;
      for (std::size_t c = 0; c < a[r].size(); ++c)
        if (a[r][c].text != b[r][c].text) return false;
    }
    return true;
  }
};

void abortOnAssert(const wxString& file, int line, const wxString& /*func*/, const wxString& cond,
                   const wxString& msg) {
  std::fprintf(stderr, "wx assert %s:%d %s %s\n", file.utf8_str().data(), line, cond.utf8_str().data(),
               msg.utf8_str().data());
  std::abort();
}

int run(bool component, int rowCount, int updates) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Grid comparison", wxPoint(0, 0), wxSize(640, 420));
  auto* panel = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(640, 420));
  auto* grid = new wxGrid(panel, wxID_ANY, wxPoint(14, 78), wxSize(562, 306), wxWANTS_CHARS, "programs");
  frame->Show();
  tessaband::test::gui::runFor(std::chrono::milliseconds(200));
  const std::vector<ModelTableModel::Row> tables[2] = {rowsOf(rowCount, 0), rowsOf(rowCount, 1)};

  // The data of both sides stands outside the grid before the grid is filled: the model's table for
  // the component, the two tables for the plain grid.
  std::shared_ptr<ModelTableModel> model;
  if (component)
    model =
        std::make_shared<ModelTableModel>(L"programs", ModelTableModel::Table{kColumns, tables[0]}, nullptr);
  std::shared_ptr<Component> gridComponent;
  std::unique_ptr<PlainGrid> plain;
  const long before = residentKib();
  if (component) {
    auto settings = std::make_shared<GridComponent::GridInfo_S_>();
    settings->size->columnWidths = kWidths;
    settings->size->columnLabelHeight = 36;
    settings->size->minimumRowCount = 16;
    settings->color->evenRowColor = std::make_shared<ComponentColor>(255, 255, 255);
    settings->color->oddRowColor = std::make_shared<ComponentColor>(228, 228, 228);
    gridComponent = GridComponent::create(L"programs", L"programs", LangDB::create({}, {}), model, settings);
    gridComponent->initialize(panel);
    gridComponent->update(panel);
  } else {
    plain = std::make_unique<PlainGrid>(grid);
    plain->update(tables[0]);
  }
  grid->Update();
  const long grown = residentKib() - before;

  const auto updateTo = [&](int variant) {
    if (component) {
      model->setRows(tables[variant]);
      gridComponent->update(panel);
    } else {
      plain->update(tables[variant]);
    }
    grid->Update();
  };
  const Clock::time_point changedStart = Clock::now();
  for (int i = 0; i < updates; ++i) updateTo((i + 1) % 2);
  const double changedMs =
      std::chrono::duration<double, std::milli>(Clock::now() - changedStart).count() / updates;
  const Clock::time_point unchangedStart = Clock::now();
  for (int i = 0; i < updates; ++i) updateTo(updates % 2);
  const double unchangedMs =
      std::chrono::duration<double, std::milli>(Clock::now() - unchangedStart).count() / updates;
  std::printf("changed_ms=%.3f unchanged_ms=%.3f rss_kib=%ld\n", changedMs, unchangedMs, grown);
  frame->Destroy();
  tessaband::test::gui::runFor(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s component|plain ROWS UPDATES\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int rows = std::atoi(argv[2]);
  const int updates = std::atoi(argv[3]);
  if ((mode != "component" && mode != "plain") || rows < 1 || updates < 1) {
    std::fprintf(stderr, "usage: %s component|plain ROWS UPDATES\n", argv[0]);
    return 2;
  }
  tessaband::test::XvfbServer server;
  if (!server.running()) return 1;
  server.applyEnvironment();
  wxSetAssertHandler(abortOnAssert);
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) return 1;
  const int code = run(mode == "component", rows, updates);
  wxTheApp->OnExit();
  wxEntryCleanup();
  return code;
}
