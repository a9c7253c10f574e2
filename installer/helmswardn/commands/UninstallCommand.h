#pragma once
#include <memory>
#include <string>

#include "installer/helmswardn/commands/CommandIF.h"

namespace tessaband::helmswardn {

// Switch uninstall: stops and uninstalls every program, destroys the model's plug-in framework
// (its stop notice goes to the service), stops and deletes the service, deletes the product's
// registry keys and the service's key, and removes "_temp/" of the shared data folder with the
// temporary folders of every program. Every step is tried whatever the others gave, and each
// failure writes its own "[Error]" line; true only when all of them succeeded.
//
// The removal works from descriptors: a link that another account planted there goes, its target
// stays; another account's folder is neither entered nor removed, and the step then fails.
class UninstallCommand : public CommandIF {
 public:
  explicit UninstallCommand(std::shared_ptr<ModelAPI> model);
  bool execute(error::ErrorDetails& details) override;
  std::string failure() const override { return m_failure; }

 private:
  std::string m_failure;
};

}  // namespace tessaband::helmswardn
