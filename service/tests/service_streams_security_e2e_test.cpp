// Data streams named in an account's answers, against the real service with real plug-in processes:
// a root file named in them is deleted neither by the service (the answer to its stop request) nor
// by a root plug-in that receives the answer relayed (it deletes an answer's files as its own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

class ServiceStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsvc_user");
    userW = StringUtl::fromUtf8(user.name);
    rootsFile = h.dataFolder() / "_temp" / "mtesskrn" / "held-by-root";
  }

  void start(const std::string& echoOptions) {
    h.stagePlugin("tbecho", echoOptions);
    h.stagePlugin("tbclient");
    ASSERT_TRUE(h.createService());
    ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(h.install("tbecho").ok);
    ASSERT_TRUE(h.install("tbclient").ok);
    // The user's instance runs in the user's session.
    ASSERT_TRUE(echoOf(L"tbecho", userW).ok);
  }

  Answer echoOf(const std::wstring& plugin, const std::wstring& who) {
    return h.call(
        MessageActor(plugin, who), Message::METHOD_GET, L"/echo/",
        [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
  }

  // A file of `owner`, mode 0600, in a folder of the temporary folders.
  static void makeFile(const fs::path& file, uid_t owner) {
    fs::create_directories(file.parent_path());
    Harness::writeFile(file, "keep me");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  static std::string content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool serviceLogHas(const std::string& text) const { return h.serviceLog().find(text) != std::string::npos; }

  Harness h;
  tessaband::test::TestUser user;
  std::wstring userW;
  fs::path rootsFile;
};

// The user's instance answers the service's stop request naming root's 0600 file: the service
// deletes only the answering account's files, and root's stays as it was.
TEST_F(ServiceStreams, ARootFileNamedInAnAccountsStopAnswerStays) {
  ASSERT_NO_FATAL_FAILURE(start("--stop-answer-stream " + rootsFile.string()));
  ASSERT_NO_FATAL_FAILURE(makeFile(rootsFile, 0));
  Answer stopped = h.call(
      serviceActor(), Message::METHOD_DELETE, L"/system/plugin/process/",
      [&](Message& m) {
        m.setStringData(L"plugin_name", L"tbecho");
        m.setStringData(L"user", userW);
      },
      60000);
  EXPECT_TRUE(stopped.done);
  EXPECT_TRUE(eventually([&] { return h.logLines("stop tbecho " + user.name).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return serviceLogHas("data stream of another account is not deleted"); }))
      << h.serviceLog();
  EXPECT_EQ(content(rootsFile), "keep me");
  EXPECT_EQ(fs::status(rootsFile).permissions(), static_cast<fs::perms>(0600));
  ASSERT_TRUE(h.stopService());
}

// Root's instance of a plug-in asks the user's instance, whose answer names a file of the
// temporary folders. Root's file in it: the answer is not passed on (root's plug-in would delete
// the file as its own), the request ends with 403 and an "[Error]" line, and the file stays. The
// user's own file: the answer passes as before.
TEST_F(ServiceStreams, AnAccountsAnswerNamingARootFileDoesNotReachARootPlugin) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  const fs::path usersFile = h.dataFolder() / "_temp" / "tbecho" / "the-users-own";
  ASSERT_NO_FATAL_FAILURE(makeFile(rootsFile, 0));
  ASSERT_NO_FATAL_FAILURE(makeFile(usersFile, user.uid));
  auto ask = [&](const fs::path& stream) {
    return h.call(
        MessageActor(L"tbclient", L"root"), Message::METHOD_POST, L"/send/",
        [&](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setStringData(L"peer", L"tbecho");
          m.setStringData(L"peer_user", userW);
          m.setIntegerData(L"method", static_cast<std::int64_t>(Message::METHOD_GET));
          m.setStringData(L"resource", L"/echo/");
          m.setStringData(L"stream", StringUtl::fromUtf8(stream.string()));
        },
        60000);
  };
  Answer refused = ask(rootsFile);
  ASSERT_TRUE(refused.done);
  ASSERT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->getCode(), 403);
  EXPECT_EQ(refused.error->getDetails(), L"the answer names another account's file");
  EXPECT_TRUE(serviceLogHas("refused: its data stream stream is another account's file")) << h.serviceLog();
  EXPECT_NE(h.serviceLog().find("[Error]"), std::string::npos);
  EXPECT_EQ(content(rootsFile), "keep me");

  Answer passed = ask(usersFile);
  ASSERT_TRUE(passed.ok) << (passed.error ? StringUtl::toUtf8(passed.error->getDetails()) : "no answer");
  EXPECT_EQ(passed.message->getStringData(L"user"), userW);
  EXPECT_EQ(content(rootsFile), "keep me");
  ASSERT_TRUE(h.stopService());
}

}  // namespace
