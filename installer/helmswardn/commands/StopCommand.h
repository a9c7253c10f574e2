#pragma once
#include <memory>

#include "installer/helmswardn/commands/CommandIF.h"

namespace tessaband::helmswardn {

// Switch stop: stops every program's processes, destroys the model's plug-in framework (its stop
// notice goes to the service) and stops the service, each step tried whatever the one before
// gave. True when the programs and the service were stopped.
class StopCommand : public CommandIF {
 public:
  explicit StopCommand(std::shared_ptr<ModelAPI> model);
  bool execute(error::ErrorDetails& details) override;
};

}  // namespace tessaband::helmswardn
