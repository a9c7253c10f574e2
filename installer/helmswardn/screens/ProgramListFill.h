#pragma once
// The rows of the three program lists, built from the engine's program rows and put into the
// panel's table models. Each fill builds one row per program, in the list's order, and replaces the
// rows of the named table model; without such a model, or when the model of that name is no table,
// nothing changes. Every cell is a plain text: wording ids in the name, state and description
// columns, engine texts in the version and date columns.
#include <memory>

#include "flowui/ViewModel.h"
#include "installer/helmswardn/model/ProgramManager.h"

namespace tessaband::helmswardn {

// "updatable_program_list": name; "program_list_update_state_new" for a non-zero update state, else
// "program_list_update_state_update"; new version; description.
void fillUpdatableProgramList(const std::shared_ptr<flowui::ViewModelContainer>& models,
                              const ProgramInfoList& programs);
// "updated_program_list": name; new version; update date; description.
void fillUpdatedProgramList(const std::shared_ptr<flowui::ViewModelContainer>& models,
                            const ProgramInfoList& programs);
// "available_program_list": name; installed version; update date; description.
void fillAvailableProgramList(const std::shared_ptr<flowui::ViewModelContainer>& models,
                              const ProgramInfoList& programs);

}  // namespace tessaband::helmswardn
