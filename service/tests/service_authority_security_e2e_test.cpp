// Who may ask the service for what: the service decides from the sending account and process that
// the kernel reports, never from what the message says. An unprivileged account's plug-in asks the
// real service for every "/system/" request; root asks for each of them too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/registry.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;
namespace reg = tessaband::platform::registry;

namespace {

// Checks both sides of the permission rule with tables of requests. Refusals travel a double road:
// the test calls the user's tbclient, which puts the described request to the service under its
// own account; root's requests go straight from the test's driver to the service. The fixture must
// stage, start, connect and install in that order, and it leaves behind a running root tbecho
// whose process id the refusal test uses. Answers alone are not trusted as proof, so the registry
// and the plug-ins' start and stop lines are then compared with what the fixture itself caused.
const std::string kPluginKey = "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin";
const MessageActor kService(L"mtesskrn", L"");

// Reads the registry directly instead of asking the service for its list, so the check does not
// depend on the answers under test.
bool isRegistered(const std::string& name) {
  std::vector<std::string> names;
  reg::listSubKeys(reg::Hive::LocalMachine, kPluginKey, names);
  return std::find(names.begin(), names.end(), name) != names.end();
}

class ServiceAuthority : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsvc_user");
    other = tessaband::test::ensureTestUser("tbsvc_other");
    userW = StringUtl::fromUtf8(user.name);
    // tbvictim is staged but not installed below, so its key can only appear if a test's install
    // request goes through.
    for (const char* name : {"tbecho", "tbclient", "tbvictim"}) h.stagePlugin(name);
    ASSERT_TRUE(h.createService());
    ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
    // With this argument the service makes no autorun pass at its start, which keeps extra plug-in
    // starts out of the counted lines.
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
    // Each install runs the plug-in once as root and stops it again. For tbecho that gives one
    // "start tbecho root" and one "stop tbecho root" line, on which the counts in both tests
    // build.
    for (const char* name : {"tbecho", "tbclient"}) ASSERT_TRUE(h.install(name).ok) << name;
    // A root instance of the echo plug-in, which nobody else may stop.
    Answer echo = h.call(MessageActor(L"tbecho", L"root"), Message::METHOD_GET, L"/echo/", nullptr, 60000);
    ASSERT_TRUE(echo.ok);
    // The live process id serves twice: as another's process to announce, and to check at the end
    // that root's instance survived.
    rootEcho = static_cast<pid_t>(echo.message->getIntegerData(L"pid"));
  }

  // The user's client plug-in (started on demand as the user) asks the service.
  Answer ask(Message::Method method, const std::wstring& resource,
             const std::function<void(Message&)>& setup) {
    // The outer request is a POST to the client whatever is being tested; the inner method and
    // resource travel as data for it to send on.
    return h.call(
        MessageActor(L"tbclient", userW), Message::METHOD_POST, L"/ask/",
        [&](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setIntegerData(L"method", static_cast<std::int64_t>(method));
          m.setStringData(L"resource", resource);
          // Runs after the defaults, so a row can add fields or replace one set above.
          if (setup) setup(m);
        },
        60000);
  }

  Harness h;
  tessaband::test::TestUser user, other;
  std::wstring userW;
  pid_t rootEcho = 0;
};

// One request of a table. The fixture is passed to setup so that lambdas without captures can
// still reach its users and rootEcho; an empty setup means the request needs no further fields,
// and the loops test for it before calling.
struct Row {
  const char* what;
  Message::Method method;
  const wchar_t* resource;
  std::function<void(Message&, const ServiceAuthority&)> setup;
};

TEST_F(ServiceAuthority, AnOrdinaryAccountIsRefusedWhatIsNotItsOwn) {
  auto named = [](const wchar_t* plugin, const std::string& who) {
    // Captures by copy: `who` may refer to a temporary made from "root", which is gone before the
    // row's setup runs.
    return [=](Message& m, const ServiceAuthority&) {
      m.setStringData(L"plugin_name", plugin);
      m.setStringData(L"user", StringUtl::fromUtf8(who));
    };
  };
  const std::string victimDir = (h.opt() / "tbvictim").string();
  const std::vector<Row> refused = {
      {"install", Message::METHOD_POST, L"/system/plugin/",
       [&](Message& m, const ServiceAuthority&) {
         m.setStringData(L"plugin_name", L"tbvictim");
         m.setStringData(L"install_dir", StringUtl::fromUtf8(victimDir));
       }},
      {"uninstall", Message::METHOD_DELETE, L"/system/plugin/",
       [](Message& m, const ServiceAuthority&) { m.setStringData(L"plugin_name", L"tbecho"); }},
      {"plug-in list", Message::METHOD_GET, L"/system/pluginlist/", nullptr},
      {"active-user list", Message::METHOD_GET, L"/system/plugin/activeuserlist/",
       [](Message& m, const ServiceAuthority&) { m.setStringData(L"plugin_name", L"tbecho"); }},
      {"start as root", Message::METHOD_POST, L"/system/plugin/process/", named(L"tbecho", "root")},
      {"start for another user", Message::METHOD_POST, L"/system/plugin/process/",
       named(L"tbecho", other.name)},
      {"stop root's plug-in", Message::METHOD_DELETE, L"/system/plugin/process/", named(L"tbecho", "root")},
      {"stop another user's plug-in", Message::METHOD_DELETE, L"/system/plugin/process/",
       named(L"tbecho", other.name)},
      {"lend a root process's identity", Message::METHOD_POST, L"/system/plugin/process/",
       [&](Message& m, const ServiceAuthority& t) {
         // Plug-in and user are the account's own, as in the request that succeeds at the end, so
         // the lent process is the only thing left to refuse. It is this test, which runs as root.
         named(L"tbecho", t.user.name)(m, t);
         m.setIntegerData(L"lend", static_cast<std::int64_t>(::getpid()));
       }},
      {"announce with process id 0", Message::METHOD_POST, L"/system/plugin/process/launched/",
       [](Message& m, const ServiceAuthority&) { m.setIntegerData(L"lend", 0); }},
      {"announce another process", Message::METHOD_POST, L"/system/plugin/process/launched/",
       [](Message& m, const ServiceAuthority& t) {
         m.setIntegerData(L"lend", static_cast<std::int64_t>(t.rootEcho));
       }},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.what);
    Answer a = ask(row.method, row.resource, [&](Message& m) {
      if (row.setup) row.setup(m, *this);
    });
    // Must end the test on failure, since the next lines dereference the error.
    ASSERT_TRUE(a.error.has_value()) << (a.ok ? "Complete" : "no answer");
    EXPECT_EQ(a.error->getCode(), 403);
    EXPECT_EQ(a.error->getDomain(), tessaband::plugin::MessageError::frameworkDomain());
    // The text names the inner resource, which shows that the service refused the forwarded
    // request and not that the client's "/ask/" failed.
    EXPECT_EQ(a.error->getDetails(), std::wstring(row.resource) + L" is not allowed for this account");
  }
  // Polled because a line may reach the log after its answer. Eleven rows need at least eleven
  // occurrences.
  EXPECT_TRUE(eventually([&] {
    std::string log = h.serviceLog();
    std::size_t n = 0;
    for (std::size_t at = log.find("is not allowed for this account"); at != std::string::npos;
         at = log.find("is not allowed for this account", at + 1))
      ++n;
    return n >= refused.size();
  })) << "every refusal has its [Error] line";
  EXPECT_NE(h.serviceLog().find("[Error]"), std::string::npos);

  // What must not have happened: no key written or deleted, nothing run as root or as the other
  // account, root's plug-in still running.
  EXPECT_FALSE(isRegistered("tbvictim"));
  EXPECT_TRUE(isRegistered("tbecho"));
  EXPECT_TRUE(h.logLines("start tbvictim").empty());
  EXPECT_EQ(h.logLines("start tbecho root").size(), 2u);  // the install run and root's instance
  EXPECT_TRUE(h.logLines("start tbecho " + other.name).empty());
  // An uninstall that went through would run the plug-in as root in mode "uninstall", as root's
  // own uninstall of tbvictim does in the next test.
  EXPECT_TRUE(h.logLines("start tbecho root uninstall").empty());
  EXPECT_TRUE(h.logLines("stop tbecho root").size() == 1u);  // only the install run's stop
  // Signal 0 delivers nothing and only asks whether the process is there.
  EXPECT_EQ(::kill(rootEcho, 0), 0);
  // The uid follows the launch mode in a start line, so " 0 " would mean tbecho ran for the user
  // with root's identity. Having no such lines yet is fine too.
  for (const auto& line : h.logLines("start tbecho " + user.name))
    EXPECT_EQ(line.find(" 0 "), std::string::npos) << line;

  // Its own requests stand: a start of a plug-in for itself, with its own process lent.
  Answer own = ask(Message::METHOD_POST, L"/system/plugin/process/", [&](Message& m) {
    m.setStringData(L"plugin_name", L"tbecho");
    m.setStringData(L"user", userW);
  });
  EXPECT_TRUE(own.ok) << (own.error ? own.error->getDetails() : L"no answer");
  // Comes after the checks above on purpose, as this request adds a start line of its own.
  EXPECT_TRUE(eventually([&] { return !h.logLines("start tbecho " + user.name).empty(); }));
  Answer reserve = h.call(MessageActor(L"tbclient", userW), Message::METHOD_POST, L"/reserve/");
  EXPECT_TRUE(reserve.ok);
}

// The row order matters: tbvictim is installed first and uninstalled last, and root's tbecho from
// SetUp is still running when its stop is asked for.
TEST_F(ServiceAuthority, RootIsAllowedEachRequest) {
  const std::vector<Row> allowed = {
      {"install", Message::METHOD_POST, L"/system/plugin/",
       [](Message& m, const ServiceAuthority& t) {
         m.setStringData(L"plugin_name", L"tbvictim");
         m.setStringData(L"install_dir", StringUtl::fromUtf8((t.h.opt() / "tbvictim").string()));
       }},
      {"plug-in list", Message::METHOD_GET, L"/system/pluginlist/", nullptr},
      {"active-user list", Message::METHOD_GET, L"/system/plugin/activeuserlist/",
       [](Message& m, const ServiceAuthority&) { m.setStringData(L"plugin_name", L"tbecho"); }},
      {"start for a user", Message::METHOD_POST, L"/system/plugin/process/",
       [](Message& m, const ServiceAuthority& t) {
         m.setStringData(L"plugin_name", L"tbecho");
         m.setStringData(L"user", t.userW);
         m.setIntegerData(L"process_id", 0);
       }},
      {"stop root's plug-in", Message::METHOD_DELETE, L"/system/plugin/process/",
       [](Message& m, const ServiceAuthority&) {
         m.setStringData(L"plugin_name", L"tbecho");
         m.setStringData(L"user", L"root");
       }},
      {"autorun reservation", Message::METHOD_POST, L"/system/plugin/process/reservation/", nullptr},
      {"autorun cancel", Message::METHOD_DELETE, L"/system/plugin/process/reservation/", nullptr},
      {"uninstall", Message::METHOD_DELETE, L"/system/plugin/",
       [](Message& m, const ServiceAuthority&) { m.setStringData(L"plugin_name", L"tbvictim"); }},
  };
  for (const Row& row : allowed) {
    SCOPED_TRACE(row.what);
    Answer a = h.call(
        kService, row.method, row.resource,
        [&](Message& m) {
          if (row.setup) row.setup(m, *this);
        },
        60000);
    // Does not end the test, so one refused request still lets the remaining rows be tried.
    EXPECT_TRUE(a.ok) << (a.error ? a.error->getDetails() : L"no answer");
  }
  EXPECT_EQ(h.logLines("start tbvictim root install").size(), 1u);
  EXPECT_TRUE(eventually([&] { return !h.logLines("start tbecho " + user.name).empty(); }));
  // Two stops: the one after the install run in SetUp and the one asked for by the table.
  EXPECT_TRUE(eventually([&] { return h.logLines("stop tbecho root").size() == 2u; }));
  EXPECT_TRUE(eventually([&] { return !h.logLines("start tbvictim root uninstall").empty(); }));
}

}  // namespace
