/*
 * Declares three read-only grids on a panel through one helper that holds what they have in
 * common. Each public step hands the helper its item name, column ids, widths and per-column
 * translation flags. The helper turns these into a settings record and a table without rows, then
 * appends both to the panel as one grid item. The panel reference is passed back out unchanged,
 * which is what lets the steps chain.
 */
#include "installer/helmswardn/screens/common/ProgramListGrids.h"

#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/screens/common/GridInfoBuilder.h"

namespace tessaband::helmswardn {

namespace {

using flowui::ComponentColor;
using flowui::ModelTableModel;
using flowui::PanelInfo;

// Entry i of each list describes column i, so a column added to one list needs its entry in the
// other two, at the same place.
struct GridColumns {
  std::vector<std::wstring> ids;
  std::vector<int> widths;
  std::vector<bool> translatedCells;
};

// What the three grids share: the label row 36 pixels high in white on dark grey, striped rows,
// at least 16 rows, fixed sizes, read-only, every label a wording id.
PanelInfo& appendProgramGrid(PanelInfo& panel, const wchar_t* item, const GridColumns& columns) {
  // The colours are made anew on each call, so no two grids share a colour object although the
  // builder keeps references to these.
  auto labelText = std::make_shared<ComponentColor>(255, 255, 255);
  auto labelBackground = std::make_shared<ComponentColor>(74, 75, 76);
  auto oddRow = std::make_shared<ComponentColor>(228, 228, 228);
  auto evenRow = std::make_shared<ComponentColor>(255, 255, 255);
  // The label flags take their count from the ids: four ids give four true flags.
  const auto settings = GridInfoBuilder()
                            .setColumnWidths(columns.widths)
                            .setColumnLabelHeight(36)
                            .setLabelTextColor(labelText)
                            .setLabelBackgroundColor(labelBackground)
                            .setOddRowColor(oddRow)
                            .setEvenRowColor(evenRow)
                            .setTranslatedLabels(std::vector<bool>(columns.ids.size(), true))
                            .setTranslatedCells(columns.translatedCells)
                            .setMinimumRowCount(16)
                            .setResizable(false)
                            .setReadOnly(true)
                            .build();
  const ModelTableModel::Table table{columns.ids, {}};
  return panel.appendGridComponent(flowui::ID(item), table, settings,
                                   std::make_shared<flowui::NullConstraint>());
}

}  // namespace

PanelInfo& appendAvailableProgramList(PanelInfo& panel) {
  // Name and description are looked up, version and date are shown as they come. The widths add up
  // to 524, as in the other two grids.
  return appendProgramGrid(panel, names::available_program_list,
                           {{names::program_list_name, names::program_list_version,
                             names::program_list_update_date, names::program_list_description},
                            {120, 70, 120, 214},
                            {true, false, false, true}});
}

PanelInfo& appendUpdatableProgramList(PanelInfo& panel) {
  // The state is looked up here along with name and description, while the new version is not.
  return appendProgramGrid(panel, names::updatable_program_list,
                           {{names::program_list_name, names::program_list_update_state,
                             names::program_list_new_version, names::program_list_description},
                            {120, 120, 70, 214},
                            {true, true, false, true}});
}

PanelInfo& appendUpdatedProgramList(PanelInfo& panel) {
  // The new version is looked up too: a version text without an entry shows unchanged.
  return appendProgramGrid(panel, names::updated_program_list,
                           {{names::program_list_name, names::program_list_new_version,
                             names::program_list_update_date, names::program_list_description},
                            {120, 70, 120, 214},
                            {true, true, false, true}});
}

}  // namespace tessaband::helmswardn
