#pragma once
// A user's proxy settings for the end-to-end tests of the programs that hand the download module a
// proxy, each made as the user makes them: GNOME's settings written by gsettings as the user (into
// the user's dconf database, through a session bus of its own: whoever reads the settings needs no
// bus), a configuration script that they name by file or that a server on 127.0.0.1 serves, the
// proxy variables of the user's session (platformctl session logon), and none. Each case says what
// the programs hand the module for it ("proxy_url").
//
//   tessaband::test::DesktopProxies desktop(admin, h.root());
//   for (const auto& c : desktop.cases()) {
//     ASSERT_EQ(desktop.apply(c), "") << c.name;
//     ... the program's request to the module: its "proxy_url" is c.proxy ...
//   }
//
// The user's settings are removed again when the object goes: the user must be one no other test
// uses at the same time.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "installer/helmswardn/sorvo/tests/script_server.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "testsupport/staged_tree.h"
#include "testsupport/test_users.h"

namespace tessaband::test {

struct DesktopProxyCase {
  std::string name;
  // Settings of the schemas org.gnome.system.proxy*: schema, key, value (as gsettings takes it).
  std::vector<std::tuple<std::string, std::string, std::string>> gnome;
  // The proxy variables recorded in the user's session; none: the user has no session.
  platform::Environment session;
  // What the programs hand the module.
  std::string proxy;
};

class DesktopProxies {
 public:
  DesktopProxies(TestUser user, std::filesystem::path root)
      : m_user(std::move(user)),
        m_root(std::move(root)),
        m_server(
            "function FindProxyForURL(url, host) { return \"PROXY pachttp.corp.example:8081; DIRECT\"; }\n") {
    std::ofstream(script())
        << "function FindProxyForURL(url, host) { return \"PROXY pacfile.corp.example:8080\"; }\n";
    std::filesystem::permissions(script(), std::filesystem::perms(0644));
    clear();
  }
  ~DesktopProxies() { clear(); }
  DesktopProxies(const DesktopProxies&) = delete;
  DesktopProxies& operator=(const DesktopProxies&) = delete;

  std::vector<DesktopProxyCase> cases() const {
    const std::string proxy = "org.gnome.system.proxy";
    const std::string variable = "http://envproxy.corp.example:3129";
    return {
        {"GNOME manual proxy",
         {{proxy, "mode", "manual"},
          {proxy + ".http", "host", "admproxy.corp.example"},
          {proxy + ".http", "port", "3128"}},
         {},
         "admproxy.corp.example:3128"},
        {"GNOME script by file",
         {{proxy, "mode", "auto"}, {proxy, "autoconfig-url", "file://" + script().string()}},
         {},
         "pacfile.corp.example:8080"},
        {"GNOME script by http on 127.0.0.1",
         {{proxy, "mode", "auto"}, {proxy, "autoconfig-url", m_server.url("proxy.pac")}},
         {},
         "pachttp.corp.example:8081"},
        {"the session's proxy variables",
         {},
         {{"http_proxy", variable}, {"https_proxy", variable}, {"no_proxy", "localhost"}},
         "envproxy.corp.example:3129"},
        {"none", {}, {}, ""},
    };
  }

  // The user's settings and session as the case has them, made anew: empty when they were made,
  // otherwise what failed.
  std::string apply(const DesktopProxyCase& c) {
    clear();
    std::error_code ec;
    const auto token = platform::tokenForUser(m_user.name, ec);
    if (!token) return "no token of " + m_user.name + ": " + ec.message();
    for (const auto& [schema, key, value] : c.gnome) {
      platform::StartOptions options;
      options.token = &*token;
      options.environment =
          platform::Environment{{"HOME", m_user.home}, {"USER", m_user.name}, {"PATH", "/usr/bin:/bin"}};
      if (const std::string failed = run(
              {"/usr/bin/dbus-run-session", "--", "/usr/bin/gsettings", "set", schema, key, value}, options);
          !failed.empty())
        return failed;
    }
    if (!c.session.empty()) {
      platform::StartOptions options;
      options.environment = c.session;
      options.environment->emplace_back("TESSABAND_ROOT", m_root.string());
      options.environment->emplace_back("PATH", "/usr/bin:/bin");
      if (const std::string failed = run({ctl(), "session", "logon", m_user.name}, options); !failed.empty())
        return failed;
      m_loggedOn = true;
    }
    return std::string();
  }

  // No settings and no session of the user.
  void clear() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(m_user.home) / ".config" / "dconf", ec);
    if (m_loggedOn) {
      platform::StartOptions options;
      options.environment =
          platform::Environment{{"TESSABAND_ROOT", m_root.string()}, {"PATH", "/usr/bin:/bin"}};
      run({ctl(), "session", "logoff", m_user.name}, options);
      m_loggedOn = false;
    }
  }

 private:
  std::filesystem::path script() const { return m_root / "proxy.pac"; }
  static std::string ctl() { return stagedEntry(stagedProductTree(), "bin/platformctl").string(); }

  // Runs the program to its end (at most a minute): empty when it ended with 0, otherwise what it
  // said.
  std::string run(const std::vector<std::string>& argv, platform::StartOptions options) {
    const auto output = m_root / ("desktop-proxies-" + std::to_string(++m_runs) + ".out");
    options.outputFile = output.string();
    std::error_code ec;
    const auto pid = platform::startProcess(argv[0], argv, options, ec);
    if (!pid) return argv[0] + " does not start: " + ec.message();
    const int code = platform::testing::waitForChildWithin(*pid, std::chrono::minutes(1));
    if (code == 0) return std::string();
    std::ifstream in(output);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string words;
    for (const auto& word : argv) words += " " + word;
    return words.substr(1) + " ended with " + std::to_string(code) + ": " + said;
  }

  TestUser m_user;
  std::filesystem::path m_root;
  ScriptServer m_server;
  bool m_loggedOn = false;
  int m_runs = 0;
};

}  // namespace tessaband::test
