#pragma once
// The three program grids: the available programs of the main dialog's first page, the updatable
// programs offered for download and the programs the last installation updated. Each step declares
// its grid item on the panel: a table model with the column ids and no rows (the controllers fill
// the rows), the grid's settings, no rule.
#include "flowui/Declarations.h"

namespace tessaband::helmswardn {

namespace names {
inline constexpr const wchar_t* available_program_list = L"available_program_list";
inline constexpr const wchar_t* updatable_program_list = L"updatable_program_list";
inline constexpr const wchar_t* updated_program_list = L"updated_program_list";
// The column ids, which are wording ids of the column labels.
inline constexpr const wchar_t* program_list_name = L"program_list_name";
inline constexpr const wchar_t* program_list_version = L"program_list_version";
inline constexpr const wchar_t* program_list_update_date = L"program_list_update_date";
inline constexpr const wchar_t* program_list_description = L"program_list_description";
inline constexpr const wchar_t* program_list_update_state = L"program_list_update_state";
inline constexpr const wchar_t* program_list_new_version = L"program_list_new_version";
}  // namespace names

// Each returns the panel, so that calls chain.
flowui::PanelInfo& appendAvailableProgramList(flowui::PanelInfo& panel);
flowui::PanelInfo& appendUpdatableProgramList(flowui::PanelInfo& panel);
flowui::PanelInfo& appendUpdatedProgramList(flowui::PanelInfo& panel);

}  // namespace tessaband::helmswardn
