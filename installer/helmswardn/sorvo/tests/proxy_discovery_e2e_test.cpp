// Proxy discovery on this platform, each case in processes of its own: the proxy variables of the
// environment, the variables of a user's session for a root process carrying that user, the GNOME
// settings read by proxy-config as the user, and scripts served on 127.0.0.1 and evaluated in
// proxy-config (also one that never returns). No case turns detection on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/tests/script_server.h"
#include "platform/process.h"
#include "platform/proxy_services.h"
#include "testsupport/machine_root.h"
#include "testsupport/staged_tree.h"
#include "testsupport/test_users.h"

namespace {

using tessaband::platform::Environment;
using tessaband::test::MachineRoot;
using tessaband::test::ScriptServer;

// Account shared by the cases that need root. They hand its name to the probe as SUDO_USER, which
// makes a root process carry this user, or they start the helper with its token.
const std::string kUser = "tbtest_proxy";

// The probe in an install tree of the machine, as the install lays out a program that asks for
// proxies (PREFIX/<folder>/<program>), with the install's helper in PREFIX/bin/ unless the test puts
// its own there.
struct InstalledProbe {
  // The members are initialized in the order of their declaration, so tree has to stay declared
  // before probe and helper, whose paths are built from it.
  explicit InstalledProbe(const MachineRoot& root, bool withHelper = true)
      : tree(root.path() / "opt"),
        probe((tree / "proxyprobe" / "proxy_probe").string()),
        helper(tree / "bin" / "proxy-config") {
    namespace fs = std::filesystem;
    // The modes are set explicitly because create_directories() applies the umask of the test run.
    // A bin folder that others may write to would make the probe refuse the helper, as a case
    // below shows.
    for (const fs::path& folder : {tree, tree / "proxyprobe", tree / "bin"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    // copy_file() throws when the target exists, so one MachineRoot can take only one
    // InstalledProbe.
    fs::copy_file(std::string(TB_TOOLS_DIR) + "/proxy_probe", probe);
    if (withHelper)
      fs::copy_file(tessaband::test::stagedEntry(tessaband::test::stagedProductTree(), "bin/proxy-config"),
                    helper);
  }
  // A helper of the test's own in the helper's place, root's, 0755.
  void replaceHelper(const std::string& script) const {
    // The temporary stream is closed at the end of this statement. That matters because Linux does
    // not execute a file that is still open for writing. Truncating an existing helper keeps its
    // owner and its place in the folder.
    std::ofstream(helper, std::ios::trunc) << script;
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
  }
  std::filesystem::path tree;
  std::string probe;
  std::filesystem::path helper;
};
// Put into the proxy URLs so that the tests can search all output for it and show that credentials
// are not printed. The GNOME keyfile below spells out the same text, so the two have to change
// together.
const std::string kPassword = "Pa55w0rd";

// A file that cannot be opened gives an empty string, not an error. anyProcessWithEnvironment()
// counts on this for processes that end while it is looking at them.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with exactly this environment (plus the machine root), as the token's user when
// one is given; its standard output and error.
std::string run(const MachineRoot& root, const std::vector<std::string>& argv, Environment env,
                const tessaband::platform::Token* token = nullptr) {
  // Gives each run of this test process an output file of its own, so several runs under one root
  // do not overwrite each other's text.
  static int counter = 0;
  env.emplace_back("TESSABAND_ROOT", root.path().string());
  env.emplace_back("PATH", "/usr/bin:/bin");
  const auto output = root.path() / ("output" + std::to_string(++counter));
  tessaband::platform::StartOptions options;
  options.environment = env;
  options.outputFile = output.string();
  options.token = token;
  std::error_code ec;
  const auto pid = tessaband::platform::startProcess(argv[0], argv, options, ec);
  EXPECT_TRUE(pid) << argv[0] << ": " << ec.message();
  // The check above is an EXPECT because ASSERT macros need a function returning void. This return
  // therefore has to keep a failed start from reaching *pid.
  if (!pid) return std::string();
  const auto status = tessaband::platform::waitChild(*pid, true);
  // Every program started here has to end with 0. A probe that prints "failed" for a lookup must
  // still exit normally, or the case fails at this line.
  EXPECT_EQ(status, 0) << argv[0];
  return slurp(output);
}

// Call this after the MachineRoot is made and before the probe is started, so that the probe finds
// the setting in the common folder. The stream creates no folders, so that folder has to exist,
// and its path has to end in a separator because the file name is simply appended.
void logToStandardError() {
  std::ofstream(StringUtl::toUtf8(tessaband::CommonDirectory().getPath()) + "logsetting.json")
      << R"({"output_type":"debug_view"})";
}

// "function|message" of every log line of the unit SystemNetwork.cpp, in order, and the number of
// all log lines.
std::vector<std::string> networkLines(const std::string& output, std::size_t& allLines) {
  static const std::regex line(
      R"(^\[(Info|Error|Debug)\]\[proxyprobe\]\[[^\]]*\]\[[^\]]*\]\[(\S+)\(\) in (\S+), line \d+\](.*)$)");
  std::vector<std::string> out;
  allLines = 0;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    // The whole line has to match, so the probe's answers, which share the output file with the
    // log, are passed over.
    if (!std::regex_match(text, m, line)) continue;
    // Counted before the source file is looked at. A caller that finds this equal to the number of
    // returned lines knows that no other unit logged anything.
    ++allLines;
    if (m[3] == "SystemNetwork.cpp") out.push_back(m[1].str() + "|" + m[2].str() + "|" + m[4].str());
  }
  return out;
}

// These three are the level and function parts of an entry as networkLines() builds it. The cases
// append the message.
const std::string kBypass = "Info|tessaband::SystemNetwork::searchBypassList|";
const std::string kSingle = "Info|tessaband::SystemNetwork::isSingleProxyUrlForAllScheme|";
const std::string kMatch = "Info|tessaband::SystemNetwork::matchProxyUrlbyScheme|";

TEST(ProxyDiscoveryE2ETest, EnvironmentVariablesForEveryServerType) {
  MachineRoot root;
  const InstalledProbe installed(root);
  logToStandardError();
  const std::string proxy = "http://alice:" + kPassword + "@proxy.example:3128/";
  // The trace of a lookup shows which way it took. Here the bypass list does not match and one
  // proxy serves all schemes, so no match by scheme follows.
  const std::vector<std::string> single{kBypass + "Trace::In", kBypass + "Trace::Out result = 0",
                                        kSingle + "Trace::In", kSingle + "Trace::Out result = 1"};
  // A hit in the bypass list ends the lookup: neither of the later two functions is entered.
  const std::vector<std::string> bypassed{kBypass + "Trace::In", kBypass + "Trace::Out result = 1"};
  // Without one proxy for all schemes the lookup goes on to match by scheme. This also happens
  // when just one of the two variables is set, even if the answer is then direct.
  const std::vector<std::string> byScheme{kBypass + "Trace::In", kBypass + "Trace::Out result = 0",
                                          kSingle + "Trace::In", kSingle + "Trace::Out result = 0",
                                          kMatch + "Trace::In",  kMatch + "Trace::Out"};
  const struct {
    const char* what;
    Environment env;
    std::vector<std::pair<std::string, std::string>> answers;  // server type, proxy
    // One list for each answer, in the same order. The {{}} of the last case is one lookup that
    // logs nothing at all: without proxy variables not even the bypass list is searched.
    std::vector<std::vector<std::string>> lines;               // per lookup
  } cases[] = {
      {"one proxy, localhost bypassed",
       {{"http_proxy", proxy}, {"HTTPS_PROXY", proxy}, {"no_proxy", "localhost, 127.0.0.0/8"}},
       {{"product_env", "proxy.example:3128"},
        {"test_env", "proxy.example:3128"},
        {"staging_env", "proxy.example:3128"},
        {"stub_dep", "proxy.example:3128"},
        {"stub_local", ""},
        {"Product_Env", "proxy.example:3128"}},
       {single, single, single, single, bypassed, single}},
      {"http proxy alone: HTTPS goes direct",
       {{"HTTP_PROXY", proxy}},
       {{"product_env", ""}, {"stub_local", ""}},
       {byScheme, byScheme}},
      {"lower case before upper case",
       {{"HTTPS_PROXY", "http://upper.example:1"}, {"https_proxy", "http://lower.example:2"}},
       {{"test_env", "lower.example:2"}},
       {byScheme}},
      {"no variables: direct", {}, {{"product_env", ""}}, {{}}},
  };
  for (const auto& c : cases) {
    // One process looks up all server types of the case, so the order of the arguments is the
    // order of both the answers and the log lines.
    std::vector<std::string> argv{installed.probe, "lookup"};
    std::string expected;
    for (const auto& [type, answer] : c.answers) {
      argv.push_back(type);
      expected += type + " [" + answer + "]\n";
    }
    const std::string output = run(root, argv, c.env);
    std::string answers;
    std::istringstream in(output);
    // Log lines begin with '[' and answers with the server type, which is enough to separate the
    // two in the shared file.
    for (std::string text; std::getline(in, text);)
      if (text.empty() || text[0] != '[') answers += text + "\n";
    EXPECT_EQ(answers, expected) << c.what << "\n" << output;
    std::vector<std::string> lines;
    // The lists of the lookups are joined into one, since the log does not mark where one lookup
    // ends and the next begins.
    for (const auto& l : c.lines) lines.insert(lines.end(), l.begin(), l.end());
    std::size_t all = 0;
    EXPECT_EQ(networkLines(output, all), lines) << c.what << "\n" << output;
    EXPECT_EQ(all, lines.size()) << c.what << ": no other log line\n" << output;
    // Searched in the whole output, so the log lines are covered as well as the answers.
    EXPECT_EQ(output.find(kPassword), std::string::npos) << c.what;
    EXPECT_EQ(output.find("alice"), std::string::npos) << c.what;
  }
}

TEST(ProxyDiscoveryE2ETest, SkippedSchemesAreNamedNotShown) {
  MachineRoot root;
  const InstalledProbe installed(root);
  logToStandardError();
  // The socks5 proxy is skipped, and the HTTPS proxy beside it has to be used all the same.
  const std::string output = run(root, {installed.probe, "lookup", "product_env"},
                                 {{"http_proxy", "socks5://bob:" + kPassword + "@socks.example:1080"},
                                  {"https_proxy", "http://p.example:8"}});
  EXPECT_NE(output.find("product_env [p.example:8]\n"), std::string::npos) << output;
  // The bracket closes the log line's prefix, so the message is shown to begin with the variable's
  // name and not with its value.
  EXPECT_NE(output.find("]http_proxy is not used"), std::string::npos) << output;
  for (const std::string& secret : {kPassword, std::string("bob"), std::string("socks.example")})
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << "\n" << output;
}

TEST(ProxyDiscoveryE2ETest, RootCarryingUserTakesSessionVariables) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::ensureTestUser(kUser);
  MachineRoot root;
  const InstalledProbe installed(root);
  const std::string proxy = "http://carol:" + kPassword + "@session-proxy.example:8080";
  // The logon runs under the same machine root as the probes below and is the one process here
  // that gets both proxy variables and no_proxy. Whatever the next run reports can therefore only
  // come from the session.
  const std::string logon =
      run(root, {std::string(TB_BINARY_DIR) + "/platform/platformctl", "session", "logon", kUser},
          {{"http_proxy", proxy}, {"https_proxy", proxy}, {"no_proxy", ".corp.example"}});
  ASSERT_NE(logon.find("logged on"), std::string::npos) << logon;

  // Equal proxies for both schemes are reported as one, without a scheme in front. The suffix
  // ".corp.example" turns into two bypass entries, the bare domain and "*.corp.example".
  const std::string carried = run(root, {installed.probe, "config"}, {{"SUDO_USER", kUser}});
  EXPECT_EQ(
      carried,
      "autodetect=0\nscript=(none)\nproxy=session-proxy.example:8080\nbypass=corp.example;*.corp.example\n");
  // Variables of its own win over the session's.
  const std::string own =
      run(root, {installed.probe, "config"}, {{"SUDO_USER", kUser}, {"https_proxy", "own.example:1"}});
  // One variable of its own is enough to set the whole session aside: the session's HTTP proxy and
  // its bypass list are not mixed in. With HTTPS alone the proxy is written with its scheme.
  EXPECT_EQ(own, "autodetect=0\nscript=(none)\nproxy=https=own.example:1\nbypass=(none)\n");
  // Root carrying nobody has no session to take them from, and no desktop.
  const std::string plain = run(root, {installed.probe, "config"}, {});
  EXPECT_EQ(plain, "autodetect=0\nscript=(none)\nproxy=(none)\nbypass=(none)\n");
  for (const auto& output : {carried, own, plain}) EXPECT_EQ(output.find(kPassword), std::string::npos);
}

// The desktop's settings come only from the helper of the program's install tree: one that is
// missing, or that another account could have put there or changed, is not run, and the program's
// notes (its log) name it.
TEST(ProxyDiscoveryE2ETest, AHelperThatIsMissingOrRefusedIsNotRunAndNamed) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::ensureTestUser(kUser);
  MachineRoot root;
  // No helper is copied, so the first run finds the place in bin/ empty. The configuration then
  // falls back to direct and the note gives the full path.
  const InstalledProbe installed(root, false);
  const std::string direct = "autodetect=0\nscript=(none)\nproxy=(none)\nbypass=(none)\n";
  EXPECT_EQ(run(root, {installed.probe, "config"}, {{"SUDO_USER", kUser}}),
            direct + "note=proxy-config is not used: " + installed.helper.string() + " is missing\n");

  // A helper that says where it ran, in a folder the user may write to.
  const auto marks = root.path() / "marks";
  std::filesystem::create_directories(marks);
  // The helper runs as the test user, who has to be able to create the mark here. In a folder of
  // root's alone the mark would be missing even if the helper had run.
  std::filesystem::permissions(marks, std::filesystem::perms::all);
  // The script answers in the helper's own format, a mode, a proxy and a closing "end", so that it
  // is accepted once the modes are right again.
  installed.replaceHelper("#!/bin/sh\n: > " + (marks / "ran").string() +
                          "\necho mode=manual\necho http=h.example:1\necho end\n");
  const struct {
    const char* what;
    std::filesystem::path entry;
    std::filesystem::perms mode;
    std::string note;
  } refused[] = {
      {"a helper others may write", installed.helper, std::filesystem::perms(0775),
       "file writable by group or others: " + installed.helper.string()},
      {"a bin folder others may write", installed.helper.parent_path(), std::filesystem::perms(0777),
       "folder not owned by root or writable by others: " + installed.helper.parent_path().string()},
  };
  for (const auto& c : refused) {
    // Each row loosens one entry and sets it back to 0755 at the end of the loop, so a row is
    // refused for its own reason and the run after the loop meets a proper helper.
    std::filesystem::permissions(c.entry, c.mode);
    EXPECT_EQ(run(root, {installed.probe, "config"}, {{"SUDO_USER", kUser}}),
              direct + "note=proxy-config is not used: " + c.note + "\n")
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(marks / "ran")) << c.what;
    std::filesystem::permissions(c.entry, std::filesystem::perms(0755));
  }
  // Root's helper in its place runs, as the user.
  EXPECT_EQ(run(root, {installed.probe, "config"}, {{"SUDO_USER", kUser}}),
            "autodetect=0\nscript=(none)\nproxy=http=h.example:1\nbypass=(none)\n");
  // This also gives the checks in the loop their meaning: the script does leave a mark when it
  // runs.
  EXPECT_TRUE(std::filesystem::exists(marks / "ran"));
}

TEST(ProxyDiscoveryE2ETest, GnomeSettingsReadByHelperAsUser) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto user = tessaband::test::ensureTestUser(kUser);
  std::error_code ec;
  // Here the helper is started directly with the user's token, not through the probe, so its raw
  // output can be given to parseDesktopSettings().
  const auto token = tessaband::platform::tokenForUser(kUser, ec);
  ASSERT_TRUE(token) << ec.message();
  using tessaband::platform::ProxyConfig;
  const struct {
    const char* keyfile;
    ProxyConfig config;
  } cases[] = {
      {"[system/proxy]\nmode='manual'\nuse-same-proxy=false\nignore-hosts=['localhost', '10.0.0.0/8', "
       "'::1']\n"
       "[system/proxy/http]\nhost='h.example'\nport=3128\nauthentication-user='dave'\n"
       "authentication-password='Pa55w0rd'\nuse-authentication=true\n"
       "[system/proxy/https]\nhost='s.example'\nport=8443\n",
       ProxyConfig{false,
                   {},
                   std::string("http=h.example:3128;https=s.example:8443"),
                   std::string("localhost;*.localhost;10.*")}},
      {"[system/proxy]\nmode='manual'\nuse-same-proxy=true\nignore-hosts=@as []\n"
       "[system/proxy/http]\nhost='h.example'\nport=3128\n[system/proxy/"
       "https]\nhost='s.example'\nport=8443\n",
       ProxyConfig{false, {}, std::string("h.example:3128"), {}}},
      {"[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.example/proxy.pac'\n",
       ProxyConfig{false, std::string("http://wpad.example/proxy.pac"), {}, {}}},
      {"[system/proxy]\nmode='auto'\nautoconfig-url=''\n", ProxyConfig{true, {}, {}, {}}},
      {"[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='h.example'\nport=3128\n", ProxyConfig{}},
      {"", ProxyConfig{}},
  };
  for (const auto& c : cases) {
    MachineRoot root;
    const InstalledProbe installed(root);
    // The keyfile backend of GSettings looks for glib-2.0/settings/keyfile under XDG_CONFIG_HOME.
    // Together with the two variables given to the helper this keeps the account's real desktop
    // settings out of the test.
    const auto folder = root.path() / "xdg" / "glib-2.0" / "settings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "keyfile") << c.keyfile;
    const std::string output = run(root, {installed.helper.string()},
                                   {{"HOME", user.home},
                                    {"GSETTINGS_BACKEND", "keyfile"},
                                    {"XDG_CONFIG_HOME", (root.path() / "xdg").string()}},
                                   &*token);
    std::vector<std::string> notes;
    EXPECT_EQ(tessaband::platform::parseDesktopSettings(output, notes), c.config) << c.keyfile << "\n"
                                                                                  << output;
    // The first keyfile holds a user and a password for its proxy, and the helper must print
    // neither.
    EXPECT_EQ(output.find(kPassword), std::string::npos);
    EXPECT_EQ(output.find("dave"), std::string::npos);
  }
}

// True while some process has the text in its environment.
bool anyProcessWithEnvironment(const std::string& text) {
  std::error_code ec;
  // With the error code a /proc that cannot be opened gives an empty range instead of an
  // exception, and the function then answers false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc that are named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The entries in environ are separated by null bytes. The search runs over a std::string with
    // its length, so it does not stop at the first one.
    if (slurp(entry.path() / "environ").find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ProxyDiscoveryE2ETest, ScriptsRunInHelperAsUser) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::ensureTestUser(kUser);
  MachineRoot root;
  const InstalledProbe installed(root);
  ScriptServer server(
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"proxied.example\") return \"PROXY 10.1.2.3:8080; DIRECT\";\n"
      "  return \"DIRECT\";\n"
      "}\n");
  const struct {
    const char* url;
    const char* answer;
  } cases[] = {
      {"https://proxied.example/brelt/software", "answer=[10.1.2.3:8080]\n"},
      {"https://other.example/brelt/software", "answer=[]\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        run(root, {installed.probe, "auto", "15000", c.url, server.url("proxy.pac")}, {{"SUDO_USER", kUser}}),
        c.answer)
        << c.url;
}

TEST(ProxyDiscoveryE2ETest, ScriptThatNeverReturnsIsKilled) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::ensureTestUser(kUser);
  MachineRoot root;
  const InstalledProbe installed(root);
  // The loop has no end of its own, so the lookup can finish only by the helper being stopped from
  // outside.
  ScriptServer server("function FindProxyForURL(url, host) { while (true) {} }\n");
  const std::string script = server.url("loop.pac");
  EXPECT_EQ(
      run(root, {installed.probe, "auto", "1500", "https://h.example/", script}, {{"SUDO_USER", kUser}}),
      "failed\n");
  // The script's address is expected in the helper's environment behind "pac+". It contains the
  // port chosen for this server, which keeps other processes from matching, and the probe has
  // already ended when the search starts.
  EXPECT_FALSE(anyProcessWithEnvironment("pac+" + script)) << "the helper was killed and reaped";
}

TEST(ProxyDiscoveryE2ETest, AnAnswerLongerThan64KiBFailsTheLookup) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::ensureTestUser(kUser);
  MachineRoot root;
  // A helper that answers with a well-formed but endless list: 96 KiB of proxies, then "end".
  const InstalledProbe installed(root, false);
  // One line is 25 bytes, so 98304 bytes hold 3932 whole lines and 4 bytes of the next. The bare
  // echo ends that cut line, so that "end" stands on a line of its own and the answer is closed
  // properly. It is still far above the limit of 65536 bytes.
  installed.replaceHelper(
      "#!/bin/sh\n/usr/bin/yes proxy=http://a.example:1 | /usr/bin/head -c 98304\n"
      "echo\necho end\n");
  const std::string url = "https://h.example/";
  // The shell helpers do not look at their arguments, so no ScriptServer is needed for this
  // address.
  const std::string script = "http://127.0.0.1:9/p.pac";
  EXPECT_EQ(run(root, {installed.probe, "auto", "15000", url, script}, {{"SUDO_USER", kUser}}), "failed\n");
  // A child of the helper that writes on for ever, after the helper's own end, fails it too: what is
  // read stops at the limit, and the writer ends with the pipe.
  installed.replaceHelper("#!/bin/sh\n(/usr/bin/yes proxy=http://b.example:1 &)\nexec /usr/bin/sleep 30\n");
  EXPECT_EQ(run(root, {installed.probe, "auto", "15000", url, script}, {{"SUDO_USER", kUser}}), "failed\n");
  // A short answer from the same kind of helper is read.
  installed.replaceHelper("#!/bin/sh\necho proxy=http://a.example:1\necho end\n");
  // Shows that the two failures above come from the amount of output and not from using a script
  // as the helper.
  EXPECT_EQ(run(root, {installed.probe, "auto", "15000", url, script}, {{"SUDO_USER", kUser}}),
            "answer=[a.example:1]\n");
}

// The helper's own command line, as a person types it: --help prints the usage and looks nothing
// up; a switch it does not know or a second word is refused with 2, named on standard error
// before the usage.
TEST(ProxyDiscoveryE2ETest, TheHelperPrintsItsUsageAndRefusesAWrongCommandLine) {
  // The staged helper is run directly, without an install tree or a test user, so this case does
  // not need root.
  const std::string helper =
      tessaband::test::stagedEntry(tessaband::test::stagedProductTree(), "bin/proxy-config").string();
  const std::string usage =
      "Usage: proxy-config [URL]\n"
      "  proxy-config        prints the desktop's proxy settings (org.gnome.system.proxy)\n"
      "  proxy-config URL    prints the proxies libproxy chooses for the URL\n"
      "  proxy-config --help prints this usage\n";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  } cases[] = {
      {{"--help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"--version"}, 2, "proxy-config: unknown switch --version\n\n" + usage},
      {{"http://a.example/", "http://b.example/"}, 2, "proxy-config: one URL at most\n\n" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The time limit turns a helper that waits for something into a failure instead of a hanging
    // test run. The output has to hold standard error as well, since the expected text begins with
    // the error message.
    const auto r = tessaband::test::runProcessWithin(argv, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.front();
    EXPECT_EQ(r.output, c.output) << c.args.front();
  }
}

}  // namespace
