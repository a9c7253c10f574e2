// The main program's own check of a request's sender, behind the router's: the silent update check
// and the driver-update check serve root and the program's own user alone. A request that names
// anyone else (or nobody) is answered 403 with an "[Error]" line and reaches neither the model nor
// the notify mutex.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "installer/helmswardn/program/Handlers.h"
#include "installer/helmswardn/program/RunState.h"
#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "messaging/ResponseSender.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace {

using ::SystemInfo;
using tessaband::helmswardn::RunState;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using tessaband::test::LogCapture;

const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"mtessman"));

struct Answer {
  int type;  // 0 Accept, 1 Progress, 2 Complete, 3 Error
  std::optional<MessageError> error;
};

class Recorder : public tessaband::plugin::ResponseSender {
 public:
  Recorder() : ResponseSender(nullptr) {}
  bool sendAccept(Message&) override { return record({0, std::nullopt}); }
  bool sendProgress(Message&, std::uint8_t) override { return record({1, std::nullopt}); }
  bool sendComplete(Message&) override { return record({2, std::nullopt}); }
  bool sendError(Message&, const MessageError& e) override { return record({3, e}); }
  bool record(Answer a) {
    answers.push_back(std::move(a));
    return true;
  }
  std::vector<Answer> answers;
};

using Handler = void (*)(RunState&, const Message&, tessaband::plugin::ResponseSender&);

struct Resource {
  const char* name;
  Handler handler;
  Message::Method method;
  const wchar_t* path;
};

const Resource kResources[] = {
    {"silent update check", &tessaband::helmswardn::setup::handleSilentUpdateCheckRequest,
     Message::METHOD_GET, L"/newer_tessaband/update_check/silent"},
    {"driver-update check", &tessaband::helmswardn::setup::handleNotifyDriverUpdateCheckRequest,
     Message::METHOD_POST, L"/resource_notify_driver_updatecheck"},
};

Message requestFrom(const Resource& r, const std::wstring& user) {
  return Message(MessageActor(L"mtessman", L"alice"), MessageActor(L"mtessntf", user), L"0000-uuid", r.method,
                 r.path);
}

// Another account, nobody, and names that only look like the own user or root.
TEST(MtessmanHandlersSender, AForeignSenderIsRefusedWith403AndAnErrorLine) {
  tessaband::test::MachineRoot machine;
  const std::wstring root = SystemInfo().getLocalSystemUserName();
  const std::wstring senders[] = {L"mallory", L"", L"alice2", L"alic", L"alice ", root + L"x"};
  for (const Resource& r : kResources) {
    for (const std::wstring& sender : senders) {
      SCOPED_TRACE(std::string(r.name) + " from \"" + StringUtl::toUtf8(sender) + "\"");
      RunState state;
      state.userName = L"alice";
      Recorder recorder;
      const std::size_t mark = LogCapture::mark();
      r.handler(state, requestFrom(r, sender), recorder);
      ASSERT_EQ(recorder.answers.size(), 1u) << "the refusal is the only answer: no Accept";
      EXPECT_EQ(recorder.answers[0].type, 3);
      EXPECT_EQ(recorder.answers[0].error->getCode(), 403);
      EXPECT_NE(recorder.answers[0].error->getDetails().find(L"is not allowed for this account"),
                std::wstring::npos);
      EXPECT_TRUE(state.handled.load()) << "the run's request wait ends";
      EXPECT_FALSE(state.model) << "no model was made for it";
      const std::string log = LogCapture::since(mark);
      EXPECT_NE(log.find("[Error]"), std::string::npos) << log;
      EXPECT_NE(log.find("serves root and this program's user only"), std::string::npos) << log;
      // The notify mutex stays free for the program's own deliveries.
      NamedMutex notify(tessaband::helmswardn::kNotifyMutexName);
      EXPECT_TRUE(notify.create());
    }
  }
}

// Root and the program's own user pass the check: the driver-update check of a run that was not
// started for a request answers Accept and Complete at once.
TEST(MtessmanHandlersSender, RootAndTheOwnUserPass) {
  tessaband::test::MachineRoot machine;
  const Resource& driver = kResources[1];
  for (const std::wstring& sender : {std::wstring(L"alice"), SystemInfo().getLocalSystemUserName()}) {
    SCOPED_TRACE(StringUtl::toUtf8(sender));
    RunState state;
    state.userName = L"alice";
    Recorder recorder;
    driver.handler(state, requestFrom(driver, sender), recorder);
    ASSERT_EQ(recorder.answers.size(), 2u);
    EXPECT_EQ(recorder.answers[0].type, 0);
    EXPECT_EQ(recorder.answers[1].type, 2);
    EXPECT_TRUE(state.handled.load());
  }
}

}  // namespace
