// The service on a machine whose disk is low: a small tmpfs of the test's own mounted over its
// machine root (needs root). The service does not start, and says why: on its standard error when
// run by hand, and as the reason of the failed start when the service manager starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/scm.h"
#include "platform/testing/small_disk.h"
#include "testsupport/machine_root.h"

namespace scm = tessaband::platform::scm;

namespace {

const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
const std::string kProgram = std::string(TB_BINARY_DIR) + "/service/mtesskrn";
const std::string kReason = "the service does not start: the system disk has less than 500 MiB free";

// A disk with a little room and one full to its last byte (the program's output, which the
// manager reads its reason from, cannot be written there): the same refusal and the same reason.
TEST(ServiceLowDisk, AStartOnALowDiskIsRefusedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "no room" : "a little room");
    tessaband::test::MachineRoot machine;
    tessaband::platform::testing::SmallDisk small(machine.path(), "size=16m,mode=0755");
    ASSERT_TRUE(small.mounted());
    ASSERT_EQ(tessaband::test::runProcess({kCtl, "service", "create", "LowDiskSvc", "--binpath", kProgram})
                  .exitCode,
              0);
    if (full) {
      ASSERT_TRUE(small.fillUp("filler"));
    }

    const auto byHand = tessaband::test::runProcess({kProgram});
    EXPECT_EQ(byHand.exitCode, 0);
    EXPECT_NE(byHand.output.find(kReason), std::string::npos) << byHand.output;

    const scm::Result said = scm::startService("LowDiskSvc", {}, 10000);
    EXPECT_FALSE(said);
    EXPECT_EQ(said.error, scm::kErrorServiceRequestTimeout);
    EXPECT_NE(said.message.find(kReason), std::string::npos) << said.message;
    scm::ServiceStatusProcess status;
    ASSERT_TRUE(scm::queryServiceStatus("LowDiskSvc", status));
    EXPECT_EQ(status.processId, 0);
    if (full) std::filesystem::remove(machine.path() / "filler");
    EXPECT_EQ(tessaband::test::runProcess({kCtl, "service", "delete", "LowDiskSvc"}).exitCode, 0);
  }
}

}  // namespace
