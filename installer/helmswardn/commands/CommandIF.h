#pragma once
// A command of the main program: made for one job, executed once by its caller and destroyed.
// execute never lets an exception out; it always leaves a meaningful error record behind and
// answers the command's own result (not always success: for the update check it means that a
// newer version exists).
#include <memory>
#include <string>

#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/model/ModelAPI.h"

namespace tessaband::helmswardn {

class CommandIF {
 public:
  explicit CommandIF(std::shared_ptr<ModelAPI> model) : m_model(std::move(model)) {}
  virtual ~CommandIF() = default;
  CommandIF(const CommandIF&) = delete;
  CommandIF& operator=(const CommandIF&) = delete;

  virtual bool execute(error::ErrorDetails& details) = 0;
  // After a failed execute: one line that says why for whoever ran the command, empty when the
  // command gives none.
  virtual std::string failure() const { return std::string(); }

  std::shared_ptr<ModelAPI> m_model;
};

}  // namespace tessaband::helmswardn
