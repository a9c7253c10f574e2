// The grid component on a real grid between two fields: the rows, columns, labels, colours and
// attributes that an update gives it, and the keys and mouse actions it changes, with real input.
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/grid.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <functional>

#include "flowui/CustomControls.h"
#include "flowui/GridComponent.h"
#include "flowui/UIFonts.h"
#include "flowui/tests/component_fixture.h"

using namespace std::chrono_literals;
using namespace tessaband::flowui;
using namespace tessaband::flowui::test;
namespace gui = tessaband::test::gui;

namespace {

using Cell = ModelTableModel::Cell;
using Row = ModelTableModel::Row;
using Settings = GridComponent::GridInfo_S_;

const wxColour kEven(250, 250, 210);
const wxColour kOdd(200, 220, 250);

class GridTest : public ComponentTest {
 public:
  using ComponentTest::attach;
  using ComponentTest::control;
  using ComponentTest::m_models;
  using ComponentTest::m_wording;
  using ComponentTest::show;

  void SetUp() override {
    ComponentTest::SetUp();
    m_panel->Hide();
    m_gridPanel = load(L"grid_panel");
    ASSERT_NE(m_gridPanel, nullptr);
  }

  LangDB::Table wording() const override {
    return {{L"col_name", L"Name"}, {L"col_state", L"State"}, {L"ready", L"Ready"}, {L"busy", L"Busy"}};
  }

  static std::vector<Row> rows(int count, int cells = 4) {
    std::vector<Row> out;
    for (int r = 0; r < count; ++r) {
      Row row;
      for (int c = 0; c < cells; ++c)
        row.push_back({L"r" + std::to_wstring(r) + L"c" + std::to_wstring(c), nullptr});
      out.push_back(row);
    }
    return out;
  }

  static std::shared_ptr<Settings> settings(std::vector<int> widths = {150, 100, 100, 200},
                                            std::uint32_t minimumRows = 16, std::uint32_t labelHeight = 24) {
    auto s = std::make_shared<Settings>();
    s->size->columnWidths = std::move(widths);
    s->size->minimumRowCount = minimumRows;
    s->size->columnLabelHeight = labelHeight;
    s->color->evenRowColor = std::make_shared<ComponentColor>(kEven.Red(), kEven.Green(), kEven.Blue());
    s->color->oddRowColor = std::make_shared<ComponentColor>(kOdd.Red(), kOdd.Green(), kOdd.Blue());
    s->color->labelBackgroundColor = std::make_shared<ComponentColor>(40, 40, 120);
    s->color->labelTextColor = std::make_shared<ComponentColor>(255, 255, 255);
    return s;
  }

  std::shared_ptr<GridComponent> attachGrid(std::vector<Row> tableRows, std::shared_ptr<Settings> s,
                                            const char* xrcName = "grid",
                                            std::vector<std::wstring> columns = {L"col_name", L"col_state",
                                                                                 L"col_x", L"col_note"}) {
    m_table = std::make_shared<ModelTableModel>(
        L"table", ModelTableModel::Table{columns, std::move(tableRows)}, nullptr);
    m_models->addModel(m_table);
    auto component = std::static_pointer_cast<GridComponent>(
        GridComponent::create(StringUtl::fromUtf8(xrcName), L"table", m_wording, m_table, std::move(s)));
    attach(component, m_gridPanel);
    return component;
  }

  wxGrid* grid() { return control<wxGrid>("grid", m_gridPanel); }

  // The colour the grid draws the cell with (its cell, row and column attributes merged).
  wxColour background(int row, int col) { return grid()->GetCellBackgroundColour(row, col); }

  template <typename T = wxWindow>
  T* gridPanelControl(const char* name) {
    return control<T>(name, m_gridPanel);
  }

  FlowPanel* m_gridPanel = nullptr;
  std::shared_ptr<ModelTableModel> m_table;
};

struct GridCase {
  const char* name;
  std::function<void(GridTest&)> run;
};

class GridEdges : public GridTest, public ::testing::WithParamInterface<GridCase> {};

std::ostream& operator<<(std::ostream& out, const GridCase& c) { return out << c.name; }

const GridCase kGridEdges[] = {
    {"ThreeRowsWithAMinimumOf16AreStripedAndReadOnly",
     [](GridTest& t) {
       t.attachGrid(t.rows(3), t.settings());
       ASSERT_NE(t.grid(), nullptr);
       EXPECT_EQ(t.grid()->GetNumberRows(), 16);
       EXPECT_EQ(t.grid()->GetNumberCols(), 4);
       EXPECT_EQ(t.grid()->GetCellValue(2, 3), "r2c3");
       EXPECT_EQ(t.grid()->GetCellValue(3, 0), "");
       for (int r : {0, 1, 2, 3, 14, 15}) {
         EXPECT_EQ(t.background(r, 1), r % 2 ? kOdd : kEven) << r;
         EXPECT_TRUE(t.grid()->IsReadOnly(r, 2)) << r;
       }
     }},
    {"MoreRowsThanTheMinimumGiveTheModelsRows",
     [](GridTest& t) {
       t.attachGrid(t.rows(20), t.settings());
       EXPECT_EQ(t.grid()->GetNumberRows(), 20);
       EXPECT_EQ(t.grid()->GetCellValue(19, 0), "r19c0");
     }},
    {"LabelHeightZeroHidesTheLabelRow",
     [](GridTest& t) {
       t.attachGrid(t.rows(2), t.settings({150, 100, 100, 200}, 1, 0));
       EXPECT_EQ(t.grid()->GetColLabelSize(), 0);
       EXPECT_EQ(t.grid()->GetRowLabelSize(), 1);
     }},
    {"FourColumnsWithThreeWidthsGetNoLabelNorWidth",
     [](GridTest& t) {
       t.attachGrid(t.rows(2), t.settings({150, 100, 100}));
       const int standard = t.grid()->GetDefaultColSize();
       for (int c = 0; c < 4; ++c) {
         EXPECT_EQ(t.grid()->GetColSize(c), standard) << c;
         EXPECT_NE(t.grid()->GetColLabelValue(c), "col_name");
       }
       EXPECT_EQ(t.grid()->GetCellValue(1, 1), "r1c1");
     }},
    {"ACellWithAModelShowsNothing",
     [](GridTest& t) {
       auto cellModel = std::make_shared<StringModel>(L"cell", L"hidden text", false, 0, nullptr);
       t.attachGrid({{{L"a", nullptr}, {L"b", cellModel}, {L"c", nullptr}, {L"d", nullptr}}}, t.settings());
       EXPECT_EQ(t.grid()->GetCellValue(0, 0), "a");
       EXPECT_EQ(t.grid()->GetCellValue(0, 1), "");
     }},
    {"ARaggedTableWritesOnlyTheCellsInsideTheGrid",
     [](GridTest& t) {
       t.attachGrid({t.rows(1, 7)[0], t.rows(1, 1)[0]}, t.settings({150, 100}, 1), "grid",
                    {L"col_name", L"col_state"});
       EXPECT_EQ(t.grid()->GetNumberCols(), 2);
       EXPECT_EQ(t.grid()->GetNumberRows(), 2);
       EXPECT_EQ(t.grid()->GetCellValue(0, 1), "r0c1");
       EXPECT_EQ(t.grid()->GetCellValue(1, 0), "r0c0");
       EXPECT_EQ(t.grid()->GetCellValue(1, 1), "");
     }},
    {"TranslatedColumnsAndAnUnknownId",
     [](GridTest& t) {
       auto s = t.settings();
       s->wording->translatedLabels = {true, true, true};
       s->wording->translatedCells = {false, true};
       t.attachGrid({{{L"ready", nullptr}, {L"ready", nullptr}, {L"x", nullptr}, {L"busy", nullptr}},
                     {{L"busy", nullptr}, {L"unknown_id", nullptr}, {L"y", nullptr}, {L"z", nullptr}}},
                    s);
       EXPECT_EQ(t.grid()->GetColLabelValue(0), "Name");
       EXPECT_EQ(t.grid()->GetColLabelValue(1), "State");
       EXPECT_EQ(t.grid()->GetColLabelValue(2), "col_x");     // translated, but there is no wording
       EXPECT_EQ(t.grid()->GetColLabelValue(3), "col_note");  // beyond the flags
       EXPECT_EQ(t.grid()->GetCellValue(0, 0), "ready");
       EXPECT_EQ(t.grid()->GetCellValue(0, 1), "Ready");
       EXPECT_EQ(t.grid()->GetCellValue(1, 1), "unknown_id");
       EXPECT_EQ(t.grid()->GetCellValue(0, 3), "busy");
       EXPECT_EQ(t.grid()->GetColSize(0), 150);
       EXPECT_EQ(t.grid()->GetColSize(3), 200);
     }},
    {"WithoutAGridUpdateChangesNothing",
     [](GridTest& t) {
       auto component = t.attachGrid(t.rows(3), t.settings(), "text_as_grid");
       EXPECT_EQ(component->getGrid(), nullptr);
       component->update(t.m_gridPanel);
       EXPECT_EQ(t.gridPanelControl<wxStaticText>("text_as_grid")->GetLabel(), "layout");
       EXPECT_FALSE(t.grid()->GetTable());
     }},
    {"RefreshRebuildsAndBindKeepsTheTable",
     [](GridTest& t) {
       auto component = t.attachGrid(t.rows(3), t.settings({150, 100, 100, 200}, 1));
       EXPECT_EQ(t.grid()->GetNumberRows(), 3);
       ASSERT_TRUE(t.m_table->setRows(t.rows(5)));
       component->refresh(t.m_gridPanel);
       EXPECT_EQ(t.grid()->GetNumberRows(), 5);
       wxGridTableBase* table = t.grid()->GetTable();
       component->bind(t.m_gridPanel);
       EXPECT_EQ(t.grid()->GetTable(), table);
     }},
};

TEST_P(GridEdges, Case) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Table, GridEdges, ::testing::ValuesIn(kGridEdges),
                         [](const ::testing::TestParamInfo<GridCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Sizes, fonts and direction ----

// Names that wrap in the 120-pixel name column while every other cell of their row is short, in the
// three languages of the screens.
const std::wstring kWrappingNames[] = {
    L"$Tessaband / Device Manager and its background services",
    L"$Tessaband "
    L"\u30c7\u30d0\u30a4\u30b9\u30de\u30cd\u30fc\u30b8\u30e3\u30fc\u3068\u305d\u306e\u30d0\u30c3\u30af\u30b0"
    L"\u30e9\u30a6\u30f3\u30c9\u30b5\u30fc\u30d3\u30b9",
    L"$Tessaband \u0645\u062f\u064a\u0631 \u0627\u0644\u0623\u062c\u0647\u0632\u0629 "
    L"\u0648\u062e\u062f\u0645\u0627\u062a\u0647 \u0641\u064a \u0627\u0644\u062e\u0644\u0641\u064a\u0629",
};

// The smallest height that can hold the text in the width: as many lines as its width on one line
// needs, each as tall as the text on one line. Independent of how the text is broken.
int leastHeight(wxGrid* grid, const wxString& text, int width) {
  wxClientDC dc(grid->GetGridWindow());
  dc.SetFont(grid->GetDefaultCellFont());
  wxCoord w = 0;
  wxCoord h = 0;
  dc.GetTextExtent(text, &w, &h);
  return static_cast<int>((w + width - 1) / width) * h;
}

TEST_F(GridTest, EveryWrappedCellFitsItsRowInTheDialogsTextSize) {
  std::vector<Row> table;
  for (int r = 0; r < 16; ++r)
    table.push_back(
        {{kWrappingNames[r % 3], nullptr}, {L"1.0", nullptr}, {L"", nullptr}, {L"short", nullptr}});
  attachGrid(table, settings({120, 70, 120, 214}));
  show();
  // The cells in the body text of the dialog: 8.25 points, as its static texts.
  EXPECT_EQ(grid()->GetDefaultCellFont().GetFractionalPointSize(),
            createDefaultFont().GetFractionalPointSize());
  EXPECT_DOUBLE_EQ(grid()->GetDefaultCellFont().GetFractionalPointSize(), 8.25);
  // The column labels too, in bold: one text size in the dialog.
  EXPECT_DOUBLE_EQ(grid()->GetLabelFont().GetFractionalPointSize(), 8.25);
  EXPECT_EQ(grid()->GetLabelFont().GetWeight(), wxFONTWEIGHT_BOLD);
  for (int r = 0; r < 16; ++r) {
    const int need = leastHeight(grid(), grid()->GetCellValue(r, 0), grid()->GetColSize(0));
    EXPECT_GE(grid()->GetRowSize(r), need) << r;
    EXPECT_GT(need, leastHeight(grid(), "1.0", grid()->GetColSize(1))) << "the name wraps " << r;
  }
  // Sixteen rows of two and more lines are taller than the grid: the vertical scroll bar shows,
  // and the rows below can be reached.
  int rowsHeight = grid()->GetColLabelSize();
  for (int r = 0; r < 16; ++r) rowsHeight += grid()->GetRowSize(r);
  ASSERT_GT(rowsHeight, grid()->GetClientSize().y);
  EXPECT_TRUE(grid()->IsScrollbarShown(wxVERTICAL));
  // On the screen, not only while the pointer moves over the grid: the bar's strip at the right
  // edge differs from the empty space right of the columns.
  int columnsWidth = 0;
  for (int c = 0; c < 4; ++c) columnsWidth += grid()->GetColSize(c);
  const wxImage image = gui::grabWindow(grid());
  gui::saveScreenshot(gui::grabWindow(m_gridPanel), "wrapped_rows");
  const int y = image.GetHeight() / 2;
  const auto at = [&](int x) {
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
  };
  ASSERT_LT(columnsWidth + 20, image.GetWidth() - 20);
  EXPECT_NE(at(image.GetWidth() - 5), at(columnsWidth + 20));
}

// The columns of ink in one row of pixels band [top, bottom) of the image, from its first inked
// column: the shape of a line of text.
std::vector<bool> inkColumns(const wxImage& image, int top, int bottom, const wxColour& background) {
  std::vector<bool> ink(static_cast<std::size_t>(image.GetWidth()), false);
  for (int x = 0; x < image.GetWidth(); ++x)
    for (int y = top; y < bottom && y < image.GetHeight(); ++y) {
      const int d = std::abs(image.GetRed(x, y) - background.Red()) +
                    std::abs(image.GetGreen(x, y) - background.Green()) +
                    std::abs(image.GetBlue(x, y) - background.Blue());
      if (d > 150) ink[static_cast<std::size_t>(x)] = true;
    }
  const auto first = std::find(ink.begin(), ink.end(), true);
  const auto last = std::find(ink.rbegin(), ink.rend(), true).base();
  return first < last ? std::vector<bool>(first, last) : std::vector<bool>();
}

// The same text drawn by hand in the cell font as a left-to-right or a right-to-left paragraph.
std::vector<bool> drawnParagraph(const wxFont& font, const wxString& text, bool rightToLeft) {
  wxBitmap bitmap(500, 40, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetFont(font);
  dc.SetTextForeground(*wxBLACK);
  dc.DrawText(wxString(rightToLeft ? L"\u200F" : L"\u200E") + text, 5, 5);
  dc.SelectObject(wxNullBitmap);
  return inkColumns(bitmap.ConvertToImage(), 0, 40, *wxWHITE);
}

std::size_t differences(const std::vector<bool>& a, const std::vector<bool>& b) {
  std::size_t out = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out += a[i] != b[i];
  return out;
}

// A cell that starts with the Latin product name reads as a right-to-left paragraph under a
// right-to-left layout, and as a left-to-right one otherwise.
TEST_F(GridTest, UnderARightToLeftLayoutEveryCellReadsRightToLeft) {
  const wxString text =
      L"$Tessaband \u0648\u062e\u062f\u0645\u0627\u062a\u0647 \u0641\u064a "
      L"\u0627\u0644\u062e\u0644\u0641\u064a\u0629";
  for (const bool rightToLeft : {false, true}) {
    SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
    if (rightToLeft) {
      m_gridPanel->Destroy();
      m_gridPanel = load(L"grid_panel");
      ASSERT_NE(m_gridPanel, nullptr);
      grid()->SetLayoutDirection(wxLayout_RightToLeft);
    }
    attachGrid({{{text.ToStdWstring(), nullptr}}}, settings({400}, 1), "grid", {L"col_name"});
    show();
    gui::runFor(200ms);
    const wxImage image = gui::grabWindow(grid()->GetGridWindow());
    gui::saveScreenshot(image, rightToLeft ? "cell_rtl" : "cell_ltr");
    const std::vector<bool> shown = inkColumns(image, 2, grid()->GetRowSize(0) - 2, kEven);
    const wxFont font = grid()->GetDefaultCellFont();
    const std::size_t asRightToLeft = differences(shown, drawnParagraph(font, text, true));
    const std::size_t asLeftToRight = differences(shown, drawnParagraph(font, text, false));
    ASSERT_FALSE(shown.empty());
    if (rightToLeft)
      EXPECT_LT(asRightToLeft, asLeftToRight);
    else
      EXPECT_LT(asLeftToRight, asRightToLeft);
  }
}

// The names of the program lists in their columns (120, 70, 214 pixels, and one as wide as the
// first name on one line with the cell's margins and grid line), in the three
// languages of the screens: words that end at the column's edge, a word longer than its column in
// Latin, Japanese and Arabic letters, and lines broken inside an Arabic word. The first rows are
// those the grid shows whole.
const std::wstring kColumnFillingNames[] = {
    L"Multifunction Devices",
    L"والمستخدمينوالطاب"
    L"عاتوالماسحات",
    L"複合機とプリンターのドライバーとユ"
    L"ーティリティ",
    L"Multifunctional-Printer-Utilities",
    L"Multifunction Devices and Printers of the Office",
    L"الأجهزة متعددة "
    L"الوظائف",
};

// Whether any pixel of the column x, rows [top, bottom), differs much from the colour: a letter
// that reaches the cell's edge there was cut by it.
bool inkInColumn(const wxImage& image, int x, int top, int bottom, const wxColour& background) {
  for (int y = std::max(top, 0); y < bottom && y < image.GetHeight(); ++y) {
    const int d = std::abs(image.GetRed(x, y) - background.Red()) +
                  std::abs(image.GetGreen(x, y) - background.Green()) +
                  std::abs(image.GetBlue(x, y) - background.Blue());
    if (d > 150) return true;
  }
  return false;
}

// Every line a cell shows stands whole inside it, in either direction: the outermost columns and
// the lowest row inside the cell's margin, which a line that fits leaves free, hold no ink (a line
// wider than its place, or a row lower than its lines, is cut there).
TEST_F(GridTest, NoLineOfACellIsCutAtItsSidesOrItsFoot) {
  std::vector<Row> table;
  for (const std::wstring& name : kColumnFillingNames)
    table.push_back({{name, nullptr}, {name, nullptr}, {name, nullptr}, {name, nullptr}});
  for (const bool rightToLeft : {false, true}) {
    SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
    m_gridPanel->Destroy();
    m_gridPanel = load(L"grid_panel");
    ASSERT_NE(m_gridPanel, nullptr);
    if (rightToLeft) grid()->SetLayoutDirection(wxLayout_RightToLeft);
    wxCoord nameWidth = 0;
    {
      wxClientDC dc(grid()->GetGridWindow());
      dc.SetFont(createDefaultFont());  // the cells' font
      dc.GetTextExtent(kColumnFillingNames[0], &nameWidth, nullptr);
    }
    attachGrid(table, settings({120, 70, nameWidth + 2 * 2 + 1, 214}, 1));
    show();
    gui::runFor(200ms);
    const wxImage image = gui::grabWindow(grid()->GetGridWindow());
    gui::saveScreenshot(gui::grabWindow(m_gridPanel), rightToLeft ? "filled_cells_rtl" : "filled_cells_ltr");
    int checked = 0;
    for (int r = 0; r < grid()->GetNumberRows(); ++r) {
      for (int c = 0; c < grid()->GetNumberCols(); ++c) {
        const wxRect cell = grid()->CellToRect(r, c);
        int x = 0;
        int y = 0;
        grid()->CalcScrolledPosition(cell.x, cell.y, &x, &y);
        if (x < 0 || y < 0 || x + cell.width > image.GetWidth() || y + cell.height > image.GetHeight())
          continue;
        const wxColour back = background(r, c);
        const int left = x + 2;
        const int right = x + cell.width - 3;
        const std::string where = "row " + std::to_string(r) + ", column " + std::to_string(c);
        EXPECT_FALSE(inkInColumn(image, left, y + 2, y + cell.height - 2, back)) << where << ": its start";
        EXPECT_FALSE(inkInColumn(image, right, y + 2, y + cell.height - 2, back)) << where << ": its end";
        bool footInked = false;
        for (int column = left; column <= right && !footInked; ++column)
          footInked = inkInColumn(image, column, y + cell.height - 3, y + cell.height - 2, back);
        EXPECT_FALSE(footInked) << where << ": its foot";
        ++checked;
      }
    }
    EXPECT_GE(checked, 8);
  }
}

// A Japanese name broken between its characters, at every width from five characters to the whole
// name: no line starts with a middle dot, a closing mark, the prolonged sound mark or a small kana,
// and none ends with an opening bracket; every character stays, each line fits unless it is one
// character alone.
TEST(GridCellLines, JapaneseNamesBreakWhereJapaneseSettingAllows) {
  const wxString name =
      L"マルヴ・プリンター（複合機）・ユーティリティ「ドライバー」、ファクス・スキャナー。ショップ・ッ";
  wxBitmap bitmap(400, 100);
  wxMemoryDC dc(bitmap);
  dc.SetFont(createDefaultFont());
  const wxString neverFirst = L"、。・）」ーィョッ";
  const wxString neverLast = L"（「";
  const int whole = dc.GetTextExtent(name).x;
  int broken = 0;
  for (int width = dc.GetTextExtent(L"マルヴ・プ").x; width <= whole; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    const wxArrayString lines = wrappedCellLines(dc, name, width, false);
    wxString joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const wxString& line = lines[i];
      ASSERT_FALSE(line.empty());
      joined += line;
      if (i > 0) {
        EXPECT_EQ(neverFirst.Find(line[0]), wxNOT_FOUND) << line.utf8_string();
      }
      if (i + 1 < lines.size()) {
        EXPECT_EQ(neverLast.Find(line.Last()), wxNOT_FOUND) << line.utf8_string();
      }
      if (line.length() > 1) {
        EXPECT_LE(dc.GetTextExtent(line).x, width) << line.utf8_string();
      }
    }
    EXPECT_EQ(joined, name);
    broken += lines.size() > 1;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(broken, 100);
}

// ---- Real input ----

TEST_F(GridTest, AnEditedCellLeavesTheModel) {
  auto s = settings();
  s->readOnly = false;
  attachGrid(rows(3), s);
  show();
  grid()->SetGridCursor(1, 0);
  ASSERT_TRUE(gui::pointAndFocus(grid(), wxPoint(20, grid()->GetColLabelSize() + grid()->GetRowSize(0) + 5)));
  gui::typeText(grid(), "Z");
  ASSERT_TRUE(gui::runUntil([&] { return grid()->IsCellEditControlShown(); }));
  grid()->SaveEditControlValue();
  grid()->HideCellEditControl();
  EXPECT_EQ(grid()->GetCellValue(1, 0).Left(1), "Z");
  std::wstring cell;
  ASSERT_TRUE(m_table->getCellString(1, 0, cell));
  EXPECT_EQ(cell, L"r1c0");
}

TEST_F(GridTest, EnterKeepsTheCursorAndPressesAnEnabledDefaultButton) {
  attachGrid(rows(3), settings());
  auto* button = control<wxButton>("grid_default", m_gridPanel);
  int clicks = 0;
  button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
  button->SetDefault();
  show();
  grid()->SetGridCursor(0, 0);
  ASSERT_TRUE(gui::pressKey(grid(), WXK_RETURN));
  gui::runFor(200ms);
  EXPECT_EQ(grid()->GetGridCursorRow(), 0);
  EXPECT_EQ(clicks, 1);

  button->Disable();
  ASSERT_TRUE(gui::pressKey(grid(), WXK_NUMPAD_ENTER));
  gui::runFor(200ms);
  EXPECT_EQ(grid()->GetGridCursorRow(), 0);
  EXPECT_EQ(clicks, 1);
}

TEST_F(GridTest, TabAndShiftTabLeaveTheGrid) {
  auto component = attachGrid(rows(3), settings());
  // A later bind of the same grid keeps one set of handlers: Tab moves once.
  component->bind(m_gridPanel);
  show();
  auto* before = control<wxTextCtrl>("before_grid", m_gridPanel);
  auto* after = control<wxTextCtrl>("after_grid", m_gridPanel);
  ASSERT_TRUE(gui::pressKey(grid(), WXK_TAB));
  EXPECT_TRUE(gui::runUntil([&] { return wxWindow::FindFocus() == after; }));
  EXPECT_EQ(grid()->GetGridCursorCol(), 0);
  ASSERT_TRUE(gui::pressKey(grid(), WXK_TAB, wxMOD_SHIFT));
  EXPECT_TRUE(gui::runUntil([&] { return wxWindow::FindFocus() == before; }));
}

TEST_F(GridTest, TheGridOfANewPanelWindowGetsItsOwnHandlers) {
  auto component = attachGrid(rows(3), settings());
  // The panel's window goes, as a closed popup's does, and the component keeps no grid of it.
  m_gridPanel->Destroy();
  EXPECT_EQ(component->getGrid(), nullptr);
  component->update(m_panel);
  // The window made at the next opening (its grid may take the old grid's memory) gets the
  // handlers again.
  m_gridPanel = load(L"grid_panel");
  ASSERT_NE(m_gridPanel, nullptr);
  attach(component, m_gridPanel);
  ASSERT_EQ(component->getGrid(), grid());
  EXPECT_EQ(grid()->GetNumberRows(), 16);
  grid()->SetGridCursor(0, 0);
  wxKeyEvent enter(wxEVT_KEY_DOWN);
  enter.m_keyCode = WXK_RETURN;
  enter.SetEventObject(grid());
  grid()->ProcessWindowEvent(enter);
  EXPECT_EQ(grid()->GetGridCursorRow(), 0);
  wxGridSizeEvent autoSize(grid()->GetId(), wxEVT_GRID_COL_AUTO_SIZE, grid(), 0);
  EXPECT_TRUE(grid()->ProcessWindowEvent(autoSize));
}

TEST_F(GridTest, ADoubleClickOnAColumnDividerKeepsTheWidth) {
  attachGrid(rows(3), settings());
  show();
  wxWindow* labels = grid()->GetGridColLabelWindow();
  const wxPoint divider =
      labels->ClientToScreen(wxPoint(grid()->GetColSize(0) - 1, grid()->GetColLabelSize() / 2));
  wxUIActionSimulator sim;
  sim.MouseMove(divider);
  gui::runUntil([&] { return wxGetMousePosition() == divider; }, 2000ms);
  gui::runFor(100ms);
  sim.MouseDblClick();
  gui::runFor(300ms);
  EXPECT_EQ(grid()->GetColSize(0), 150);
}

TEST_F(GridTest, RowsZeroAndOneShowTheEvenAndOddColours) {
  attachGrid(rows(3), settings());
  show();
  gui::runFor(200ms);
  const wxImage image = gui::grabWindow(grid()->GetGridWindow());
  gui::saveScreenshot(gui::grabWindow(m_gridPanel), "grid");
  // Right in each first cell, clear of its short text.
  const int x = grid()->GetColSize(0) - 10;
  const auto at = [&](int y) {
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
  };
  EXPECT_EQ(at(3), kEven);
  EXPECT_EQ(at(grid()->GetRowSize(0) + 3), kOdd);
}

}  // namespace
