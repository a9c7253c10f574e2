// Installs the system's service through CommandFactory::createServiceManager, as the main program
// does from its own folder: the test stages this program where the main program lies and reads the
// service's program path back. Exit code 0 when the service was installed, 1 otherwise.
#include "installer/helmswardn/commands/CommandFactory.h"
#include "installer/helmswardn/model/ServiceManager.h"

int main() {
  auto manager = tessaband::helmswardn::CommandFactory::createServiceManager(L"probe");
  return manager && manager->install() ? 0 : 1;
}
