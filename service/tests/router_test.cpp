// The router's view of who stands behind an end point: the process pinned when it registered,
// never whatever process holds that number later.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "messaging/Message.h"
#include "service/MessageDestination.h"
#include "service/MessageRouter.h"
#include "service/PluginManagerManipulator.h"
#include "testsupport/machine_root.h"

using namespace tessaband::helmswardk;
using tessaband::plugin::MessageActor;

namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = MessageRouter::create(manipulator);
    ASSERT_TRUE(router);
  }
  void TearDown() override {
    if (router) router->shutdown();
  }

  tessaband::test::MachineRoot root;
  std::shared_ptr<PluginManagerManipulator> manipulator = std::make_shared<PluginManagerManipulator>(nullptr);
  std::shared_ptr<MessageRouter> router;
};

TEST_F(RouterTest, AnEndedRegisteredProcessStandsForNobody) {
  const MessageActor actor(L"tbwatched", L"");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(router->addDestination(MessageDestination::create(actor)));
  ASSERT_TRUE(router->notifyReadyOfDestination(
      actor, std::make_shared<ProcessId>(static_cast<std::uint32_t>(child))));
  EXPECT_EQ(router->registeredProcessId(actor), static_cast<std::uint32_t>(child));

  // Once it has ended, its number lends no authority, whoever is given that number next.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(router->registeredProcessId(actor), 0u);
}

}  // namespace
