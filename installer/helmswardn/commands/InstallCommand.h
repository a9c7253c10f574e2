#pragma once
#include <boost/program_options.hpp>

#include <memory>

#include "installer/helmswardn/commands/CommandIF.h"

namespace tessaband::helmswardn {

// Switch install: installs every program of the package, writes the manual-update setting, then
// tells the log-transmission plug-in the consent and the install type and sets the driver-update
// notification (those three best effort). install_result records the outcome unless an exception
// ended the run.
class InstallCommand : public CommandIF {
 public:
  InstallCommand(std::shared_ptr<ModelAPI> model, boost::program_options::variables_map options);
  bool execute(error::ErrorDetails& details) override;

  // Sent to the log-transmission plug-in: 2 by a driver installer (wins), 1 from CD, 0 otherwise.
  int installType() const;

  boost::program_options::variables_map m_options;
};

}  // namespace tessaband::helmswardn
