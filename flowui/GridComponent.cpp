#include "flowui/GridComponent.h"

#include <wx/bookctrl.h>
#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <algorithm>
#include <utility>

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

}  // namespace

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
    grid->SetLabelFont(wxFont(wxFontInfo(8).Bold().FaceName("Tahoma")));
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
  {
    // One batch around the whole rebuild: the grid redraws once, at the end, not at every step.
    wxGridUpdateLocker batch(grid);
    if (grid->GetNumberRows() > 0) grid->DeleteRows(0, grid->GetNumberRows());
    if (grid->GetNumberCols() > 0) grid->DeleteCols(0, grid->GetNumberCols());

    const std::vector<std::wstring> columns = m_tableModel->getColumns();
    const std::vector<ModelTableModel::Row> rows = m_tableModel->getRows();
    const GridSize_S_& size = *m_settings->size;
    const GridColor_S_& colors = *m_settings->color;
    const GridWording_S_& wording = *m_settings->wording;
    const int columnCount = static_cast<int>(columns.size());
    const int rowCount = static_cast<int>(std::max<std::size_t>(rows.size(), size.minimumRowCount));
    if (columnCount > 0) grid->AppendCols(columnCount);
    if (rowCount > 0) grid->AppendRows(rowCount);
    const int shownRows = grid->GetNumberRows();

    if (grid->GetTable() && grid->GetTable()->CanHaveAttributes()) {
      const bool oddApplied = isAppliedColor(colors.oddRowColor);
      const bool evenApplied = isAppliedColor(colors.evenRowColor);
      for (int r = 0; r < shownRows; ++r) {
        for (int c = 0; c < columnCount; ++c) {
          auto* attr = new wxGridCellAttr();
          attr->SetRenderer(new wxGridCellAutoWrapStringRenderer());
          attr->SetEditor(new wxGridCellAutoWrapStringEditor());
          if (m_settings->readOnly) attr->SetReadOnly(true);
          if (r % 2 == 1 && oddApplied) attr->SetBackgroundColour(toColour(*colors.oddRowColor));
          if (r % 2 == 0 && evenApplied) attr->SetBackgroundColour(toColour(*colors.evenRowColor));
          grid->SetAttr(r, c, attr);
        }
      }
    }

    // Only the cells inside the grid: a ragged row's extra cells have no place on the screen.
    for (int r = 0; r < static_cast<int>(rows.size()) && r < shownRows; ++r) {
      const ModelTableModel::Row& row = rows[static_cast<std::size_t>(r)];
      for (int c = 0; c < static_cast<int>(row.size()) && c < columnCount; ++c) {
        const ModelTableModel::Cell& cell = row[static_cast<std::size_t>(c)];
        if (cell.model) continue;
        const std::wstring text =
            flagAt(wording.translatedCells, static_cast<std::size_t>(c)) ? getText(cell.text, {}) : cell.text;
        grid->SetCellValue(r, c, wxString(text));
      }
    }

    if (columns.size() == size.columnWidths.size()) {
      for (int c = 0; c < columnCount; ++c) {
        const std::wstring& id = columns[static_cast<std::size_t>(c)];
        grid->SetColLabelValue(
            c,
            wxString(flagAt(wording.translatedLabels, static_cast<std::size_t>(c)) ? getText(id, {}) : id));
        const int width = size.columnWidths[static_cast<std::size_t>(c)];
        // The grid ignores a width below its minimal acceptable one; a negative width is none.
        if (width < 0 || (width > 0 && width < grid->GetColMinimalAcceptableWidth())) continue;
        grid->SetColSize(c, width);
      }
    }

    grid->BeginBatch();
    grid->AutoSizeRows(false);
    grid->EndBatch();

    if (!size.resizable) {
      grid->DisableDragRowSize();
      grid->DisableDragColSize();
      grid->DisableDragGridSize();
    }
  }
  grid->Refresh(true);
}

void GridComponent::onPreShow(wxWindow* /*window*/) {}

void GridComponent::onPostShow(wxWindow* /*window*/) {}

void GridComponent::onHide(wxWindow* /*window*/) {}

}  // namespace tessaband::flowui
