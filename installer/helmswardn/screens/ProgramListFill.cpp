/*
 * Converts program lists into table rows for three panels' lists. The public functions differ only
 * in the table name and in the cells they build; the shared fill helper walks the programs, finds
 * the table and replaces its rows.
 */
#include "installer/helmswardn/screens/ProgramListFill.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessaband::helmswardn {

namespace {

using flowui::ModelTableModel;

ModelTableModel::Cell cell(std::wstring text) { return ModelTableModel::Cell{std::move(text), nullptr}; }

// An empty program list still reaches setRows and so clears the table, while a missing container
// or table leaves everything as it was.
void fill(const std::shared_ptr<flowui::ViewModelContainer>& models, const wchar_t* tableName,
          const ProgramInfoList& programs,
          const std::function<ModelTableModel::Row(const ProgramInfo&)>& rowOf) {
  if (!models) return;
  std::vector<ModelTableModel::Row> rows;
  rows.reserve(programs.size());
  for (const auto& program : programs) {
    // Null entries are skipped, so a row index need not equal the program's index: with a null
    // second entry out of three, the third program lands in row 1, counted from zero.
    if (program) rows.push_back(rowOf(*program));
  }
  std::shared_ptr<flowui::ViewModel> model;
  if (!models->getModel(tableName, model) || !model ||
      model->getKind() != flowui::ViewModel::KIND_MODEL_TABLE)
    return;
  // The kind was checked above; the cast still gets its own null test before use.
  const auto table = std::dynamic_pointer_cast<ModelTableModel>(model);
  if (table) table->setRows(std::move(rows));
}

}  // namespace

void fillUpdatableProgramList(const std::shared_ptr<flowui::ViewModelContainer>& models,
                              const ProgramInfoList& programs) {
  fill(models, L"updatable_program_list", programs, [](const ProgramInfo& p) {
    // Cells are matched to columns by position, so their order must follow the table's columns. An
    // update state of 0 gives the update wording; 1 or another non-zero value gives the new one.
    return ModelTableModel::Row{
        cell(p.getNameKey()),
        cell(p.update_state != 0 ? L"program_list_update_state_new" : L"program_list_update_state_update"),
        cell(p.getNewVersion()), cell(p.getDescriptionKey())};
  });
}

void fillUpdatedProgramList(const std::shared_ptr<flowui::ViewModelContainer>& models,
                            const ProgramInfoList& programs) {
  fill(models, L"updated_program_list", programs, [](const ProgramInfo& p) {
    return ModelTableModel::Row{cell(p.getNameKey()), cell(p.getNewVersion()), cell(p.getUpdateDate()),
                                cell(p.getDescriptionKey())};
  });
}

void fillAvailableProgramList(const std::shared_ptr<flowui::ViewModelContainer>& models,
                              const ProgramInfoList& programs) {
  fill(models, L"available_program_list", programs, [](const ProgramInfo& p) {
    return ModelTableModel::Row{cell(p.getNameKey()), cell(p.getVersion()), cell(p.getUpdateDate()),
                                cell(p.getDescriptionKey())};
  });
}

}  // namespace tessaband::helmswardn
