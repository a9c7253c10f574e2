/*
 * Runs command lines, plugin.json files and a framework that needs no service through the public
 * entry points and compares what comes out. The parsing tests are tables: each row goes through
 * errorCodeOf(), which turns a thrown MessageError into its code, and rows that should parse then
 * have their option map inspected. The limited-communication test swaps the program-wide message
 * box for a recorder and sets LANGUAGE, so both are put back at its end. The identity tests write
 * their JSON files under a MachineRoot held by the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "messaging/MessageError.h"
#include "platform/message_box.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "pluginframework/PluginFrameworkUtl.h"
#include "testsupport/machine_root.h"

namespace po = boost::program_options;
using tessaband::plugin::MessageError;
using tessaband::plugin::NullPluginFrameworkForN;
using tessaband::plugin::PluginFramework;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::plugin::PluginFrameworkUtl;

namespace {

// Gives 0 when the action throws nothing, so 0 in a table's error column means success. The domain
// check is an EXPECT, which records a failure and still lets the code be returned. An exception of
// another type passes through and fails the test.
std::uint16_t errorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const MessageError& e) {
    EXPECT_EQ(e.getDomain(), MessageError::frameworkDomain());
    return e.getCode();
  }
  return 0;
}

std::string valueOf(const po::variables_map& options, const char* name) {
  auto it = options.find(name);
  return it == options.end() ? "<none>" : it->second.as<std::string>();
}

}  // namespace

// Arguments as main() receives them (already split).
TEST(ParseProgramOptionsTest, FrameworkOptionsTable) {
  const struct {
    std::vector<std::string> args;
    std::uint16_t error;  // 0: parses
    const char* launch;   // expected value of "launch" ("<none>" when absent)
    const char* oldver;
  } cases[] = {
      {{}, 0, "<none>", "<none>"},
      {{"-l", "start_from_k"}, 0, "start_from_k", "<none>"},
      {{"-lstart_from_k"}, 0, "start_from_k", "<none>"},
      {{"--launch", "install"}, 0, "install", "<none>"},
      {{"--launch=install"}, 0, "install", "<none>"},
      {{"--la=resume"}, 0, "resume", "<none>"},  // an unambiguous prefix
      {{"-l", ""}, 0, "", "<none>"},             // given, but empty
      {{"--launch="}, 6000, "", ""},             // the parser wants a value after "="
      {{"-l", "update", "-v", "1.0.0"}, 0, "update", "1.0.0"},
      {{"--oldver", "2.1"}, 0, "<none>", "2.1"},  // an old version without a launch mode
      {{"-l", "x", "-f", "1", "-p", "/a b", "-r", "r", "-s", "s", "-c", "c"}, 0, "x", "<none>"},
      {{"--launch"}, 6000, "", ""},  // value missing
      {{"-l"}, 6000, "", ""},
      {{"start_from_k"}, 6000, "", ""},            // a bare word
      {{"-l", "install", "extra"}, 6000, "", ""},  // a stray word after the value
      {{"--unknown", "1"}, 6000, "", ""},
      {{"-x"}, 6000, "", ""},
      {{"-l", "a", "-l", "b"}, 6000, "", ""},  // given twice
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    // Declared outside the lambda so that the parsed map outlives the call. When the parser
    // throws, the assignment does not happen and the map stays empty.
    po::variables_map options;
    std::uint16_t code = errorCodeOf(
        [&] { options = PluginFramework::parseProgramOptions(c.args, po::options_description()); });
    EXPECT_EQ(code, c.error) << label;
    // A row that expects an error has no map to look at, so its empty launch and oldver texts are
    // never compared.
    if (c.error != 0) continue;
    EXPECT_EQ(valueOf(options, "launch"), c.launch) << label;
    EXPECT_EQ(valueOf(options, "oldver"), c.oldver) << label;
  }
}

// One command-line string, split by the Windows rules.
TEST(ParseProgramOptionsTest, CommandLineTextTable) {
  // The line texts carry C++ escaping on top of the splitting rules. In the quoted row the source
  // \\\" is a backslash and a quote on the command line, which the splitter turns into a plain
  // quote inside the value.
  const struct {
    const char* line;
    std::uint16_t error;
    const char* launch;
    const char* path;
  } cases[] = {
      {"", 0, "<none>", "<none>"},
      {"   ", 0, "<none>", "<none>"},
      {"-l start_from_k", 0, "start_from_k", "<none>"},
      {"--launch=install --path \"C:\\Program Files\\x\"", 0, "install", "C:\\Program Files\\x"},
      {"-p \"a \\\"quoted\\\" b\"", 0, "<none>", "a \"quoted\" b"},
      {"-p \"C:\\dir\\\\\"", 0, "<none>", "C:\\dir\\"},  // 2n backslashes before a quote give n
      {"-p C:\\a\\b", 0, "<none>", "C:\\a\\b"},          // backslashes without a quote are literal
      {"-l \"\"", 0, "", "<none>"},                      // an empty quoted value
      {"\"start_from_k\"", 6000, "", ""},                // a bare (quoted) word
      {"-l install stray", 6000, "", ""},
  };
  for (const auto& c : cases) {
    po::variables_map options;
    std::uint16_t code = errorCodeOf(
        [&] { options = PluginFramework::parseProgramOptions(c.line, po::options_description()); });
    EXPECT_EQ(code, c.error) << c.line;
    if (c.error != 0) continue;
    EXPECT_EQ(valueOf(options, "launch"), c.launch) << c.line;
    EXPECT_EQ(valueOf(options, "path"), c.path) << c.line;
  }
}

TEST(ParseProgramOptionsTest, ProgramsOwnOptionsComeAfterTheFrameworks) {
  po::options_description own;
  own.add_options()("verbose", "Verbose")("level", po::value<int>(), "Level");
  auto options = PluginFramework::parseProgramOptions(
      std::vector<std::string>{"--verbose", "--level=3", "-l", "x"}, own);
  // A switch without a value is tested by its presence: count() is 1 once it was given, and there
  // is no text to read from it.
  EXPECT_EQ(options.count("verbose"), 1u);
  EXPECT_EQ(options["level"].as<int>(), 3);
  // Text that does not convert to the option's int type must also surface as a MessageError with
  // 6000. A raw boost exception would get past errorCodeOf() and fail the test.
  EXPECT_EQ(errorCodeOf(
                [&] { PluginFramework::parseProgramOptions(std::vector<std::string>{"--level=abc"}, own); }),
            6000);
  auto description = PluginFramework::createProgramOptionsDescription(own);
  // Seven framework options and the two added here make 9. This has to be an ASSERT because the
  // loop below indexes up to options()[8], which a shorter list does not have.
  ASSERT_EQ(description.options().size(), 9u);
  const char* names[] = {"launch",    "force",  "path",    "require", "setup",
                         "cdsetting", "oldver", "verbose", "level"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(description.options()[i]->long_name(), names[i]);
}

TEST(ParseProgramOptionsTest, MainProgramSwitchesTable) {
  // The set column names the switches a row must turn on; the other names in the loop below must
  // then be absent. For "--st" that means stop is present and the remaining eight are not.
  const struct {
    std::vector<std::string> args;
    std::uint16_t error;
    std::vector<const char*> set;
  } cases[] = {
      {{"--stop"}, 0, {"stop"}},
      {{"-s"}, 6000, {}},  // s: setup and stop
      {{"-p"}, 6000, {}},  // p: path and update
      {{"-c"}, 6000, {}},  // c: cdsetting and cdinstall
      {{"--update"}, 0, {"update"}},
      {{"--cdinstall"}, 0, {"cdinstall"}},
      {{"-i", "-u", "-a", "-o", "-d", "-n"},
       0,
       {"install", "uninstall", "autoupdated", "logtransmission", "updatabledriversnotification",
        "installedbydriverinstaller"}},
      {{"--install", "-l", "install"}, 0, {"install"}},
      {{"--st"}, 0, {"stop"}},      // a prefix of stop only
      {{"--l"}, 6000, {}},          // launch or logtransmission
      {{"--install=1"}, 6000, {}},  // a switch takes no value
      {{"install"}, 6000, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    po::variables_map options;
    std::uint16_t code = errorCodeOf([&] { options = PluginFrameworkForN::parseProgramOptions(c.args); });
    EXPECT_EQ(code, c.error) << label;
    // Tests the code that came back, not the expected one, so a row that wrongly fails is reported
    // once above and not again for the names it could not set.
    if (code != 0) continue;
    for (const char* name :
         {"install", "uninstall", "stop", "update", "autoupdated", "cdinstall", "logtransmission",
          "updatabledriversnotification", "installedbydriverinstaller"}) {
      // The comparison goes through std::string because == on two const char* would compare
      // addresses, not characters.
      bool expected = std::find_if(c.set.begin(), c.set.end(),
                                   [&](const char* s) { return std::string(s) == name; }) != c.set.end();
      EXPECT_EQ(options.count(name) > 0, expected) << label << " " << name;
    }
  }
  // The first element is the program's name, as in main(), and must be skipped by the argc/argv
  // form. Parsed as an argument it would be a bare word, which is refused with 6000 like the
  // "install" row above.
  const char* argv[] = {"mtessman", "--stop"};
  EXPECT_EQ(PluginFrameworkForN::parseProgramOptions(2, argv).count("stop"), 1u);
  EXPECT_EQ(PluginFrameworkForN::parseProgramOptions("--uninstall").count("uninstall"), 1u);
}

namespace {
// Keeps each call as "caption|text" and answers 1 at once, so a test can count the boxes and read
// them without anything waiting for a user.
struct RecordingBox : tessaband::platform::MessageBoxIF {
  int show(const std::wstring& text, const std::wstring& caption, std::uint32_t style) override {
    shown.push_back(caption + L"|" + text);
    lastStyle = style;
    return 1;
  }
  std::vector<std::wstring> shown;
  std::uint32_t lastStyle = 0;
};
}  // namespace

TEST(LimitedCommunicationTest, ModeAndBox) {
  auto box = std::make_shared<RecordingBox>();
  tessaband::platform::setMessageBox(box);
  ::setenv("LANGUAGE", "ar", 1);
  auto limited =
      PluginFramework::parseProgramOptions("-l start_limited_communication", po::options_description());
  auto other = PluginFramework::parseProgramOptions("-l start_from_k", po::options_description());
  EXPECT_TRUE(PluginFramework::isLimitedCommunication(limited, L"", L""));
  EXPECT_TRUE(box->shown.empty());  // no caption and no text: no box, still the mode
  // Both texts are given here, so it is the launch mode alone that keeps the box from being shown.
  EXPECT_FALSE(PluginFramework::isLimitedCommunication(other, L"Cap", L"Text"));
  EXPECT_TRUE(box->shown.empty());
  bool flag = false;
  // This form reports through its last argument. The flag starts as false, so true afterwards can
  // only have been written by the call.
  PluginFramework::isLimitedCommunication(limited, L"Cap", L"Text", flag);
  EXPECT_TRUE(flag);
  // One box after three calls: the first had no texts and the second had another mode. The ASSERT
  // also guards the shown[0] below.
  ASSERT_EQ(box->shown.size(), 1u);
  EXPECT_EQ(box->shown[0], L"Cap|Text");
  EXPECT_EQ(box->lastStyle, 0x180000u);  // right-to-left interface language
  ::unsetenv("LANGUAGE");
  tessaband::platform::setMessageBox(nullptr);
  // A map without "launch" gives an empty mode instead of an exception.
  EXPECT_EQ(PluginFramework::getLaunchMode(po::variables_map()), L"");
}

class IdentityTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete before the path is returned. Binary mode writes the content byte for byte.
  std::wstring write(const std::string& name, const std::string& content) {
    auto path = machine.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.wstring();
  }
  tessaband::test::MachineRoot machine;
};

TEST_F(IdentityTest, PluginNameTable) {
  const struct {
    const char* content;  // null: no file
    std::uint16_t error;
    const wchar_t* name;
  } cases[] = {
      {R"({"plugin_name":"mtessdly","version":"1"})", 0, L"mtessdly"},
      {R"({"plugin_name":" Mixed Case "})", 0, L" Mixed Case "},  // taken unchanged
      {R"({"plugin_name":""})", 0, L""},
      {R"({"plugin_name":"\u65e5\u672c"})", 0, L"\u65e5\u672c"},
      {nullptr, 6001, L""},
      {R"({"plugin_name":)", 6002, L""},
      {R"(["plugin_name"])", 6002, L""},
      {R"({"plugin_name":5})", 6002, L""},
      {R"({"name":"x"})", 6002, L""},
      {"", 6002, L""},
  };
  // Gives each row a file name of its own. The row without content then asks for plugin4.json,
  // which no earlier row has written.
  int i = 0;
  for (const auto& c : cases) {
    std::string file = "plugin" + std::to_string(i++) + ".json";
    std::wstring path = c.content ? write(file, c.content) : (machine.path() / file).wstring();
    std::wstring name;
    EXPECT_EQ(errorCodeOf([&] { name = PluginFrameworkUtl::getPluginName(path); }), c.error) << file;
    if (c.error == 0) {
      EXPECT_EQ(name, c.name);
    }
  }
  // Beside this test program there is no plugin.json.
  EXPECT_EQ(errorCodeOf([] { PluginFrameworkUtl::getPluginName(); }), 6001);
}

TEST_F(IdentityTest, OwnerNameOfLocalSystemIsLowerCase) {
  // The expected name is fixed, so the check holds only when the process runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(PluginFrameworkUtl::getLowerProcessOwnerName(), L"root");
}

TEST_F(IdentityTest, NullFrameworkNeedsNoService) {
  NullPluginFrameworkForN null;
  EXPECT_EQ(null.getPluginName(), L"");  // no plugin.json beside the program
  if (::geteuid() == 0) {
    EXPECT_EQ(null.getUserName(), L"root");
  }
  EXPECT_FALSE(null.run());
  int completed = 0, errors = 0;
  auto done = [&] { ++completed; };
  auto failed = [&](const MessageError&) { ++errors; };
  // The registration calls chain and accept an empty handler, so a program can set itself up on
  // this framework as it would on the real one.
  null.onStart([](const po::variables_map&) {}).onTerminate([] {}).registerRequestHandler(0, L"/x/", {});
  null.startProcess(L"p", L"u", done, failed);
  null.stopProcess(L"p", L"u", done, failed);
  null.reserveAutoRun(done, failed);
  null.cancelAutoRun(done, failed);
  null.notifyInstalled(L"p", L"/d", done, failed);
  null.notifyUninstalled(L"p", done, failed);
  null.notifyUpdated(L"p", L"1", done, failed);
  null.stopProcess(L"p", L"u", {}, {});  // an empty callback is a no-op
  // The seven calls that were given done count; the stopProcess with empty callbacks adds nothing.
  // The counters are read without a wait, so the callbacks must have run before each call
  // returned.
  EXPECT_EQ(completed, 7);
  EXPECT_EQ(errors, 0);
  // Both flags start as false and turn true only if the callback runs and receives an empty
  // container, so a callback that is never called fails the checks too.
  bool gotMap = false, gotList = false;
  null.enumPlugins([&](const std::map<std::wstring, std::wstring>& m) { gotMap = m.empty(); }, failed);
  null.activePluginUsers(
      L"p", [&](const std::vector<std::wstring>& v) { gotList = v.empty(); }, failed);
  EXPECT_TRUE(gotMap);
  EXPECT_TRUE(gotList);

  auto request =
      null.createRequestMessage(L"target", L"alice", tessaband::plugin::Message::METHOD_POST, L"a/b");
  // The recipient's id is the plug-in and user names joined by two underscores.
  EXPECT_EQ(request.to().id(), L"target__alice");
  EXPECT_EQ(request.from().plugin(), L"");
  // The resource was passed as "a/b"; the leading and trailing slashes are added when the message
  // is made.
  EXPECT_EQ(request.resource(), L"/a/b/");
  EXPECT_EQ(request.requestId().size(), 36u);
  EXPECT_TRUE(request.getDataKeys().empty());
  EXPECT_EQ(null.createRequestMessageForOwnUser(L"t", 0, L"/r/").to().user(), L"");
  // A request can be built here, but asking for its sender throws. The try block, in place of
  // EXPECT_THROW, allows the exact text to be compared, and that text names sendRequest(), not the
  // method called.
  try {
    null.createRequestSender(request);
    FAIL() << "no throw";
  } catch (const PluginFrameworkForN::Error& e) {
    EXPECT_STREQ(e.what(), "NullPluginFrameworkForN::sendRequest() called.");
  }
}
