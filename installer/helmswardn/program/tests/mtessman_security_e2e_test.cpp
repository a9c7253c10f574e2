// What another local account can do to mtessman: its own mutexes of the four names stop none of
// root's runs, and run by that account mtessman changes no machine value, service or cipher file.
#include <gtest/gtest.h>

#include <signal.h>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/scm.h"

using namespace mtessman_test;

namespace {

// Runs programs under other local accounts and checks that root's runs and the machine's state
// stay as they were. startAs looks up a token for the account, gives the child an environment of
// only TESSABAND_ROOT and PATH, sends its output to a file and returns its pid, or -1 after
// recording a test failure. One test uses it to hold the four mutexes while root runs mtessman,
// the other to run mtessman itself. Both reap the children with waitChild.
pid_t startAs(const tessaband::test::TestUser& user, const fs::path& root,
              const std::vector<std::string>& argv, const fs::path& out) {
  std::error_code ec;
  auto token = tessaband::platform::tokenForUser(user.name, ec);
  EXPECT_TRUE(token) << ec.message();
  if (!token) return -1;
  tessaband::platform::StartOptions options;
  // Points into the local token, which therefore has to live until startProcess has returned.
  options.token = &*token;
  options.environment =
      tessaband::platform::Environment{{"TESSABAND_ROOT", root.string()}, {"PATH", "/usr/bin:/bin"}};
  options.outputFile = out.string();
  auto pid = tessaband::platform::startProcess(argv[0], argv, options, ec);
  EXPECT_TRUE(pid) << ec.message();
  return pid.value_or(-1);
}

}  // namespace

TEST_F(MtessmanTest, AnotherAccountsMutexesStopNoneOfRootsRuns) {
  const auto user = tessaband::test::ensureTestUser("tbman_user");
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const std::string ctl = (fs::path(TB_BINARY_DIR) / "platform" / "platformctl").string();
  std::vector<pid_t> holders;
  int n = 0;
  for (const char* name :
       {"Global\\Tessaband_Installer_Mutex_Lock_Name", "Global\\tessaband_manager_helmswardn_launched",
        "Global\\tessaband_manager_helmswardn_notify_driver_update",
        "Global\\tessaband_manager_helmswardn_auto_updating"}) {
    // Each holder has a file of its own, holder1.out to holder4.out, so the wait below cannot be
    // met by the line of an earlier holder.
    const fs::path out = h.root() / ("holder" + std::to_string(++n) + ".out");
    holders.push_back(startAs(user, h.root(), {ctl, "mutex", "hold", name}, out));
    // The holder takes its mutex in another process, some time after the start. Without this wait
    // root's runs could pass merely because no mutex was there yet.
    ASSERT_TRUE(tessaband::test::eventually([&] {
      return tessaband::test::readTextFile(out).rfind("holding", 0) == 0;
    })) << tessaband::test::readTextFile(out);
  }
  // A run that every check applies to (no switch) and a command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", "resume"}, {"--update"}}) {
    SCOPED_TRACE(args[0]);
    const Run r = run(args);
    for (const char* line : {"tessaband installer running error", "double launched error",
                             "notify driver update double launched error", "during auto update error"})
      EXPECT_FALSE(r.logged(line)) << line << "\n" << r.logText();
    // The missing error lines alone would also suit a run that logged nothing, so a line that has
    // to be there is asked for too.
    EXPECT_TRUE(r.logged("gui_mode =0")) << r.logText();
  }
  for (pid_t pid : holders) {
    ::kill(pid, SIGTERM);
    tessaband::platform::waitChild(pid, true);
  }
}

TEST_F(MtessmanTest, RunByAnotherAccountItChangesNothing) {
  const auto user = tessaband::test::ensureTestUser("tbman_user");
  const auto admin = tessaband::test::ensureTestUser("tbman_admin2");
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
  struct Row {
    const tessaband::test::TestUser* as;
    const char* name;
  } rows[] = {{&user, "a standard user"}, {&admin, "an administrator without elevation"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* sw : {"--install", "--uninstall", "--stop", "--update"}) {
      SCOPED_TRACE(sw);
      // Named after account and switch, so that the eight runs do not overwrite each other's
      // output.
      const fs::path out = h.root() / (row.as->name + std::string(sw) + ".out");
      const pid_t pid = startAs(*row.as, h.root(), {program().string(), sw}, out);
      const auto status = tessaband::platform::waitChild(pid, true);
      // Ended by a check (not an administrator: 15; no service seen: 17) or by its failed set-up,
      // never as a success.
      EXPECT_TRUE(status && (*status == 15 || *status == 17 || *status == 255))
          << (status ? *status : -1) << "\n"
          << tessaband::test::readTextFile(out);
    }
  }
  // Looked at once, after all eight runs: a trace left by any one of them fails the test here,
  // without naming the run.
  tessaband::platform::scm::ServiceConfig config;
  EXPECT_FALSE(tessaband::platform::scm::queryServiceConfig(svc_test::kServiceName, config));
  std::vector<tessaband::platform::registry::Value> values;
  EXPECT_NE(tessaband::platform::registry::listValues(tessaband::platform::registry::Hive::LocalMachine,
                                                      kProductKey, values),
            tessaband::platform::registry::Status::Ok);
  EXPECT_FALSE(fs::exists(h.root() / "etc" / "proxy_cipher.json"));
}
