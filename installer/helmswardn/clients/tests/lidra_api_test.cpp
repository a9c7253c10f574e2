// The log-transmission client against the test service stand-in in this process: what the two
// requests carry, which answers end them, and the calls that end without a final answer.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "installer/helmswardn/clients/LidraAPI.h"
#include "installer/helmswardn/clients/tests/client_test_support.h"

using namespace std::chrono_literals;
using namespace client_test;
using tessaband::lidra::LidraAPI;

namespace {

// Checks the two blocking log-transmission requests by running them on a second thread while the
// test thread answers as the plug-in. A call returns true for a Complete and false for an Error, a
// failed send or an expired limit; an Accept alone leaves it waiting. Most checks pair the
// returned value with the log, read from a mark taken before the call, because the callbacks'
// trace lines show what ran and when it finished.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"lidratest");

class LidraApiTest : public ClientTest {};

TEST_F(LidraApiTest, RequestsCarryTheirValueAndEndOnlyWithCompleteOrError) {
  // One request and its final answer. The value is held in 64 bits for both kinds; for a boolean,
  // 1 stands for true and 0 for false.
  struct Row {
    const char* name;
    std::function<bool(PluginFramework&)> call;
    const wchar_t* resource;
    const wchar_t* key;
    Message::DataType kind;
    std::int64_t value;
    bool completes;
    const char* tag;
  };
  // The rows' lambdas hold these by reference, so they have to outlive the table.
  const int two = 2;
  const int negative = -5;
  // The log tag is listed separately because it does not follow from the resource: the participate
  // tag adds "resource_" and "_request" to the name, while the install type's tag equals its
  // resource without the slashes.
  const Row rows[] = {
      {"consent on, Complete", [](PluginFramework& f) { return LidraAPI::requestParticipate(f, true); },
       L"/log_transmission_participate/", L"log_transmission_participate", Message::DATA_BOOL, 1, true,
       "resource_log_transmission_participate_request"},
      {"consent off, Error", [](PluginFramework& f) { return LidraAPI::requestParticipate(f, false); },
       L"/log_transmission_participate/", L"log_transmission_participate", Message::DATA_BOOL, 0, false,
       "resource_log_transmission_participate_request"},
      {"install type 2, Complete",
       [&](PluginFramework& f) { return LidraAPI::requestSetTessabandInstallType(f, two); },
       L"/resource_log_transmission_tessaband_install_type/", L"tessaband_install_type",
       Message::DATA_INTEGER, 2, true, "resource_log_transmission_tessaband_install_type"},
      {"negative install type keeps its sign, Error",
       [&](PluginFramework& f) { return LidraAPI::requestSetTessabandInstallType(f, negative); },
       L"/resource_log_transmission_tessaband_install_type/", L"tessaband_install_type",
       Message::DATA_INTEGER, -5, false, "resource_log_transmission_tessaband_install_type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t mark = LogCapture::mark();
    // The task refers to this iteration's row. If an assertion leaves the test early, the future's
    // destructor still waits for the call to end, so the row stays valid.
    auto call = std::async(std::launch::async, [&] { return row.call(*framework); });
    const auto request = service->nextRequest(Message::METHOD_POST, row.resource);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->to().plugin(), L"mtesslog");
    EXPECT_EQ(request->to().user(), L"");  // the instance of the caller's user
    // Asserted before the value is read, since the kind decides which getter applies below.
    ASSERT_EQ(request->getDataType(row.key), row.kind);
    if (row.kind == Message::DATA_BOOL) {
      EXPECT_EQ(request->getBooleanData(row.key), row.value != 0);
    } else {
      // Compared in 64 bits, so an install type of -5 widened without its sign would arrive as
      // 4294967291 and fail.
      EXPECT_EQ(request->getIntegerData(row.key), row.value);
    }
    ASSERT_TRUE(FakeService::answer(*request, acceptReply()));
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout) << "an Accept alone ended the call";
    ASSERT_TRUE(FakeService::answer(*request, row.completes ? completeReply() : refusedReply()));
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), row.completes);
    // Together with the tag and callback name this gives lines such as "Trace::In Send:
    // POST/resource_log_transmission_participate_request @onAccepted".
    const std::string send = std::string(" Send: POST/") + row.tag + " @";
    const std::string last = row.completes ? "onCompleted" : "onError";
    // The final callback's closing line is written once it has returned, which may be just after
    // the call has ended.
    for (const std::string& line : {"Trace::In" + send + "onAccepted\n", "Trace::Out" + send + "onAccepted\n",
                                    "Trace::In" + send + last + "\n", "Trace::Out" + send + last + "\n"})
      EXPECT_TRUE(tessaband::test::eventually([&] { return contains(LogCapture::since(mark), line); }))
          << line;
  }
}

// The service stand-in answers the moment the request arrives, before the caller waits.
TEST_F(LidraApiTest, AnswerBeforeTheWaitStillCounts) {
  service->autoAnswer(Message::METHOD_POST, L"/log_transmission_participate/", {acceptReply, completeReply});
  // Repeated because the order of answer and wait is a matter of timing; one lost wake-up would
  // make its round fail at the time limit.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(LidraAPI::requestParticipate(*framework, i % 2 == 0)) << i;
}

TEST_F(LidraApiTest, FailedSendAnswersFalseAtOnce) {
  ASSERT_NO_FATAL_FAILURE(runWithoutService());
  const std::size_t mark = LogCapture::mark();
  const int type = 1;
  auto call = std::async(std::launch::async, [&] {
    // The order in which the two arguments are evaluated is unspecified, so the log checks below
    // look for each line without relying on which came first.
    return std::make_pair(LidraAPI::requestParticipate(*framework, true),
                          LidraAPI::requestSetTessabandInstallType(*framework, type));
  });
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::make_pair(false, false));
  const std::string log = LogCapture::since(mark);
  EXPECT_TRUE(contains(log, "[Error]"));
  EXPECT_TRUE(contains(log, "POST/resource_log_transmission_participate_request could not be sent"));
  EXPECT_TRUE(contains(log, "POST/resource_log_transmission_tessaband_install_type could not be sent"));
}

// A plug-in that accepted and then went silent: the call ends at the limit, and the answer that
// comes later changes nothing.
TEST_F(LidraApiTest, SilenceAfterAcceptEndsAtTheLimit) {
  EXPECT_EQ(tessaband::lidra::kDefaultAnswerTimeLimit, 120s);  // unless the call says otherwise
  const std::size_t mark = LogCapture::mark();
  auto call =
      std::async(std::launch::async, [&] { return LidraAPI::requestParticipate(*framework, true, 400ms); });
  const auto request = service->nextRequest(Message::METHOD_POST, L"/log_transmission_participate/");
  ASSERT_TRUE(request);
  ASSERT_TRUE(FakeService::answer(*request, acceptReply()));
  // Far below the 120 s default, so a call that ignored its own 400 ms limit would fail here.
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  EXPECT_TRUE(contains(LogCapture::since(mark), "got no final answer within 400 ms"));
  // The completion callback still runs after the call has returned, so nothing it uses may live on
  // the finished call's stack.
  ASSERT_TRUE(FakeService::answer(*request, completeReply()));
  EXPECT_TRUE(tessaband::test::eventually([&] {
    return contains(LogCapture::since(mark),
                    "Trace::Out Send: POST/resource_log_transmission_participate_request @onCompleted");
  }));
}

}  // namespace
