// The icon factory and the icon controllers against a stand-in service that answers mtessdly's
// requests: which request makes which icon, what is registered for it, and what a click, a drop and
// the end of an icon send. No display: the icons are made, never shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "messaging/MessageResponse.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/client/tumbe_defs.h"
#include "plugins/notifier/NotificationControllers.h"
#include "plugins/notifier/TaskBarIconFactory.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"
#include "wording/LangDB.h"

using namespace std::chrono_literals;
using tessaband::pandrelo::TaskBarIconFactory;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::errorReply;
using tessaband::test::LogCapture;
namespace key = tessaband::pandrelo::key;
namespace resource = tessaband::pandrelo::resource;
namespace tumbe = tessaband::tumbe;

namespace {

// Initialised at namespace scope, so the framework environment is registered before any test of
// this program runs.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"notifiericontest");

// Holds a single title although the factory is asked for several kinds of icon: the tests compare
// getName(), so the title texts don't matter here.
std::shared_ptr<LangDB> wording() { return LangDB::create({{L"exist_update_icon_title", L"Updates"}}, {}); }

// The message id is the same in every request. What ties a registration to its execution and
// unregistration is the request_id read from the registration, not this id.
Message request(const std::wstring& resourcePath) {
  return Message(MessageActor(L"mtessntf", L"root"), MessageActor(L"mtessman", L"root"), L"id-1",
                 Message::METHOD_POST, resourcePath);
}

// A notification request with every key; `drop` names keys to leave out.
Message notification(const std::wstring& resourcePath, std::int64_t type, std::int64_t event,
                     const std::vector<std::wstring>& drop = {}) {
  // The full message is built first and then copied key by key into `out`, so a dropped key is
  // absent from the result instead of being present as an empty text or a zero.
  Message m = request(resourcePath);
  m.setIntegerData(key::notification_type, type);
  m.setIntegerData(key::notification_event, event);
  m.setStringData(key::executable_file_path, L"/opt/tessaband/mtessman/mtessman");
  m.setStringData(key::arguments, L"-u");
  m.setIntegerData(key::processid, 4242);
  Message out = request(resourcePath);
  for (const auto& k : m.getDataKeys()) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    // The data type is kept in the copy, because the factory tells a number from a text. Only
    // these two types occur here; a key of a third type would need its own branch.
    if (m.getDataType(k) == Message::DATA_STRING)
      out.setStringData(k, m.getStringData(k));
    else
      out.setIntegerData(k, m.getIntegerData(k));
  }
  return out;
}

// Each test gets a connected `framework` for the factory and the `service` that answers it. The
// tests drive an icon directly and then read from the service which requests that caused.
class IconsTest : public tessaband::test::ConnectedFrameworkTest<> {
 protected:
  IconsTest() : ConnectedFrameworkTest("tbntficon", 2000ms) {}
  void SetUp() override {
    // An ASSERT that fails inside connect() leaves only connect(). The macro makes SetUp stop too,
    // before it sets answers on a service that may not be there.
    ASSERT_NO_FATAL_FAILURE(connect({}));
    // By default all three requests are accepted and completed. Tests that need a refusal call
    // autoAnswer again for the resource and count on the later answer taking over.
    for (const auto* r :
         {tumbe::resource::registration, tumbe::resource::execution, tumbe::resource::unregistration})
      service->autoAnswer(Message::METHOD_POST, r, {acceptReply, completeReply});
  }

  // Takes the next matching request, so a second call sees only a further one. `wait` is an upper
  // limit when a request is expected, but is spent in full when none comes; checks for absence
  // therefore pass a short one.
  std::optional<Message> sent(const wchar_t* resourcePath, std::chrono::milliseconds wait = 5s) {
    return service->nextRequest(Message::METHOD_POST, resourcePath, wait);
  }
};

TEST_F(IconsTest, FactoryMakesTheIconOfEachRequestAndRegistersOnlyForAnIconShown) {
  struct Case {
    const char* name;
    Message message;
    std::wstring icon;  // empty: none
    bool registers;
    const char* line;  // the "[Error]" text expected, or null
  };
  // Only the function key is set: a proxy request carries no type, event or launch data, and none
  // of its icons registers a launch.
  const auto fn = [](const wchar_t* value) {
    Message m = request(resource::proxy);
    m.setStringData(key::proxy_request_function, value);
    return m;
  };
  // The number is left out and put back as the text "0". As a number, 0 makes an icon (case "type
  // 0"), so only the data type can be the reason for the refusal.
  Message wrongKind = notification(resource::update, 0, 0, {key::notification_type});
  wrongKind.setStringData(key::notification_type, L"0");
  // A null `line` means that the log isn't checked, not that it must be silent. The last proxy
  // case shows the fallback: an unknown function still makes the log transmission icon, where an
  // unknown type or resource makes none.
  const Case cases[] = {
      {"type 0", notification(resource::update, 0, 0), L"exist_update_icon", true, nullptr},
      {"type 1", notification(resource::update, 1, 0), L"done_update_icon", true, nullptr},
      {"type 2", notification(resource::update, 2, 0), L"exist_updatable_driver_icon", true, nullptr},
      {"type 3", notification(resource::update, 3, 0), L"", false, "unknown notification_type"},
      {"event 1", notification(resource::update, 0, 1), L"", false, "unknown event_type"},
      {"no type", notification(resource::update, 0, 0, {key::notification_type}), L"", false, nullptr},
      {"no event", notification(resource::update, 0, 0, {key::notification_event}), L"", false, nullptr},
      {"no path", notification(resource::update, 0, 0, {key::executable_file_path}), L"", false,
       "unknown event_type"},
      {"no arguments", notification(resource::update, 0, 0, {key::arguments}), L"", false,
       "unknown event_type"},
      {"no process", notification(resource::update, 0, 0, {key::processid}), L"", false,
       "unknown event_type"},
      {"type as text", wrongKind, L"", false, nullptr},
      {"driver", notification(resource::updatabledriver, 2, 0), L"exist_updatable_driver_icon", true,
       nullptr},
      {"driver without arguments", notification(resource::updatabledriver, 2, 0, {key::arguments}), L"",
       false, nullptr},
      {"driver without process", notification(resource::updatabledriver, 2, 0, {key::processid}), L"", false,
       "unknown event_type"},
      {"another resource", notification(L"/notification/other/", 0, 0), L"", false, "unknown resource"},
      {"proxy auto update", fn(L"key_proxy_request_function_auto_update"), L"need_proxy_auth_auto_update",
       false, nullptr},
      {"proxy driver", fn(L"key_proxy_request_function_updatable_driver"),
       L"need_proxy_auth_updatable_driver", false, nullptr},
      {"proxy log", fn(L"key_proxy_request_function_log_transmission"), L"need_proxy_auth_log_transmission",
       false, nullptr},
      {"proxy other", fn(L"anything"), L"need_proxy_auth_log_transmission", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits the log search to this case. Several cases expect the same text: without the mark,
    // the "unknown event_type" logged for "event 1" would also satisfy "no path".
    const std::size_t mark = LogCapture::mark();
    TaskBarIconFactory factory(c.message, framework.get());
    // create() hands over a raw pointer, null when there is no icon. The unique_ptr owns it, so
    // that reset() below can mark the icon's end.
    std::unique_ptr<tessaband::taskbarui::TaskBarIcon> icon(factory.create(wording()));
    EXPECT_EQ(icon ? icon->getName() : std::wstring(), c.icon);
    // The wait for a request that must not come is always used up. 15 of the 19 cases register
    // nothing, which costs 15 x 50 ms = 0.75 s here instead of 75 s with the 5 s limit.
    const auto registration = sent(tumbe::resource::registration, c.registers ? 5s : 50ms);
    ASSERT_EQ(registration.has_value(), c.registers);
    if (registration) {
      EXPECT_EQ(registration->getStringData(tumbe::key::executable_file_path),
                L"/opt/tessaband/mtessman/mtessman");
      EXPECT_EQ(registration->getIntegerData(tumbe::key::processid), 4242);
    }
    if (c.line) {
      EXPECT_NE(LogCapture::since(mark).find(c.line), std::string::npos);
    }
    // The icon's end forgets its launch.
    const std::wstring id = registration ? registration->getStringData(tumbe::key::request_id) : L"";
    // Ended inside the loop, so that the unregistration is sent and taken before the next case
    // starts.
    icon.reset();
    if (registration) {
      const auto unregistration = sent(tumbe::resource::unregistration);
      ASSERT_TRUE(unregistration);
      EXPECT_EQ(unregistration->getStringData(tumbe::key::request_id), id);
    }
  }
  // A type below the range gives an empty name.
  EXPECT_TRUE(TaskBarIconFactory::toIconName(-1).empty());
}

TEST_F(IconsTest, RefusedRegistrationMakesNoIcon) {
  // Replaces the fixture's completing answer for this one resource; the other two stay as they
  // were.
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::registration,
                      {acceptReply, errorReply(L"com.test.mtessdly", 3)});
  TaskBarIconFactory factory(notification(resource::update, 0, 0), framework.get());
  std::unique_ptr<tessaband::taskbarui::TaskBarIcon> icon(factory.create(wording()));
  EXPECT_FALSE(icon);
  // The registration was really asked for, so the missing icon comes from the refusal. As nothing
  // was registered, nothing may be unregistered either.
  EXPECT_TRUE(sent(tumbe::resource::registration));
  EXPECT_FALSE(sent(tumbe::resource::unregistration, 200ms));
}

// A click executes the launch once; the end of the icon always asks to forget it (refused after
// the execution, which changes nothing).
TEST_F(IconsTest, UpdateControllerExecutesOnClickAndForgetsAtItsEnd) {
  // The unclicked round goes first because the refusal set in the clicked round stays in force for
  // the service; in this order the first round still gets the completing answer.
  for (const bool click : {false, true}) {
    SCOPED_TRACE(click ? "clicked" : "not clicked");
    if (click)
      service->autoAnswer(Message::METHOD_POST, tumbe::resource::unregistration,
                          {acceptReply, errorReply(L"com.test.mtessdly", 2)});
    TaskBarIconFactory factory(notification(resource::update, 0, 0), framework.get());
    std::unique_ptr<tessaband::taskbarui::TaskBarIcon> icon(factory.create(wording()));
    ASSERT_TRUE(icon);
    const auto registration = sent(tumbe::resource::registration);
    ASSERT_TRUE(registration);
    const std::wstring id = registration->getStringData(tumbe::key::request_id);
    if (click) {
      // The icon is never shown, so the flag is raised by hand. Otherwise the check that the click
      // lowers it would pass without the click doing anything.
      tessaband::taskbarui::setIconShown(true);
      wxTaskBarIconEvent down(wxEVT_TASKBAR_LEFT_DOWN, icon.get());
      icon->ProcessEvent(down);
      // A click on the balloon is a second way to the same launch. Sent after the click on the
      // icon, it must not cause a second execution.
      wxTaskBarIconEvent balloon(wxEVT_TASKBAR_BALLOON_CLICK, icon.get());
      icon->ProcessEvent(balloon);
      const auto execution = sent(tumbe::resource::execution);
      ASSERT_TRUE(execution);
      EXPECT_EQ(execution->getStringData(tumbe::key::request_id), id);
      EXPECT_FALSE(sent(tumbe::resource::execution, 200ms)) << "one launch per icon";
      EXPECT_FALSE(tessaband::taskbarui::isIconShown());
    }
    icon.reset();
    const auto unregistration = sent(tumbe::resource::unregistration);
    ASSERT_TRUE(unregistration);
    EXPECT_EQ(unregistration->getStringData(tumbe::key::request_id), id);
    // Holds for both rounds: the end of an icon only forgets the launch and never starts it.
    EXPECT_FALSE(sent(tumbe::resource::execution, 100ms));
  }
}

TEST_F(IconsTest, NeedProxyIconReportsExactlyOneOfClickAndDrop) {
  enum class Action { none, click, timeout };
  struct Case {
    const char* name;
    Action action;
    int clicks;
    int drops;
  };
  // Each row adds up to one, since whoever waits for the outcome must hear exactly one of the two.
  // A timeout counts as neither: its drop comes only when the icon ends.
  const Case cases[] = {
      {"replaced unclicked", Action::none, 0, 1},
      {"clicked", Action::click, 1, 0},
      {"timed out, then replaced", Action::timeout, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callbacks hold references to these counters, so they are declared before the factory and
    // the icon and outlive both.
    int clicks = 0, drops = 0;
    Message m = request(resource::proxy);
    m.setStringData(key::proxy_request_function, L"key_proxy_request_function_auto_update");
    TaskBarIconFactory factory(m, framework.get());
    factory.setClickCallback([&] { ++clicks; });
    factory.setDropCallback([&] { ++drops; });
    std::unique_ptr<tessaband::taskbarui::TaskBarIcon> icon(factory.create(wording()));
    ASSERT_TRUE(icon);
    tessaband::taskbarui::setIconShown(true);
    if (c.action == Action::click) {
      wxTaskBarIconEvent down(wxEVT_TASKBAR_LEFT_DOWN, icon.get());
      icon->ProcessEvent(down);
      // The same event again: the counter must stay at 1.
      icon->ProcessEvent(down);
      EXPECT_FALSE(tessaband::taskbarui::isIconShown());
    } else if (c.action == Action::timeout) {
      wxTaskBarIconEvent timeout(wxEVT_TASKBAR_BALLOON_TIMEOUT, icon.get());
      icon->ProcessEvent(timeout);
      EXPECT_FALSE(tessaband::taskbarui::isIconShown());
      EXPECT_EQ(drops, 0) << "the icon stays after its balloon";
    }
    // Destroying the icon stands for its replacement. The drop is reported here, which is why the
    // counters are compared only afterwards.
    icon.reset();
    // Tells most in the "replaced unclicked" case, where no event has lowered the flag and the
    // icon's end alone must do it.
    EXPECT_FALSE(tessaband::taskbarui::isIconShown());
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_EQ(drops, c.drops);
  }
}

// A proxy request whose icon cannot be made at all still hears its drop (it would wait forever).
TEST_F(IconsTest, NeedProxyRequestWithoutIconHearsItsDrop) {
  int drops = 0;
  TaskBarIconFactory factory(request(resource::proxy), framework.get());  // no function key
  factory.setDropCallback([&] { ++drops; });
  EXPECT_EQ(factory.create(wording()), nullptr);
  // Checked while the factory still exists, so the drop must have come from create() itself and
  // not from the factory's end.
  EXPECT_EQ(drops, 1);
  TaskBarIconFactory noWording(request(resource::proxy), framework.get());
  noWording.setDropCallback([&] { ++drops; });
  EXPECT_EQ(noWording.create(nullptr), nullptr);
  // The counter is shared by both factories: one drop from each makes 2.
  EXPECT_EQ(drops, 2);
}

}  // namespace
