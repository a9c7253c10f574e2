/*
 * Checks the machine root and kernel object prefix: without TESSABAND_ROOT they are the production
 * path and an empty prefix, and each scoped test machine gets a prefix of its own.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/machine_root.h"

using tessaband::platform::kernelObjectPrefix;
using tessaband::platform::machineRoot;

TEST(MachineRoot, DefaultRootKeepsProductionNames) {
  const char* saved = std::getenv("TESSABAND_ROOT");
  // Copied before unsetenv, because the pointer from getenv may not stay valid once the
  // environment changes.
  std::string keep = saved ? saved : "";
  ::unsetenv("TESSABAND_ROOT");
  EXPECT_EQ(machineRoot(), "/var/lib/tessaband");
  EXPECT_EQ(kernelObjectPrefix(), "");
  if (saved) ::setenv("TESSABAND_ROOT", keep.c_str(), 1);
}

TEST(MachineRoot, EachTestMachineHasItsOwnPrefix) {
  std::string first, second;
  {
    tessaband::test::MachineRoot m;
    EXPECT_EQ(machineRoot(), m.path());
    first = kernelObjectPrefix();
  }
  {
    tessaband::test::MachineRoot m;
    second = kernelObjectPrefix();
  }
  EXPECT_EQ(first.size(), 15u);  // "tb" + 12 hex digits + "_"
  EXPECT_EQ(first.rfind("tb", 0), 0u);
  EXPECT_NE(first, second);
}
