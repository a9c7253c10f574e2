// Two users logged on at once, each with instances of the same plug-ins: a request of one account
// never reaches, starts, stops or changes what belongs to the other. The requests come from the
// test client plug-in, started on demand as each user. Each family of the router's rules keeps one
// test here; their cases are the rows of router_rules_security_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

class ServiceAccounts : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsvc_user");
    other = tessaband::test::ensureTestUser("tbsvc_other");
    userW = StringUtl::fromUtf8(user.name);
    otherW = StringUtl::fromUtf8(other.name);
    for (const char* name : {"tbecho", "tbclient", "tbquiet", "tbother"}) h.stagePlugin(name);
    ASSERT_TRUE(h.createService());
    ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
    ASSERT_EQ(h.ctl({"session", "logon", other.name}).exitCode, 0);
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
    for (const char* name : {"tbecho", "tbclient", "tbquiet", "tbother"})
      ASSERT_TRUE(h.install(name).ok) << name;
    // Both users' echo instances run, each in its user's session.
    for (const std::wstring& who : {userW, otherW}) ASSERT_TRUE(echoOf(L"tbecho", who).ok);
  }

  // Root asks the instance of a user directly; it is started in that user's session when none runs.
  Answer echoOf(const std::wstring& plugin, const std::wstring& who) {
    return h.call(
        MessageActor(plugin, who), Message::METHOD_GET, L"/echo/",
        [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
  }

  // The client of `who` asks `peer` (without a user) for its echo.
  Answer relay(const std::wstring& who, const std::wstring& peer,
               const std::function<void(Message&)>& setup = nullptr) {
    return h.call(
        MessageActor(L"tbclient", who), Message::METHOD_POST, L"/relay/",
        [&](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setStringData(L"peer", peer);
          if (setup) setup(m);
        },
        60000);
  }

  // The client of `who` sends a request to `peer` of `peerUser`.
  Answer send(const std::wstring& who, const std::wstring& peer, const std::wstring& peerUser,
              Message::Method method, const std::wstring& resource, std::optional<std::int64_t> lend = {}) {
    return h.call(
        MessageActor(L"tbclient", who), Message::METHOD_POST, L"/send/",
        [&](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setStringData(L"peer", peer);
          m.setStringData(L"peer_user", peerUser);
          m.setIntegerData(L"method", static_cast<std::int64_t>(method));
          m.setStringData(L"resource", resource);
          if (lend) m.setIntegerData(L"lend", *lend);
        },
        60000);
  }

  static std::wstring answeredBy(const Answer& a) {
    return a.ok && a.message->getDataType(L"user") == Message::DATA_STRING ? a.message->getStringData(L"user")
                                                                           : L"(" + errorText(a) + L")";
  }
  static std::wstring errorText(const Answer& a) {
    if (a.ok) return L"Complete";
    return a.error ? std::to_wstring(a.error->getCode()) + L" " + a.error->getDetails() : L"no answer";
  }

  Harness h;
  tessaband::test::TestUser user, other;
  std::wstring userW, otherW;
};

TEST_F(ServiceAccounts, EachAccountsRequestReachesItsOwnInstance) {
  for (int round = 0; round < 2; ++round) {
    for (const std::wstring& who : {userW, otherW}) {
      SCOPED_TRACE(StringUtl::toUtf8(who));
      Answer a = relay(who, L"tbecho");
      EXPECT_EQ(answeredBy(a), who);
    }
  }
  // Without "process_owner" too: the sending account's own instance.
  for (const std::wstring& who : {userW, otherW}) {
    SCOPED_TRACE(StringUtl::toUtf8(who));
    Answer a = relay(who, L"tbecho", [](Message& m) { m.setBooleanData(L"no_owner", true); });
    EXPECT_EQ(answeredBy(a), who);
  }
}

// The entries of a folder with their owners and modes.
std::string listing(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0)
    text += "(" + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + ")";
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (::lstat(e.path().c_str(), &st) == 0)
      text += " " + e.path().filename().string() + " (" + std::to_string(st.st_uid) + ")";
  return text;
}

// A plug-in's data folder that no run has made yet (its install ran while logging was off, say):
// the service makes it, shared, before it starts an account's instance. An account's instance
// cannot make it in root's shared data folder, and would find no folder to log in.
TEST_F(ServiceAccounts, EachAccountsInstanceLogsInAPluginFolderThatNoneOfThemMade) {
  const fs::path folder = h.dataFolder() / "tbother";
  fs::remove_all(folder);
  for (const std::wstring& who : {userW, otherW}) ASSERT_TRUE(echoOf(L"tbother", who).ok);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << "no folder";
  EXPECT_EQ(st.st_uid, 0u) << "the folder is root's";
  for (const auto* account : {&user, &other}) {
    SCOPED_TRACE(account->name);
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        struct stat file {};
        if (e.path().extension() == ".log" && ::lstat(e.path().c_str(), &file) == 0 &&
            file.st_uid == account->uid && file.st_size > 0)
          return true;
      }
      return false;
    })) << "no log file of the account's instance in "
        << listing(folder);
  }
}

TEST_F(ServiceAccounts, AForgedProcessOwnerIsRefusedAndStartsNothing) {
  for (const std::wstring& forged : {otherW, std::wstring(L"root")}) {
    SCOPED_TRACE(StringUtl::toUtf8(forged));
    Answer a = relay(userW, L"tbquiet", [&](Message& m) { m.setStringData(L"owner", forged); });
    ASSERT_TRUE(a.error.has_value()) << StringUtl::toUtf8(errorText(a));
    EXPECT_EQ(a.error->getCode(), 403);
    EXPECT_EQ(a.error->getDomain(), tessaband::plugin::MessageError::frameworkDomain());
    EXPECT_EQ(a.error->getDetails(), L"/echo/ is not allowed for this account");
  }
  // A running instance of the other account is not reached either.
  Answer a = relay(userW, L"tbecho", [&](Message& m) { m.setStringData(L"owner", otherW); });
  EXPECT_EQ(answeredBy(a), L"(403 /echo/ is not allowed for this account)");
  EXPECT_TRUE(eventually([&] {
    return h.serviceLog().find("refused: /echo/ is not allowed for this account") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(h.logLines("start tbquiet " + other.name).empty());
  EXPECT_TRUE(h.logLines("start tbquiet root start_from_k").empty());
  EXPECT_TRUE(h.logLines("start tbquiet " + user.name).empty());
}

TEST_F(ServiceAccounts, AnAccountStartsNoInstanceOfAnotherAccount) {
  Answer otherEcho = echoOf(L"tbecho", otherW);
  ASSERT_TRUE(otherEcho.ok);
  const std::int64_t otherPid = otherEcho.message->getIntegerData(L"pid");
  struct Case {
    const char* what;
    std::wstring peerUser;
    std::optional<std::int64_t> lend;
  };
  const std::vector<Case> refused = {
      {"the other user", otherW, std::nullopt},
      {"the other user, lending the other user's process", otherW, otherPid},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Answer a = send(userW, L"tbquiet", c.peerUser, Message::METHOD_GET, L"/echo/", c.lend);
    EXPECT_EQ(errorText(a), L"403 /echo/ is not allowed for this account");
    // The other account's running instance is not reached either.
    Answer running = send(userW, L"tbecho", c.peerUser, Message::METHOD_GET, L"/echo/", c.lend);
    EXPECT_EQ(errorText(running), L"403 /echo/ is not allowed for this account");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(h.logLines("start tbquiet " + other.name).empty());

  // Its own instance it starts, with its own identity even when it lends another's process.
  Answer own = send(userW, L"tbquiet", userW, Message::METHOD_GET, L"/echo/", otherPid);
  EXPECT_EQ(answeredBy(own), userW);
  const auto lines = h.logLines("start tbquiet " + user.name + " start_from_k " + std::to_string(user.uid));
  EXPECT_EQ(lines.size(), 1u);

  // The service's own account's instance any account may have started (the delayed-execution
  // plug-in's clients address it so); it runs as the service, and the client's process it names
  // lends it nothing.
  Answer service = send(userW, L"tbquiet", L"root", Message::METHOD_GET, L"/echo/");
  EXPECT_EQ(answeredBy(service), L"root");
  ASSERT_TRUE(service.ok);
  EXPECT_EQ(service.message->getIntegerData(L"uid"), 0);
  EXPECT_EQ(h.logLines("start tbquiet root start_from_k 0 ").size(), 1u);
}

// Whether the service account's instance of a plug-in serves root alone is the plug-in's own
// plugin.json member, whatever the plug-in is called.
TEST_F(ServiceAccounts, ThePluginsOwnMemberKeepsItsServiceAccountInstanceToRoot) {
  struct Row {
    const char* name;
    bool rootOnly;
  } rows[] = {{"tbrootonly", true}, {"mtessman", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h.stagePlugin(row.name);
    if (row.rootOnly) {
      const fs::path json = h.opt() / row.name / "plugin.json";
      std::ifstream in(json);
      const std::string staged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(staged.empty());
      Harness::writeFile(json, "{\"serves_root_only\": true, " + staged.substr(1));
    }
    ASSERT_TRUE(h.install(row.name).ok);
    const std::wstring plugin = StringUtl::fromUtf8(row.name);
    Answer a = send(userW, plugin, L"root", Message::METHOD_GET, L"/echo/");
    EXPECT_EQ(answeredBy(a), row.rootOnly ? L"(403 /echo/ is not allowed for this account)" : L"root");
    // Root's own requests reach it either way.
    EXPECT_EQ(answeredBy(echoOf(plugin, L"root")), L"root");
  }
}

TEST_F(ServiceAccounts, AStartFollowedAtOnceByARequestStartsOneInstance) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Answer started = h.call(MessageActor(L"mtesskrn", L""), Message::METHOD_POST, L"/system/plugin/process/",
                            [&](Message& m) {
                              m.setIntegerData(L"process_id", 0);
                              m.setStringData(L"plugin_name", L"tbquiet");
                              m.setStringData(L"user", userW);
                            });
    ASSERT_TRUE(started.ok) << StringUtl::toUtf8(errorText(started));
    EXPECT_EQ(answeredBy(echoOf(L"tbquiet", userW)), userW);
    EXPECT_EQ(h.logLines("start tbquiet " + user.name).size(), static_cast<std::size_t>(round + 1));
    Answer stopped = h.call(MessageActor(L"mtesskrn", L""), Message::METHOD_DELETE,
                            L"/system/plugin/process/", [&](Message& m) {
                              m.setStringData(L"plugin_name", L"tbquiet");
                              m.setStringData(L"user", userW);
                            });
    ASSERT_TRUE(stopped.ok);
    EXPECT_TRUE(eventually([&] {
      return h.logLines("stop tbquiet " + user.name).size() == static_cast<std::size_t>(round + 1);
    }));
  }
}

}  // namespace
