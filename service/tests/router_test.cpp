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
using tessaband::plugin::Message;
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

TEST_F(RouterTest, WhoMayNameTheProcessOwner) {
  const MessageActor to(L"tbecho", L"");
  struct Case {
    const char* what;
    std::uint32_t uid;
    const wchar_t* owner;  // null: none
    bool allowed;
  };
  const Case cases[] = {
      {"root names any user", 0, L"somebody", true},
      {"no owner named", 4242, nullptr, true},
      {"an empty owner names nobody", 4242, L"", true},
      {"another account names root", 4242, L"root", false},
      {"an unknown account names anybody", 4242, L"somebody", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m(to, MessageActor(L"tbclient", L"x"), L"id", Message::METHOD_GET, L"/echo/");
    if (c.owner) m.setStringData(L"process_owner", c.owner);
    EXPECT_EQ(MessageRouter::mayNameProcessOwner(m, {c.uid, c.uid, 1}), c.allowed);
  }
}

}  // namespace
