#include "flowui/GridComponent.h"

#include <wx/bookctrl.h>
#include <wx/dc.h>
#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "flowui/ScrollBars.h"
#include "flowui/UIFonts.h"
#include "flowui/line_breaking.h"

namespace tessaband::flowui {

namespace {

bool flagAt(const std::vector<bool>& flags, std::size_t index) {
  return index < flags.size() && flags[index];
}

wxColour toColour(const ComponentColor& color) { return wxColour(color.m_red, color.m_green, color.m_blue); }

// The controls of the window's tab order, depth first; the grid stands for its inner windows.
void collectTabOrder(wxWindow* window, wxWindow* grid, std::vector<wxWindow*>& order) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel() || !child->IsShown()) continue;
    const bool container = dynamic_cast<wxPanel*>(child) || dynamic_cast<wxBookCtrlBase*>(child);
    if (child == grid) {
      order.push_back(child);
    } else if (container || (!child->GetChildren().empty() && !child->CanAcceptFocusFromKeyboard())) {
      collectTabOrder(child, grid, order);
    } else if (child->IsEnabled() && child->CanAcceptFocusFromKeyboard()) {
      order.push_back(child);
    }
  }
}

// Moves the keyboard focus from the grid to the next (or previous) control of its top-level
// window's tab order. GTK's own traversal from the grid's focused inner window stays inside the
// grid, so the order is walked here.
void focusBeside(wxGrid* grid, bool forward) {
  wxWindow* top = wxGetTopLevelParent(grid);
  if (!top) return;
  std::vector<wxWindow*> order;
  collectTabOrder(top, grid, order);
  const auto at = std::find(order.begin(), order.end(), grid);
  if (at == order.end() || order.size() < 2) return;
  const std::size_t index = static_cast<std::size_t>(at - order.begin());
  const std::size_t next = forward ? (index + 1) % order.size() : (index + order.size() - 1) % order.size();
  order[next]->SetFocusFromKbd();
}

// What a cell of the table shows, as a hash: its text, or nothing for a cell outside the table's
// row or one with a model of its own.
std::size_t shownKey(const std::vector<ModelTableModel::Row>& rows, int r, int c) {
  static const std::size_t kNothing = std::hash<std::wstring>()(std::wstring());
  if (r >= static_cast<int>(rows.size())) return kNothing;
  const ModelTableModel::Row& row = rows[static_cast<std::size_t>(r)];
  if (c >= static_cast<int>(row.size())) return kNothing;
  const ModelTableModel::Cell& cell = row[static_cast<std::size_t>(c)];
  return cell.model ? kNothing : std::hash<std::wstring>()(cell.text);
}

// The space around a cell's text, on each side.
constexpr int kCellMargin = 2;
// The room between a cell's margin and its lines, on each side. Lines are clipped at the cell
// itself, not at their room: a letter's ink may stand a little outside its advance (the tail of an
// Arabic final form past its line's end), and it is drawn whole in the margin.
constexpr int kTextInset = 2;

// A cell text broken into lines at spaces to fit the column (a word wider than the column at the
// last character that fits), drawn line by line. Each line is measured as it is drawn, alone: a
// piece of a paragraph can be wider than its place in it (Arabic letters take their final form at
// the end of a broken word, kerning pairs come apart). Its height is the height of all its lines,
// so a row sized by it shows every line of each of its cells. Under a right-to-left layout every
// line is a right-to-left paragraph, whatever script it starts with.
class WrappedCellRenderer : public wxGridCellStringRenderer {
 public:
  void Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rectCell, int row, int col,
            bool isSelected) override {
    wxGridCellRenderer::Draw(grid, attr, dc, rectCell, row, col, isSelected);
    SetTextColoursAndFont(grid, attr, dc, isSelected);
    int horizontal = wxALIGN_LEFT;
    int vertical = wxALIGN_TOP;
    attr.GetAlignment(&horizontal, &vertical);
    wxRect room = rectCell;
    room.Deflate(kCellMargin + kTextInset);
    const wxArrayString shown = lines(grid, dc, row, col, room.width);
    std::vector<wxSize> sizes;
    int total = 0;
    for (const wxString& line : shown) {
      wxCoord w = 0;
      wxCoord h = 0;
      dc.GetTextExtent(line.empty() ? wxString(" ") : line, &w, &h);
      sizes.emplace_back(line.empty() ? 0 : w, h);
      total += h;
    }
    int y = room.y;
    if (vertical == wxALIGN_BOTTOM)
      y = room.y + room.height - total;
    else if (vertical == wxALIGN_CENTRE)
      y = room.y + (room.height - total) / 2;
    wxDCClipper clip(dc, rectCell);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      int x = room.x;
      if (horizontal == wxALIGN_RIGHT)
        x = room.x + room.width - sizes[i].x;
      else if (horizontal == wxALIGN_CENTRE)
        x = room.x + (room.width - sizes[i].x) / 2;
      if (!shown[i].empty()) dc.DrawText(shown[i], x, y);
      y += sizes[i].y;
    }
  }

  wxSize GetBestSize(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, int row, int col) override {
    const int width = grid.GetColSize(col);
    return {width, GetBestHeight(grid, attr, dc, row, col, width)};
  }

  int GetBestHeight(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, int row, int col, int /*width*/) override {
    dc.SetFont(attr.GetFont());
    // The room of the lines in the rectangle the cell is drawn in (the column less its grid line).
    const int width = grid.CellToRect(row, col).width - 2 * (kCellMargin + kTextInset);
    const wxArrayString shown = lines(grid, dc, row, col, width);
    int height = 0;
    for (const wxString& line : shown) {
      wxCoord w = 0;
      wxCoord h = 0;
      dc.GetTextExtent(line.empty() ? wxString(" ") : line, &w, &h);
      height += h;
    }
    // The grid line below the cell is drawn over the row's last pixel.
    return height + 2 * (kCellMargin + kTextInset) + (grid.GridLinesEnabled() ? 1 : 0);
  }

  wxGridCellRenderer* Clone() const override { return new WrappedCellRenderer; }

 private:
  static wxArrayString lines(wxGrid& grid, wxDC& dc, int row, int col, int width) {
    return wrappedCellLines(dc, grid.GetCellValue(row, col), width,
                            grid.GetLayoutDirection() == wxLayout_RightToLeft);
  }

 public:
  static wxArrayString wrap(wxDC& dc, const wxString& text, int width, bool rightToLeft) {
    const wxString mark = rightToLeft ? wxString(L"\u200F") : wxString();
    wxArrayString out;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      breakParagraph(dc, text.substr(start, end == wxString::npos ? wxString::npos : end - start), width,
                     mark, out);
      if (end == wxString::npos) break;
      start = end + 1;
    }
    return out;
  }

 private:
  // Greedy breaking on the widths of the paragraph's prefixes, measured once; each line is then
  // measured alone and made shorter until it fits.
  static void breakParagraph(wxDC& dc, const wxString& paragraph, int width, const wxString& mark,
                             wxArrayString& out) {
    wxArrayInt ends;
    if (paragraph.empty() || !dc.GetPartialTextExtents(paragraph, ends) ||
        ends.size() != paragraph.length()) {
      out.push_back(mark + paragraph);
      return;
    }
    const auto extent = [&](std::size_t from, std::size_t to) {  // the width of [from, to)
      return ends[to - 1] - (from > 0 ? ends[from - 1] : 0);
    };
    const auto fits = [&](std::size_t from, std::size_t to) {  // [from, to) drawn as a line of its own
      wxCoord w = 0;
      wxCoord h = 0;
      dc.GetTextExtent(mark + paragraph.substr(from, to - from), &w, &h);
      return w <= width;
    };
    const std::size_t length = paragraph.length();
    std::size_t begin = 0;
    while (begin < length) {
      // The longest run from begin that fits, ending at a space when there is one.
      std::size_t fit = begin;
      std::size_t lastSpace = wxString::npos;
      while (fit < length && extent(begin, fit + 1) <= width) {
        if (paragraph[fit] == ' ') lastSpace = fit;
        ++fit;
      }
      std::size_t cut;
      std::size_t next;
      if (fit == length) {
        cut = next = length;
      } else if (paragraph[fit] == ' ') {
        cut = fit;
        next = fit + 1;
      } else if (lastSpace != wxString::npos && lastSpace > begin) {
        cut = lastSpace;
        next = lastSpace + 1;
      } else {
        cut = next = std::max(fit, begin + 1);  // at least one character a line
      }
      // Shorter until the line fits: to the space before its end, else by a character.
      while (cut > begin + 1 && !fits(begin, cut)) {
        const std::size_t space = paragraph.rfind(' ', cut - 1);
        if (space != wxString::npos && space > begin) {
          cut = space;
          next = space + 1;
        } else {
          next = --cut;
        }
      }
      // A break between two characters keeps Japanese setting: the next line never starts with a
      // closing mark, a middle dot or a small kana, and this one never ends with an opening bracket.
      const auto at = [&](std::size_t i) { return static_cast<wchar_t>(paragraph[i].GetValue()); };
      while (next == cut && cut < length && cut > begin + 1 &&
             (neverStartsALine(at(cut)) || neverEndsALine(at(cut - 1))))
        next = --cut;
      out.push_back(mark + paragraph.substr(begin, cut - begin));
      begin = next;
      while (begin < length && paragraph[begin] == ' ') ++begin;
    }
  }
};

}  // namespace

wxGridCellRenderer* createWrappedCellRenderer() { return new WrappedCellRenderer; }

wxArrayString wrappedCellLines(wxDC& dc, const wxString& text, int width, bool rightToLeft) {
  return WrappedCellRenderer::wrap(dc, text, width, rightToLeft);
}

std::shared_ptr<Component> GridComponent::create(const std::wstring& xrcName, const std::wstring& name,
                                                 std::shared_ptr<LangDB> wording,
                                                 std::shared_ptr<ModelTableModel> model,
                                                 std::shared_ptr<GridInfo_S_> settings) {
  if (!settings || !settings->size || !settings->color || !settings->wording) return nullptr;
  return createChecked<GridComponent>(xrcName, name, std::move(wording), std::move(model),
                                      std::move(settings));
}

GridComponent::GridComponent(const std::wstring& xrcName, const std::wstring& name,
                             std::shared_ptr<LangDB> wording, std::shared_ptr<ModelTableModel> model,
                             std::shared_ptr<GridInfo_S_> settings)
    : ModelTableComponent(xrcName, name, std::move(wording), std::move(model)),
      m_settings(std::move(settings)) {}

void GridComponent::bind(wxWindow* window) {
  try {
    wxGrid* grid = dynamic_cast<wxGrid*>(findControl(window, m_xrcNameUtf8));
    m_grid = grid;
    if (!grid) return;
    if (!grid->GetTable()) {
      grid->CreateGrid(static_cast<int>(m_tableModel->getRows().size()),
                       static_cast<int>(m_tableModel->getColumns().size()));
      grid->HideRowLabels();
      grid->SetRowLabelSize(1);
      grid->SetMargins(0, 0);
    }
    const GridColor_S_& colors = *m_settings->color;
    if (isAppliedColor(colors.labelTextColor)) grid->SetLabelTextColour(toColour(*colors.labelTextColor));
    if (isAppliedColor(colors.labelBackgroundColor))
      grid->SetLabelBackgroundColour(toColour(*colors.labelBackgroundColor));
    grid->SetDefaultCellTextColour(*wxBLACK);
    // Rows out of view show a scroll bar, not only an indicator while the pointer moves.
    keepScrollBarsShown(grid);
    // The cells and the column labels in the text size of the dialog's other texts (the labels bold).
    grid->SetDefaultCellFont(createDefaultFont());
    grid->SetLabelFont(createDefaultFont().Bold());
    grid->SetColLabelSize(static_cast<int>(m_settings->size->columnLabelHeight));

    // A later bind of the same grid keeps the handlers it has: bound twice, Tab would move twice.
    if (m_handlersBoundTo.get() == grid) return;
    m_handlersBoundTo = grid;
    // Tab into the grid reaches one of its windows; the cells' window shows the focus (the current
    // cell's frame) and takes the keys, so the focus goes on to it.
    for (wxWindow* part : {static_cast<wxWindow*>(grid), grid->GetGridCornerLabelWindow(),
                           grid->GetGridColLabelWindow(), grid->GetGridRowLabelWindow()}) {
      if (!part) continue;
      part->Bind(wxEVT_SET_FOCUS, [grid](wxFocusEvent& event) {
        event.Skip();
        wxWeakRef<wxGrid> target(grid);
        grid->CallAfter([target] {
          if (target && target->GetGridWindow() && wxWindow::FindFocus() != target->GetGridWindow())
            target->GetGridWindow()->SetFocus();
        });
      });
    }
    grid->Bind(wxEVT_GRID_TABBING, [grid](wxGridEvent& event) {
      if (!grid->GetParent()) return;
      focusBeside(grid, !event.ShiftDown());
    });
    grid->Bind(wxEVT_KEY_DOWN, [](wxKeyEvent& event) {
      const int key = event.GetKeyCode();
      if (!event.ControlDown() && (key == WXK_RETURN || key == WXK_NUMPAD_ENTER)) return;
      event.Skip();
    });
    grid->Bind(wxEVT_GRID_COL_AUTO_SIZE, [](wxGridSizeEvent&) {});
  } catch (...) {
  }
}

void GridComponent::update(wxWindow* window) {
  wxGrid* grid = m_grid.get();
  if (!window || !grid) return;
  const std::vector<std::wstring>& columns = m_tableModel->getColumns();
  const std::vector<ModelTableModel::Row>& rows = m_tableModel->getRows();
  const bool rightToLeft = grid->GetLayoutDirection() == wxLayout_RightToLeft;
  const bool sameGrid = m_shownOn.get() == grid;
  const int columnCount = static_cast<int>(columns.size());
  const int rowCount =
      static_cast<int>(std::max<std::size_t>(rows.size(), m_settings->size->minimumRowCount));
  // What each cell of the grid is to show, by hash; the table the grid shows already costs
  // nothing more.
  std::vector<std::size_t> keys(static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount));
  for (int r = 0; r < rowCount; ++r)
    for (int c = 0; c < columnCount; ++c)
      keys[static_cast<std::size_t>(r * columnCount + c)] = shownKey(rows, r, c);
  if (sameGrid && m_shownRightToLeft == rightToLeft && columns == m_shownColumns && keys == m_shownKeys)
    return;
  if (!sameGrid) {
    // A grid of its own: attributes point at their grid's defaults.
    m_attributedRows = 0;
    m_evenRowAttr.reset(nullptr);
    m_oddRowAttr.reset(nullptr);
  }
  bool changed = false;
  {
    // One batch around the whole update: the grid redraws once, at the end, not at every step.
    wxGridUpdateLocker batch(grid);
    const GridSize_S_& size = *m_settings->size;
    const GridWording_S_& wording = *m_settings->wording;
    const int oldColumns = grid->GetNumberCols();
    const int oldRows = grid->GetNumberRows();
    if (oldColumns < columnCount) grid->AppendCols(columnCount - oldColumns);
    if (oldColumns > columnCount) grid->DeleteCols(columnCount, oldColumns - columnCount);
    if (oldRows < rowCount) grid->AppendRows(rowCount - oldRows);
    if (oldRows > rowCount) grid->DeleteRows(rowCount, oldRows - rowCount);
    const int shownRows = std::min(grid->GetNumberRows(), rowCount);
    const int shownColumns = std::min(grid->GetNumberCols(), columnCount);
    m_attributedRows = std::min(m_attributedRows, shownRows);
    // Rows the grid already had keep their cells only when this grid showed them, in these columns.
    const bool keepCells =
        sameGrid && oldColumns == columnCount && columns == m_shownColumns &&
        m_shownRightToLeft == rightToLeft &&
        m_shownKeys.size() == static_cast<std::size_t>(oldRows) * static_cast<std::size_t>(columnCount);
    bool relayoutAll = !keepCells;

    // One attribute per row parity, shared by every row of that parity.
    if (grid->GetTable() && grid->GetTable()->CanHaveAttributes()) {
      if (!m_evenRowAttr) makeRowAttributes();
      for (int r = m_attributedRows; r < shownRows; ++r) {
        wxGridCellAttr* attr = (r % 2 == 1 ? m_oddRowAttr : m_evenRowAttr).get();
        attr->IncRef();
        grid->SetRowAttr(r, attr);
      }
      m_attributedRows = shownRows;
    }

    if (columns.size() == size.columnWidths.size()) {
      for (int c = 0; c < columnCount; ++c) {
        const std::wstring& id = columns[static_cast<std::size_t>(c)];
        const wxString label(flagAt(wording.translatedLabels, static_cast<std::size_t>(c)) ? getText(id, {})
                                                                                           : id);
        if (grid->GetColLabelValue(c) != label) grid->SetColLabelValue(c, label);
        const int width = size.columnWidths[static_cast<std::size_t>(c)];
        // The grid ignores a width below its minimal acceptable one; a negative width is none.
        if (width < 0 || (width > 0 && width < grid->GetColMinimalAcceptableWidth())) continue;
        if (grid->GetColSize(c) != width) {
          grid->SetColSize(c, width);
          relayoutAll = true;
        }
      }
    }

    // Only the cells inside the grid: a ragged row's extra cells have no place on the screen.
    static const std::size_t kNothing = std::hash<std::wstring>()(std::wstring());
    for (int r = 0; r < shownRows; ++r) {
      bool rowChanged = relayoutAll || r >= oldRows;
      for (int c = 0; c < shownColumns; ++c) {
        const std::size_t key = keys[static_cast<std::size_t>(r * columnCount + c)];
        if (keepCells && r < oldRows) {
          if (key == m_shownKeys[static_cast<std::size_t>(r * columnCount + c)]) continue;
        } else if (key == kNothing && r >= oldRows) {
          continue;  // a new row's cells are empty already
        }
        const ModelTableModel::Cell* cell =
            r < static_cast<int>(rows.size()) &&
                    c < static_cast<int>(rows[static_cast<std::size_t>(r)].size())
                ? &rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]
                : nullptr;
        const std::wstring shown = !cell || cell->model ? std::wstring()
                                   : flagAt(wording.translatedCells, static_cast<std::size_t>(c))
                                       ? getText(cell->text, {})
                                       : cell->text;
        grid->SetCellValue(r, c, wxString(shown));
        rowChanged = true;
      }
      if (rowChanged) {
        grid->AutoSizeRow(r, false);
        changed = true;
      }
    }

    if (!size.resizable) {
      grid->DisableDragRowSize();
      grid->DisableDragColSize();
      grid->DisableDragGridSize();
    }
    changed = changed || oldRows != grid->GetNumberRows() || oldColumns != grid->GetNumberCols();
  }
  m_shownOn = grid;
  m_shownColumns = columns;
  m_shownKeys = std::move(keys);
  m_shownRightToLeft = rightToLeft;
  if (changed) grid->Refresh(true);
}

void GridComponent::makeRowAttributes() {
  const GridColor_S_& colors = *m_settings->color;
  wxGridCellRenderer* renderer = createWrappedCellRenderer();
  wxGridCellEditor* editor = new wxGridCellAutoWrapStringEditor;
  const auto make = [&](const std::shared_ptr<ComponentColor>& color) {
    wxGridCellAttrPtr attr(new wxGridCellAttr);
    renderer->IncRef();
    attr->SetRenderer(renderer);
    editor->IncRef();
    attr->SetEditor(editor);
    if (m_settings->readOnly) attr->SetReadOnly(true);
    if (isAppliedColor(color)) attr->SetBackgroundColour(toColour(*color));
    return attr;
  };
  m_evenRowAttr = make(colors.evenRowColor);
  m_oddRowAttr = make(colors.oddRowColor);
  renderer->DecRef();
  editor->DecRef();
}

void GridComponent::onPreShow(wxWindow* /*window*/) {}

void GridComponent::onPostShow(wxWindow* /*window*/) {}

void GridComponent::onHide(wxWindow* /*window*/) {}

}  // namespace tessaband::flowui
