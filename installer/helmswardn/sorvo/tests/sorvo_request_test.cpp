// The download-module requests and the handler of the module's posted result inside one process:
// the framework talks to a stand-in service (a receiver on the service's queue), which the test
// answers in the module's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <tuple>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/HTTPError.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"
#include "testsupport/manual_clock.h"

using namespace std::chrono_literals;
namespace sorvo = tessaband::sorvo;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFramework;
using tessaband::test::countOf;
using tessaband::test::eventually;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;
using tessaband::test::ManualClock;

namespace {

// One machine for the whole program, with logging to a file so that the tests can read the lines.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"sorvotest");

// Addressee that marks a message as meant for the module, and also the one sender plug-in the
// result handler accepts in PostedResultHandlerTable: a result from L"mtessaxa" is answered with
// 400 there.
constexpr wchar_t kModule[] = L"mtessaxb";
// Third line of every 407 answer built here. The tests expect the same text back as the URL handed
// to the provider and as "proxy_url" of the "/proxy_auth/" request.
constexpr wchar_t kProxyUrl[] = L"http://proxy.sorvo.test:8080";

// The details are one text of lines: kind, code, then the rest, so L"a\n500\nb\n" has the kind
// "a". The code stands in it twice, as a number and as the second line; callers here keep the two
// equal.
std::shared_ptr<MessageResponse> errorReply(std::uint16_t code, const std::wstring& details) {
  return MessageResponse::createError(MessageError(tessaband::http_client::errorDomain(), code, details));
}

// The service's inbox also receives answers, such as those to posted results. They carry a
// response, so the first condition keeps them from being counted as requests.
bool isModuleRequest(const Message& m) { return !m.hasResponse() && m.to().plugin() == kModule; }

// Fixture in which the test plays both the service and the module. A request call blocks until its
// final answer, so the tests start it with std::async and answer from their own thread through
// FakeService.
class SorvoRequestTest : public tessaband::test::ConnectedFrameworkTest<> {
 protected:
  SorvoRequestTest() : ConnectedFrameworkTest("sorvotest", 2000ms) {}
  // A fatal assertion inside connect() would leave connect() alone; the macro makes it end SetUp
  // too, and googletest then skips the test body instead of running it without a connection.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"})); }

  // The next request to the module.
  std::optional<Message> nextModuleRequest(std::chrono::milliseconds timeout = 10s) {
    // Takes the first matching message out of the inbox, or gives an empty optional when none
    // comes in time. Messages that do not match stay for later calls.
    return service->next(isModuleRequest, timeout);
  }

  // Every request to the module that is still in the inbox. A mark sent after the caller has
  // returned arrives behind everything the call sent, so nothing is still on its way.
  std::vector<Message> remainingModuleRequests() {
    // The mark goes from the service to itself, so its addressee is not kModule and the filter
    // below does not count it.
    const MessageActor self(tessaband::plugin::service_program_name, L"");
    FakeService::sendTo(self, FakeService::makeRequest(self, Message::METHOD_GET, L"/mark"));
    // The resource is sent as "/mark" and arrives as "/mark/", as the other resources here end in
    // a slash. EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(service->nextRequest(Message::METHOD_GET, L"/mark/"));
    // With the mark received, a timeout of zero is enough below: whatever the call sent is already
    // in the inbox.
    std::vector<Message> left;
    while (auto m = service->next(isModuleRequest, 0ms)) left.push_back(*m);
    return left;
  }
};

// One request call: its message made once, each attempt the same request id, at most one repeat
// after a 407 whatever the provider answers.
TEST_F(SorvoRequestTest, AttemptsOfOneCallShareTheMessageAndRepeatAtMostOnce) {
  const auto complete = [] { return MessageResponse::createComplete(); };
  const auto proxy407 = [] {
    return errorReply(407, L"proxy_authentication_required\n407\n" + std::wstring(kProxyUrl) + L"\n");
  };
  struct Row {
    const char* name;
    // One answer per attempt, picked by the attempt's position. A row may hold more answers than
    // attempts it expects: the spare "complete" in "407 again" would turn the result into true if
    // a third attempt were made.
    std::vector<std::function<std::shared_ptr<MessageResponse>()>> refreshAnswers;  // in order
    std::function<std::shared_ptr<MessageResponse>()> proxyAuthAnswer;
    int provider;  // -1 none, 0 says no, 1 says yes
    bool result;
    // Status after the call, taken from the last answer that decided it: when "/proxy_auth/" fails
    // with 1002 the caller sees 1002, not the 407 that came before.
    int status;
    std::size_t refreshes;
    std::size_t proxyAuths;
    int providerCalls;
  };
  // The second row in steps: refresh 1 gets 407, the provider is asked once, "/proxy_auth/"
  // completes, refresh 2 completes. That gives status 200 with 2 refreshes, 1 proxy_auth and 1
  // provider call. In the third row refresh 2 gets 407 again, and the call ends with 407 without
  // asking the provider a second time.
  const Row rows[] = {
      {"complete at once", {complete}, complete, 1, true, 200, 1, 0, 0},
      {"407, credentials taken", {proxy407, complete}, complete, 1, true, 200, 2, 1, 1},
      {"407 again, provider says yes", {proxy407, proxy407, complete}, complete, 1, false, 407, 2, 1, 1},
      {"provider says no", {proxy407}, complete, 0, false, 407, 1, 0, 1},
      {"no provider", {proxy407}, complete, -1, false, 407, 1, 0, 0},
      {"proxy_auth fails",
       {proxy407, complete},
       [] { return errorReply(1002, L"k\n1002\n"); },
       1,
       false,
       1002,
       1,
       1,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int providerCalls = 0;
    std::wstring askedUrl;
    sorvo::ProxyCredentialsProvider provider;
    // With -1 the std::function stays empty, which stands for a caller without a provider. With 0
    // the provider still fills in all values, so that its return value alone must stop the
    // credentials from being sent.
    if (row.provider >= 0) {
      provider = [&](const std::wstring& url, std::wstring& user, std::wstring& password, bool& reg) {
        ++providerCalls;
        askedUrl = url;
        user = L"user";
        password = L"secret";
        reg = true;
        return row.provider == 1;
      };
    }
    std::uint16_t status = 0;
    sorvo::HTTPErrorDetails details;
    auto call = std::async(std::launch::async, [&] {
      return sorvo::RefreshRequest::request(*framework, status, details, provider);
    });
    std::vector<Message> refreshes;
    std::vector<Message> proxyAuths;
    // How many requests will come is what the test measures, so it cannot wait for a fixed number.
    // It polls in steps of 50 ms until the call has returned.
    while (call.wait_for(0ms) != std::future_status::ready) {
      auto request = nextModuleRequest(50ms);
      if (!request) continue;
      // Accept comes first and is not final; the answer that ends the attempt follows in the
      // branch below.
      FakeService::answer(*request, MessageResponse::createAccept());
      if (request->resource() == L"/proxy_auth/") {
        proxyAuths.push_back(*request);
        FakeService::answer(*request, row.proxyAuthAnswer());
      } else {
        ASSERT_EQ(request->resource(), L"/refresh/");
        refreshes.push_back(*request);
        // Guards the index in the next statement: one refresh more than the row has answers ends
        // the test instead of reading past the vector.
        ASSERT_LE(refreshes.size(), row.refreshAnswers.size());
        FakeService::answer(*request, row.refreshAnswers[refreshes.size() - 1]());
      }
    }
    EXPECT_EQ(call.get(), row.result);
    EXPECT_EQ(status, row.status);
    // The loop stops as soon as the call has returned, so a request sent just before that could
    // still lie unread. Without this check the counts below might miss it.
    EXPECT_TRUE(remainingModuleRequests().empty());
    EXPECT_EQ(refreshes.size(), row.refreshes);
    EXPECT_EQ(proxyAuths.size(), row.proxyAuths);
    EXPECT_EQ(providerCalls, row.providerCalls);
    if (providerCalls > 0) {
      EXPECT_EQ(askedUrl, kProxyUrl);
    }
    // A repeat sends the same message again, not a new one, so both refreshes must carry one
    // request id.
    for (const auto& r : refreshes) EXPECT_EQ(r.requestId(), refreshes[0].requestId());
    for (const auto& a : proxyAuths) {
      EXPECT_EQ(a.getStringData(L"proxy_url"), kProxyUrl);
      EXPECT_EQ(a.getStringData(L"proxy_userid"), L"user");
      EXPECT_TRUE(a.getBooleanData(L"proxy_reg"));
      // Shows that the password does not travel as the plain text the provider gave; what the
      // field holds instead is not checked.
      EXPECT_NE(a.getStringData(L"proxy_encrypted__pass"), L"secret");
    }
  }
}

// The other four requests that answer a 407: each repeats once after the credentials were handed
// on, and only once.
TEST_F(SorvoRequestTest, TheOtherRequestsRepeatOnceAfterA407) {
  const auto proxy407 = [] {
    return errorReply(407, L"proxy_authentication_required\n407\n" + std::wstring(kProxyUrl) + L"\n");
  };
  std::uint16_t status = 0;
  sorvo::HTTPErrorDetails details;
  // Agrees every time it is asked, so a stop after the second attempt must come from the request
  // itself and not from the provider.
  sorvo::ProxyCredentialsProvider provider = [](const std::wstring&, std::wstring& user,
                                                std::wstring& password, bool& reg) {
    user = L"user";
    password = L"secret";
    reg = false;
    return true;
  };
  const auto downloadId = sorvo::DownloadID::create();
  // The calls return different types, a pair, a bool or a pointer, so each entry reduces its
  // result to one bool that is true on success. The last two entries share one resource, and the
  // loop compares the resource, not the method.
  const struct {
    const char* resource;
    std::function<bool()> call;
  } requests[] = {
      {"/soft/info/",
       [&] {
         return sorvo::SoftInfoRequest::request(*framework, L"A", status, details, provider).first != nullptr;
       }},
      {"/soft/object/",
       [&] {
         return sorvo::SoftObjectRequest::request(*framework, L"A", downloadId, L"/nowhere/x.exe", status,
                                                  details, nullptr, provider);
       }},
      {"/soft/info/auto_update_check/",
       [&] {
         return sorvo::AutoUpdateCheckRequest::request(*framework, L"A", status, details, provider) !=
                nullptr;
       }},
      {"/soft/info/auto_update_check/",
       [&] { return sorvo::UnAutoUpdateCheckRequest::request(*framework, L"A", status, details, provider); }},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.resource);
    // Each row must set the 407 itself; without the reset the value left by the row before would
    // satisfy the check.
    status = 0;
    auto call = std::async(std::launch::async, r.call);
    std::size_t attempts = 0;
    std::size_t proxyAuths = 0;
    while (call.wait_for(0ms) != std::future_status::ready) {
      auto request = nextModuleRequest(50ms);
      if (!request) continue;
      FakeService::answer(*request, MessageResponse::createAccept());
      if (request->resource() == L"/proxy_auth/") {
        ++proxyAuths;
        FakeService::answer(*request, MessageResponse::createComplete());
      } else {
        ++attempts;
        EXPECT_EQ(StringUtl::toUtf8(request->resource()), r.resource);
        // Every attempt is refused, also the one after the credentials were taken. The expected
        // course is attempt, proxy_auth, attempt, end: 2 attempts and 1 proxy_auth.
        FakeService::answer(*request, proxy407());
      }
    }
    EXPECT_FALSE(call.get());
    EXPECT_EQ(status, 407);
    EXPECT_EQ(attempts, 2u);
    EXPECT_EQ(proxyAuths, 1u);
    EXPECT_TRUE(remainingModuleRequests().empty());
  }
}

// The driver-update-check registration names the proxy of the user's settings.
TEST_F(SorvoRequestTest, DriverUpdateCheckCarriesTheProxy) {
  // Sets the variables for the life of the object, so they are removed also when an ASSERT leaves
  // the test early. It is declared before the future: locals go in reverse order, so the future's
  // destructor waits for the call to end before the environment changes again.
  struct Variables {
    Variables() {
      ::setenv("http_proxy", "http://p.sorvo.test:3128", 1);
      ::setenv("https_proxy", "http://p.sorvo.test:3128", 1);
    }
    ~Variables() {
      ::unsetenv("http_proxy");
      ::unsetenv("https_proxy");
    }
  } variables;
  auto call = std::async(std::launch::async,
                         [&] { return sorvo::NotifyDriverUpdateCheckRequest::request(*framework); });
  auto request = nextModuleRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), Message::METHOD_POST);
  EXPECT_EQ(request->getStringData(L"proxy_url"), L"p.sorvo.test:3128");
  FakeService::answer(*request, MessageResponse::createAccept());
  FakeService::answer(*request, MessageResponse::createComplete());
  EXPECT_TRUE(call.get());
}

// A send that fails has no answer coming: the call returns without waiting (the clock never
// moves, so a wait would never end).
TEST_F(SorvoRequestTest, FailedSendReturnsAtOnce) {
  // A limit of ten minutes on a clock that stands still. If a call did wait for an answer, the
  // test would hang here rather than pass slowly.
  const sorvo::AnswerSettings still{10min, std::make_shared<ManualClock>()};
  service.reset();  // nobody receives on the service's queue
  // Start values that differ from the expected outcome: status must change from 7 to 1000, while
  // the details must still give "kept", the third line of the text, because a failed send leaves
  // them alone.
  std::uint16_t status = 7;
  sorvo::HTTPErrorDetails details(L"kind\n1\nkept\n");
  EXPECT_FALSE(sorvo::RefreshRequest::request(*framework, status, details, nullptr, still));
  EXPECT_EQ(status, 1000);
  EXPECT_EQ(details.getDetails(), L"kept");
  EXPECT_FALSE(
      sorvo::SoftInfoRequest::request(*framework, L"tb.product", status, details, nullptr, still).first);
  EXPECT_FALSE(sorvo::NotifyDriverUpdateCheckRequest::request(*framework, still));
}

// Moves the clock past every limit when it goes: a test that fails while a call still waits on the
// clock (which only the test moves) ends the call, instead of waiting for ever in its future's end.
struct EndsWaitsOnClock {
  // Shared with the call's settings, so the clock is still there when the destructor moves it.
  std::shared_ptr<ManualClock> clock;
  ~EndsWaitsOnClock() { clock->advance(24h); }
};

// The answer time limit: restarted by Accept and Progress, then the end of a silent attempt; an
// answer after the end touches nothing of the returned call.
TEST_F(SorvoRequestTest, SilenceLimitRestartsWithEveryAnswer) {
  auto clock = std::make_shared<ManualClock>();
  const sorvo::AnswerSettings onClock{10min, clock};
  // True once the call's latest wait has the full ten minutes ahead of it. The test needs this
  // before each advance: moving the clock before the call has begun its new wait would count the
  // time against the wrong one.
  const auto restarted = [&] { return eventually([&] { return clock->lastWaitAhead() == 10min; }); };
  std::uint16_t status = 0;
  sorvo::HTTPErrorDetails details;
  std::vector<std::wstring> progress;
  // The progress callback runs while the test thread goes on, so the vector is filled under a
  // lock.
  std::mutex progressMutex;
  auto onProgress = [&](unsigned int, std::wstring downloaded, std::wstring) {
    std::lock_guard<std::mutex> lock(progressMutex);
    progress.push_back(downloaded);
  };
  const std::wstring output = tessaband::TempStorage::createTemporaryPath(L"sorvotest");
  auto call = std::async(std::launch::async, [&] {
    return sorvo::SoftObjectRequest::request(*framework, L"tb.product", nullptr, output, status, details,
                                             onProgress, nullptr, onClock);
  });
  // Must be declared after the future. It is then destroyed first and moves the clock, which lets
  // the future's destructor finish its wait.
  const EndsWaitsOnClock endsCall{clock};
  auto request = nextModuleRequest();
  ASSERT_TRUE(request);
  ASSERT_TRUE(restarted());
  // Three steps of 9 minutes follow, each below the limit of 10 but 27 in all. A limit counted
  // from the start of the call would have ended it during the second step.
  clock->advance(9min);
  FakeService::answer(*request, MessageResponse::createAccept());
  ASSERT_TRUE(restarted());
  clock->advance(9min);
  // Progress restarts the limit as Accept does. The byte count gives the text checked below:
  // 1572864 / 1048576 = 1.5.
  FakeService::answer(*request, MessageResponse::createProgress(50), [](Message& m) {
    m.setIntegerData(L" downloaded_bytes", 1572864);
    m.setIntegerData(L" download_bytes", 3145728);
  });
  ASSERT_TRUE(restarted());
  clock->advance(9min);
  // At 27 minutes the call must still be waiting; only the Complete answer after this ends it.
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  FakeService::answer(*request, MessageResponse::createComplete());
  EXPECT_TRUE(call.get());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(progress, std::vector<std::wstring>{L"1.5"});

  // Silence: the attempt ends once the limit has passed since its start.
  const std::size_t mark = LogCapture::mark();
  // Cleared from the 200 of the first call, so the 1000 below can only come from the silent
  // attempt.
  status = 0;
  auto silent = std::async(std::launch::async, [&] {
    return sorvo::RefreshRequest::request(*framework, status, details, nullptr, onClock);
  });
  const EndsWaitsOnClock endsSilent{clock};
  request = nextModuleRequest();
  ASSERT_TRUE(request);
  // The full wait has to be in place before the clock moves. Then an advance of exactly 10
  // minutes, not more, already ends the attempt.
  ASSERT_TRUE(restarted());
  clock->advance(10min);
  EXPECT_FALSE(silent.get());
  EXPECT_EQ(status, 1000);
  // This answer comes after the call has returned. The log line awaited next shows that its
  // callback has run to the end, so the second status check is made after the callback and not
  // before it.
  FakeService::answer(*request, MessageResponse::createComplete());
  EXPECT_TRUE(eventually([&] {
    return LogCapture::since(mark).find("]Trace::Out Send: POST/resource_refresh @onCompleted\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(status, 1000);
}

// What a complete answer of GET "/soft/info" yields: both records only when both can be read;
// "ext_list" not looked at once "info" failed; an "info" that is no stream ends the attempt too.
TEST_F(SorvoRequestTest, SoftInfoCompletionTable) {
  const std::string entry = R"({"basic_soft_info": {"software_id": "tb.product", "version": "1.2"}})";
  // Lies in the machine's folder and not at a path from TempStorage, so a stream naming it is
  // refused when it is opened.
  const std::string outside = (g_environment->machine->path() / "outside.bin").string();
  std::ofstream(outside) << "outside bytes";
  enum class Info { stream, array, text, outside, none };
  struct Row {
    const char* name;
    Info info;
    int ext;  // 0 none, 1 in the temporary folders, 2 outside them
    int status;
    bool records;
    // Tells whether "ext_list" was tried at all. Its file lies outside in both the "ext_list
    // outside" and the "info an array" row, but only the first logs a failed open, because in the
    // second "info" has already failed.
    bool extOpenFailureLogged;
  };
  // Success needs both streams: a missing "ext_list" gives 1000 just as a missing "info" does, and
  // no half-filled pair comes back.
  const Row rows[] = {
      {"both streams", Info::stream, 1, 200, true, false},
      {"without ext_list", Info::stream, 0, 1000, false, false},
      {"ext_list outside: no records", Info::stream, 2, 1000, false, true},
      {"info an array: ext_list not read", Info::array, 2, 1000, false, false},
      {"info a text value", Info::text, 1, 1000, false, false},
      {"info outside the temporary folders", Info::outside, 1, 1000, false, false},
      {"no info", Info::none, 1, 1000, false, false},
  };
  const auto tempFile = [](const std::string& bytes) {
    const std::wstring path = tessaband::TempStorage::createTemporaryPath(L"sorvotest");
    std::ofstream(StringUtl::toUtf8(path), std::ios::binary) << bytes;
    return path;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint16_t status = 0;
    sorvo::HTTPErrorDetails details;
    const std::size_t mark = LogCapture::mark();
    auto call = std::async(std::launch::async, [&] {
      return sorvo::SoftInfoRequest::request(*framework, L"tb.product", status, details, nullptr);
    });
    auto request = nextModuleRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getStringData(L"soft_id"), L"tb.product");
    EXPECT_FALSE(request->getBooleanData(L"key_driver_update_notify"));
    // Complete is sent without an Accept before it; the call takes it as the final answer all the
    // same. The function fills in the data of the answer before it goes out.
    FakeService::answer(*request, MessageResponse::createComplete(), [&](Message& m) {
      if (row.info == Info::stream) m.setDataStream(L"info", tessaband::DataStream(tempFile(entry)));
      // The same entry wrapped in brackets: valid JSON in a readable file, yet refused because a
      // single object is wanted here.
      if (row.info == Info::array)
        m.setDataStream(L"info", tessaband::DataStream(tempFile("[" + entry + "]")));
      if (row.info == Info::text) m.setStringData(L"info", StringUtl::fromUtf8(entry));
      if (row.info == Info::outside)
        m.setDataStream(L"info", tessaband::DataStream(StringUtl::fromUtf8(outside)));
      // The length 4 is given because the text contains a zero byte; without it the string would
      // end after "PK". The same 4 is the size expected from the second record.
      if (row.ext == 1)
        m.setDataStream(L"ext_list", tessaband::DataStream(tempFile(std::string("PK\0\x1a", 4))));
      if (row.ext == 2) m.setDataStream(L"ext_list", tessaband::DataStream(StringUtl::fromUtf8(outside)));
    });
    const auto pair = call.get();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(static_cast<bool>(pair.first), row.records);
    EXPECT_EQ(static_cast<bool>(pair.second), row.records);
    if (pair.first) {
      EXPECT_EQ(pair.first->getVersion(), L"1.2");
      EXPECT_EQ(pair.second->bytes().size(), row.ext == 1 ? 4u : 0u);
    }
    const std::string log = LogCapture::since(mark);
    const bool extOpenFailure =
        log.find("[Error]") != std::string::npos && log.find("]data stream not opened") != std::string::npos;
    // A refused "info" logs the same text as a refused "ext_list", so the column can be checked
    // only where "info" itself is not outside.
    if (row.info != Info::outside) {
      EXPECT_EQ(extOpenFailure, row.extOpenFailureLogged) << log;
    } else {
      EXPECT_TRUE(extOpenFailure) << log;  // for "info" itself
    }
  }
  EXPECT_TRUE(std::filesystem::exists(outside));  // a stream named outside is never deleted
}

// Progress: the byte counts under their keys with the leading space; a progress answer without
// them is lost and the download goes on.
TEST_F(SorvoRequestTest, ProgressTextsComeFromTheKeysWithTheLeadingSpace) {
  std::uint16_t status = 0;
  sorvo::HTTPErrorDetails details;
  std::mutex progressMutex;
  std::vector<std::tuple<unsigned int, std::wstring, std::wstring>> progress;
  auto onProgress = [&](unsigned int value, std::wstring downloaded, std::wstring total) {
    std::lock_guard<std::mutex> lock(progressMutex);
    progress.emplace_back(value, downloaded, total);
  };
  const std::wstring output = tessaband::TempStorage::createTemporaryPath(L"sorvotest");
  auto call = std::async(std::launch::async, [&] {
    return sorvo::SoftObjectRequest::request(*framework, L"tb.product", nullptr, output, status, details,
                                             onProgress, nullptr);
  });
  auto request = nextModuleRequest();
  ASSERT_TRUE(request);
  // The null download id passed above leaves the key out of the message altogether.
  EXPECT_EQ(request->getDataType(L"key_dl_uuid"), Message::DATA_NONE);
  EXPECT_EQ(request->getStringData(L"output_file_path"), output);
  // Makes the function that fills a progress answer. It copies its arguments, since it is used
  // after counts() has returned. The total is fixed at 10485760 bytes, shown as "10.0".
  const auto counts = [](const wchar_t* downloadedKey, const wchar_t* totalKey, std::int64_t downloaded) {
    return [=](Message& m) {
      m.setIntegerData(downloadedKey, downloaded);
      m.setIntegerData(totalKey, 10485760);
    };
  };
  // Same numbers as the next answer but keys without the leading space. If it were taken, the list
  // at the end would hold a third entry or a wrong first one.
  FakeService::answer(*request, MessageResponse::createProgress(10),
                      counts(L"downloaded_bytes", L"download_bytes", 1048576));
  FakeService::answer(*request, MessageResponse::createProgress(10),
                      counts(L" downloaded_bytes", L" download_bytes", 1048576));
  // A progress still waiting gives way to a newer one: the next is sent once this one has arrived.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(progressMutex);
    return !progress.empty();
  }));
  FakeService::answer(*request, MessageResponse::createProgress(15),
                      counts(L" downloaded_bytes", L" download_bytes", 1572864));
  FakeService::answer(*request, MessageResponse::createComplete());
  EXPECT_TRUE(call.get());
  EXPECT_EQ(status, 200);
  using Step = std::tuple<unsigned int, std::wstring, std::wstring>;
  // Three progress answers were sent and two arrive. For the last, 1572864 bytes give "1.5" and
  // the total 10485760 gives "10.0".
  EXPECT_EQ(progress, (std::vector<Step>{{10, L"1.0", L"10.0"}, {15, L"1.5", L"10.0"}}));
}

// Log lines: entry and exit of each callback, nothing else, no data of the message.
TEST_F(SorvoRequestTest, CallbacksWriteTheirTraceLinesOnly) {
  const std::size_t mark = LogCapture::mark();
  std::uint16_t status = 0;
  sorvo::HTTPErrorDetails details;
  auto call = std::async(std::launch::async, [&] {
    return sorvo::UnAutoUpdateCheckRequest::request(*framework, L"tb.secret-id", status, details, nullptr);
  });
  auto request = nextModuleRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->getDataType(L"proxy_url"), Message::DATA_NONE);
  FakeService::answer(*request, MessageResponse::createAccept());
  // The first line of the details becomes the kind and the number 500 becomes the status; both are
  // checked after the call.
  FakeService::answer(*request, errorReply(500, L"a\n500\nb\n"));
  EXPECT_FALSE(call.get());
  EXPECT_EQ(status, 500);
  EXPECT_EQ(details.getKind(), L"a");
  // The callback's exit line follows the wake-up of the caller.
  EXPECT_TRUE(eventually([&] {
    return LogCapture::since(mark).find(
               "]Trace::Out Send: DELETE/resource_soft_info_auto_updatecheck @onError\n") !=
           std::string::npos;
  }));
  const std::string log = LogCapture::since(mark);
  for (const char* line : {"]Trace::In Send: DELETE/resource_soft_info_auto_updatecheck @onAccepted\n",
                           "]Trace::Out Send: DELETE/resource_soft_info_auto_updatecheck @onAccepted\n",
                           "]Trace::In Send: DELETE/resource_soft_info_auto_updatecheck @onError\n",
                           "]Trace::Out Send: DELETE/resource_soft_info_auto_updatecheck @onError\n"}) {
    EXPECT_EQ(countOf(log, line), 1u) << line;
  }
  EXPECT_EQ(log.find("tb.secret-id"), std::string::npos);
  // Counts the lines that name the source file. The four expected ones were matched above, so any
  // further line written from that file makes the number five or more.
  EXPECT_EQ(countOf(log, "SorvoAPI.cpp"), 4u) << log;
}

// The handler of the module's posted result.
TEST_F(SorvoRequestTest, PostedResultHandlerTable) {
  // Guards the three variables below, which the handlers use on the framework's side while the
  // test resets and reads them.
  std::mutex mutex;
  std::vector<std::size_t> calls;  // the list size of each call
  bool throwFromHandler = false;
  int unanswered = 0;  // results answered with an error before the handler
  // Registered once for the whole table. The rows differ through the message they send and through
  // throwFromHandler, not through a new registration.
  sorvo::ReceiveAutoUpdateCheck::handler(
      *framework,
      [&](const std::vector<std::shared_ptr<sorvo::SoftInfo>>& list) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(list.size());
        // An error thrown here must reach the module as the answer, with its own code 1234,
        // although the result was already accepted and the list already delivered.
        if (throwFromHandler) throw MessageError(L"test.domain", 1234, L"k\n1234\n");
      },
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++unanswered;
      });
  const std::wstring own = framework->getUserName();
  const std::string twoEntries = R"([{"basic_soft_info": {"software_id": "tb.a", "version": "1.0"}},)"
                                 R"( {"basic_soft_info": {"software_id": "tb.b", "version": "2.0"}}])";
  enum class Data { stream, none, text, outsideStream };
  struct Row {
    const char* name;
    const wchar_t* plugin;
    std::wstring user;
    Data data;
    std::string content;
    bool handlerThrows;
    bool accepted;
    int errorCode;  // 0: Complete
    int listSize;   // -1: not called
  };
  // A missing or wrongly typed "info_list" is an error 1000 and the list handler is not called. A
  // stream that is there but cannot be read or parsed still counts as a result: the handler gets
  // an empty list and the answer is Complete. A wrong plug-in or a wrong user is refused with 400,
  // without an Accept.
  const Row rows[] = {
      {"two entries", kModule, own, Data::stream, twoEntries, false, true, 0, 2},
      {"no info_list", kModule, own, Data::none, "", false, true, 1000, -1},
      {"info_list a text", kModule, own, Data::text, "", false, true, 1000, -1},
      {"not JSON", kModule, own, Data::stream, "not json", false, true, 0, 0},
      {"a stream outside the temporary folders", kModule, own, Data::outsideStream, twoEntries, false, true,
       0, 0},
      {"another plug-in", L"mtessaxa", own, Data::stream, twoEntries, false, false, 400, -1},
      {"the module of another user", kModule, L"tbother", Data::stream, twoEntries, false, false, 400, -1},
      {"the handler's own error", kModule, own, Data::stream, twoEntries, true, true, 1234, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Reset before the result is sent, so that what is counted belongs to this row.
      std::lock_guard<std::mutex> lock(mutex);
      calls.clear();
      unanswered = 0;
      throwFromHandler = row.handlerThrows;
    }
    const std::size_t mark = LogCapture::mark();
    // Addressed to the framework in the name of the row's plug-in and user, which is what the
    // sender check looks at. The fresh request id lets the answers of this row be told from those
    // of earlier rows.
    Message request(framework->impl()->actor(), MessageActor(row.plugin, row.user),
                    UuidUtl::createUuidString(), Message::METHOD_POST,
                    L"/soft/info/auto_update_check/result");
    std::string path;
    if (row.data == Data::stream || row.data == Data::outsideStream) {
      path = row.data == Data::stream
                 ? StringUtl::toUtf8(tessaband::TempStorage::createTemporaryPath(L"sorvotest"))
                 : (g_environment->machine->path() / "planted.json").string();
      std::ofstream(path) << row.content;
      request.setDataStream(L"info_list", tessaband::DataStream(StringUtl::fromUtf8(path)));
    } else if (row.data == Data::text) {
      request.setStringData(L"info_list", L"[]");
    }
    ASSERT_TRUE(FakeService::sendTo(framework->impl()->actor(), request));
    // Passes over the Accept, which stays in the inbox, and takes the first answer of another type
    // as the final one.
    auto final = service->next(
        [&](const Message& m) {
          return m.hasResponse() && m.requestId() == request.requestId() &&
                 m.getResponse()->getType() != MessageResponse::TYPE_ACCEPT;
        },
        10s);
    ASSERT_TRUE(final);
    // Looked up after the final answer: Accept is sent before it, so it has arrived by now or was
    // never sent, and no waiting is needed.
    const bool accepted =
        service->nextAnswer(request.requestId(), MessageResponse::TYPE_ACCEPT, 0ms).has_value();
    EXPECT_EQ(accepted, row.accepted);
    if (row.errorCode == 0) {
      EXPECT_EQ(final->getResponse()->getType(), MessageResponse::TYPE_COMPLETE);
    } else {
      ASSERT_EQ(final->getResponse()->getType(), MessageResponse::TYPE_ERROR);
      // The cast relies on the type check just before it, which ends the test for any answer that
      // is not an error.
      const auto& error =
          static_cast<const tessaband::plugin::MessageResponseError&>(*final->getResponse()).getError();
      EXPECT_EQ(error.getCode(), row.errorCode);
      if (row.errorCode == 1000) {
        EXPECT_EQ(error.getDomain(), tessaband::http_client::errorDomain());
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (row.listSize < 0) {
        EXPECT_TRUE(calls.empty());
      } else {
        // Compares the whole list of calls, so a handler called twice fails as well as one given
        // the wrong number of entries.
        EXPECT_EQ(calls, std::vector<std::size_t>{static_cast<std::size_t>(row.listSize)});
      }
    }
    // The exit line follows the final answer.
    const std::string out = "]Trace::Out Receive: POST/resource_soft_info_auto_updatecheck_result\n";
    // The final answer reaches the test before the handler has quite ended. Waiting for the exit
    // line keeps the checks below, and the next row's reset, from running ahead of it.
    EXPECT_TRUE(eventually([&] { return countOf(LogCapture::since(mark), out) == 1; }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The second callback is the counterpart of the first: for each result exactly one of them
      // runs. A handler that throws was still called, so its row expects 0 here.
      EXPECT_EQ(unanswered, row.listSize < 0 ? 1 : 0);
    }
    const std::string log = LogCapture::since(mark);
    EXPECT_EQ(countOf(log, "]Trace::In Receive: POST/resource_soft_info_auto_updatecheck_result\n"), 1u);
    EXPECT_EQ(countOf(log, out), 1u);
    // A refused stream is answered with Complete and an empty list, so the log is where the
    // failure shows; refused senders must leave an error line too.
    if (row.data == Data::outsideStream || !row.accepted) {
      EXPECT_NE(log.find("[Error]"), std::string::npos);
    }
  }
}

}  // namespace
