// The displays of an X server of the test's own, and no display at all.
#include <gtest/gtest.h>

#include "plugins/logtransmission/probes/printer_sources.h"
#include "testsupport/gui/xvfb_server.h"

using tessaband::lidra::XrandrDisplaySource;

TEST(XrandrDisplays, OneMonitorOfTheVirtualScreen) {
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  const auto monitors = XrandrDisplaySource(server.display()).activeMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(std::to_string(monitors[0].width) + "x" + std::to_string(monitors[0].height), "1280x1024");
}

TEST(XrandrDisplays, NoDisplayGivesNoMonitor) {
  // A display number far above those that servers take (they take the lowest free one): the number
  // of a server just stopped could be taken again at once by a test running beside this one.
  EXPECT_TRUE(XrandrDisplaySource(":64999").activeMonitors().empty());
}
