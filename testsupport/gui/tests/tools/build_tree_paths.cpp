// Prints where the test support puts a machine and the screenshots when run from where it lies:
// "machine <path>" and "screenshots <path>".
#include <cstdio>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/machine_root.h"

int main() {
  tessaband::test::MachineRoot machine;
  std::printf("machine %s\nscreenshots %s\n", machine.path().c_str(),
              tessaband::test::gui::screenshotFolder().c_str());
  return 0;
}
