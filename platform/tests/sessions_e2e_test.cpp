// The session table through its interface and through platformctl, with concurrent tools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "platform/process.h"
#include "platform/sessions.h"
#include "testsupport/machine_root.h"

using namespace tessaband::platform;

namespace {

const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";

std::vector<std::pair<SessionEvent, std::string>> g_events;
void record(SessionEvent event, const Session& session) { g_events.emplace_back(event, session.userName); }

TEST(Sessions, LogonLogoffListAndLookup) {
  tessaband::test::MachineRoot machine;
  EXPECT_TRUE(listSessions().empty());
  g_events.clear();
  setSessionListener(record);
  bool created = false;
  std::error_code ec;
  auto root = logonUser("root", {{"DISPLAY", ":0"}, {"LANG", "C.UTF-8"}, {"PATH", "/x"}, {"SECRET", "s"}},
                        created, ec);
  ASSERT_TRUE(root) << ec.message();
  EXPECT_TRUE(created);
  EXPECT_EQ(root->id, 1u);
  EXPECT_EQ(root->environment, (Environment{{"DISPLAY", ":0"}, {"LANG", "C.UTF-8"}}));
  auto daemon = logonUser("daemon", {}, created, ec);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->id, 2u);
  auto repeat = logonUser("root", {{"DISPLAY", ":9"}}, created, ec);
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(created);
  EXPECT_EQ(repeat->id, 1u);
  EXPECT_EQ(repeat->environment, root->environment);

  EXPECT_FALSE(logonUser("no_such_user_tb", {}, created, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(logonUser("", {}, created, ec));

  EXPECT_EQ(findSessionOfUser("daemon")->id, 2u);
  EXPECT_EQ(findSessionById(1)->userName, "root");
  EXPECT_FALSE(findSessionById(3));
  auto token = tokenOfSession(1, ec);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->uid, 0u);
  EXPECT_EQ(token->sessionId, 1u);
  EXPECT_EQ(token->environment, root->environment);

  ASSERT_TRUE(setSessionState(2, SessionState::Disconnected, ec));
  EXPECT_EQ(listSessions().size(), 2u);
  ASSERT_EQ(listActiveSessions().size(), 1u);
  EXPECT_FALSE(tokenOfSession(2, ec));

  EXPECT_TRUE(logoffUser("root", ec));
  EXPECT_FALSE(logoffUser("root", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  auto again = logonUser("root", {}, created, ec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 3u);  // ids are not handed out twice
  setSessionListener(nullptr);
  const std::vector<std::pair<SessionEvent, std::string>> expected = {{SessionEvent::Logon, "root"},
                                                                      {SessionEvent::Logon, "daemon"},
                                                                      {SessionEvent::Logoff, "root"},
                                                                      {SessionEvent::Logon, "root"}};
  EXPECT_EQ(g_events, expected);
}

TEST(Sessions, PlatformctlCommandsAndErrors) {
  tessaband::test::MachineRoot machine;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // a part of the output
  };
  const Case cases[] = {
      {{"session", "list"}, 0, ""},
      {{"session", "logon", "root"}, 0, "logged on root (session 1)"},
      {{"session", "logon", "root"}, 0, "already logged on (session 1)"},
      {{"session", "logon", "bin"}, 0, "(session 2)"},
      {{"session", "list"}, 0, "1\troot\tactive\n2\tbin\tactive\n"},
      {{"session", "logon", "no_such_user_tb"}, 1, "unknown user"},
      {{"session", "logoff", "daemon"}, 1, "not logged on"},
      {{"session", "logoff", "root"}, 0, "logged off root"},
      {{"session", "list"}, 0, "2\tbin\tactive\n"},
      {{"session"}, 2, "usage"},
      {{"session", "logon"}, 2, "usage"},
      {{"session", "logon", "a", "b"}, 2, "usage"},
      {{"session", "list", "x"}, 2, "usage"},
      {{"session", "dance"}, 2, "unknown sub-command"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kCtl};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = tessaband::test::runProcess(argv);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << line << "\n" << r.output;
  }
}

TEST(Sessions, ConcurrentToolsLoseNoChange) {
  tessaband::test::MachineRoot machine;
  const std::vector<std::string> users = {"root", "daemon", "bin", "sys", "sync", "games", "man", "lp"};
  std::vector<pid_t> pids;
  for (const auto& u : users) {
    std::error_code ec;
    auto pid = startProcess(kCtl, {kCtl, "session", "logon", u}, {}, ec);
    ASSERT_TRUE(pid) << ec.message();
    pids.push_back(*pid);
  }
  for (pid_t p : pids) EXPECT_EQ(waitChild(p, true), 0);
  auto sessions = listSessions();
  ASSERT_EQ(sessions.size(), users.size());
  std::set<std::string> names;
  std::set<std::uint32_t> ids;
  for (const auto& s : sessions) {
    names.insert(s.userName);
    ids.insert(s.id);
  }
  EXPECT_EQ(names, std::set<std::string>(users.begin(), users.end()));
  EXPECT_EQ(ids.size(), users.size());
  EXPECT_EQ(*ids.rbegin(), users.size());
}

}  // namespace

namespace {

TEST(Sessions, TheTableIsRootsAndKeepsNoProxyCredentials) {
  tessaband::test::MachineRoot machine;
  bool created = false;
  std::error_code ec;
  ASSERT_TRUE(logonUser("daemon",
                        {{"http_proxy", "http://alice:s3cr/et@proxy.example:8080"},
                         {"HTTPS_PROXY", "bob:pw@[2001:db8::1]:3128/"},
                         {"all_proxy", "socks5://carol:s3cr@socks.example:1080"},
                         {"FTP_PROXY", "http://dave:pw@@ftp-proxy.example:21"},
                         {"no_proxy", "localhost"}},
                        created, ec))
      << ec.message();
  struct stat st {};
  ASSERT_EQ(::stat((machine.path() / "sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(machine.path() / "sessions");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  EXPECT_EQ(text.find("pw@"), std::string::npos);
  EXPECT_EQ(findSessionOfUser("daemon")->environment,
            (Environment{{"http_proxy", "http://proxy.example:8080"},
                         {"HTTPS_PROXY", "[2001:db8::1]:3128/"},
                         {"all_proxy", "socks5://socks.example:1080"},
                         {"FTP_PROXY", "http://ftp-proxy.example:21"},
                         {"no_proxy", "localhost"}}));
}

TEST(Sessions, ProxyValuesWithoutCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy:8080", "http://proxy:8080"},
      {"http://user:pass@proxy:8080/", "http://proxy:8080/"},
      {"user@proxy", "proxy"},
      {"http://u:p@ss@proxy", "http://proxy"},
      {"", ""},
  };
  for (const auto& [given, kept] : cases) EXPECT_EQ(withoutProxyCredentials(given), kept) << given;
}

}  // namespace
