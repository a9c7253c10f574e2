#pragma once
// A grid over a table model: the rows and columns of the model in the layout's wxGrid (a
// ProcessEnterKeyGridImpl or any other grid, found by window name; a window of another class counts
// as missing), laid out from a settings record: column widths and label height, a minimum row
// count, striped rows, coloured labels, wrapped cell texts, and which columns hold wording ids.
//
// The grid is a display: nothing typed into it reaches the model. Tab and Shift+Tab leave the grid
// for the next or previous control, Enter never moves the cursor (the Enter rule of
// ProcessEnterKeyGridImpl still presses an enabled default button), and a double click on a column
// divider keeps the column's width.
//
// An update brings the grid in line with the model: nothing when the grid shows the model's table
// already; otherwise rows and columns are added or removed at the end, only changed cells are
// written and only their rows sized again. Rows share one attribute per row parity. Each row is as
// tall as its wrapped cells' lines; the cells use the dialog's text font, and under a right-to-left
// layout every cell line reads right to left. Only the cells inside the column ids and the row
// count are written: a row longer than the column ids loses its extra cells on the screen.
// wx/weakref.h uses std::is_base_of without including its header.
#include <type_traits>

#include <wx/grid.h>
#include <wx/weakref.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flowui/Component.h"
#include "flowui/UIConstants.h"

namespace tessaband::flowui {

// The renderer of the component's cells (wrapped lines that each fit the cell, measured as they are
// drawn), for a grid of one's own; the caller owns the reference.
wxGridCellRenderer* createWrappedCellRenderer();
// The lines that renderer draws of a cell's text in `width` pixels of the dc's font (each line of
// a right-to-left grid starts with a right-to-left mark).
wxArrayString wrappedCellLines(wxDC& dc, const wxString& text, int width, bool rightToLeft);

class GridComponent : public ModelTableComponent {
 public:
  struct GridSize_S_ {
    // Width in pixels of each column, in column order. Applied (with the labels) only when there
    // are exactly as many widths as column ids; a width of 0 or one below the grid's minimal
    // acceptable width leaves the column as it is.
    std::vector<int> columnWidths;
    // Height in pixels of the label row; 0 hides it.
    std::uint32_t columnLabelHeight = 0;
    // The grid always has at least this many rows; rows beyond the model's are empty.
    std::uint32_t minimumRowCount = 1;
    // False: the user cannot drag row heights, column widths or the grid size.
    bool resizable = false;
  };

  // Each colour applies only when it is exactly a ComponentColor (isAppliedColor).
  struct GridColor_S_ {
    std::shared_ptr<ComponentColor> labelTextColor = std::make_shared<DefaultComponentColor>();
    std::shared_ptr<ComponentColor> labelBackgroundColor = std::make_shared<DefaultComponentColor>();
    std::shared_ptr<ComponentColor> oddRowColor = std::make_shared<DefaultComponentColor>();
    std::shared_ptr<ComponentColor> evenRowColor = std::make_shared<DefaultComponentColor>();
  };

  // By column index; an index beyond a vector's length counts as false.
  struct GridWording_S_ {
    std::vector<bool> translatedLabels;  // the column id is a wording id
    std::vector<bool> translatedCells;   // every cell text of the column is a wording id
  };

  struct GridInfo_S_ {
    std::shared_ptr<GridSize_S_> size = std::make_shared<GridSize_S_>();
    std::shared_ptr<GridColor_S_> color = std::make_shared<GridColor_S_>();
    std::shared_ptr<GridWording_S_> wording = std::make_shared<GridWording_S_>();
    bool readOnly = true;
  };

  // Empty when a name is empty or the wording source, the model or the settings (or one of their
  // records) are missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<ModelTableModel> model,
                                           std::shared_ptr<GridInfo_S_> settings);

  GridComponent(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                std::shared_ptr<ModelTableModel> model, std::shared_ptr<GridInfo_S_> settings);

  // Finds the grid, makes its table at the first attachment, applies colours, the label font and
  // height, and binds the keyboard and divider handlers (once per grid).
  void bind(wxWindow* window) override;
  // Brings the grid in line with the model; nothing without a grid.
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;

  const std::shared_ptr<GridInfo_S_>& getSettings() const { return m_settings; }
  wxGrid* getGrid() const { return m_grid.get(); }

 private:
  std::shared_ptr<GridInfo_S_> m_settings;
  // Owned by its window. Weak: once the window is gone the component has no grid, and a grid made
  // later at the same address is a new grid that gets its own handlers.
  wxWeakRef<wxGrid> m_grid;
  wxWeakRef<wxGrid> m_handlersBoundTo;

  void makeRowAttributes();

  // What the grid m_shownOn shows: the model's columns, and a hash of each cell's text, row by
  // row, as of the last update.
  wxWeakRef<wxGrid> m_shownOn;
  std::vector<std::wstring> m_shownColumns;
  std::vector<std::size_t> m_shownKeys;
  bool m_shownRightToLeft = false;
  // Rows [0, m_attributedRows) of m_shownOn carry their parity's attribute.
  int m_attributedRows = 0;
  wxGridCellAttrPtr m_evenRowAttr;
  wxGridCellAttrPtr m_oddRowAttr;
};

}  // namespace tessaband::flowui
