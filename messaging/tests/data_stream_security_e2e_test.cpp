// Attacks of an ordinary local account on the data-stream files that root removes: each plants
// what it can (as a real process of an unprivileged test account), then root's code runs against it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "testsupport/intruder.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
using tessaband::CommonDirectory;
using tessaband::TempStorage;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path narrow(const std::wstring& w) { return fs::path(StringUtl::toUtf8(w)); }

Message streamMessage(const std::vector<std::string>& paths) {
  Message m(MessageActor(L"mtesskrn", L""), MessageActor(L"mtessntf", L"intruder"), L"id",
            Message::METHOD_GET, L"/x/");
  int i = 0;
  for (const std::string& p : paths)
    m.setDataStream(L"k" + std::to_wstring(i++), tessaband::DataStream(StringUtl::fromUtf8(p)));
  return m;
}

}  // namespace

class DataStreamSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    intruder = std::make_unique<tessaband::test::Intruder>("tbtest_intr");
    ASSERT_NE(TempStorage(L"").getPath(), L"");
    root = narrow(CommonDirectory(L"").getPath());
  }

  pid_t start(const std::vector<std::string>& args) { return intruder->start(args); }
  int run(const std::vector<std::string>& args) { return intruder->run(args); }
  uid_t intruderUid() const { return intruder->user().uid; }

  tessaband::test::MachineRoot machine;
  std::unique_ptr<tessaband::test::Intruder> intruder;
  fs::path root;
};

// Data-stream paths that lead out of the temporary folders through the account's links (a trailing
// "/", a link to a folder, a folder swapped for a link while root removes): nothing outside is
// removed, whatever the timing.
TEST_F(DataStreamSecurity, DataStreamRemovalNeverLeavesTheTemporaryFolders) {
  const fs::path victim = machine.path() / "victim";
  fs::create_directory(victim);
  std::ofstream(victim / "f") << "root's";
  const fs::path own = root / "_temp" / "intruder";
  ASSERT_EQ(run({"mkdir", own.string()}), 0);
  ASSERT_EQ(run({"link", victim.string(), (own / "tolink").string()}), 0);

  const std::vector<std::string> tricks = {
      (own / "tolink").string() + "/",  // a trailing "/" makes lstat follow the link
      (own / "tolink" / "f").string(),  // through a linked folder
      (own / "tolink" / ".").string(),
      (own / ".." / ".." / ".." / "victim" / "f").string(),
  };
  for (const std::string& trick : tricks) {
    SCOPED_TRACE(trick);
    try {
      streamMessage({trick}).removeDataStreamFiles(intruderUid());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(readFile(victim / "f"), "root's");
    EXPECT_TRUE(fs::is_symlink(own / "tolink"));
  }

  const std::string ready = (root / "_temp" / "swap_ready").string();
  pid_t swapper = start({"swap", own.string(), "sub", victim.string(), ready});
  ASSERT_TRUE(tessaband::test::waitForFile(ready));
  const Message racing = streamMessage({(own / "sub" / "f").string(), (own / "sub.x" / "f").string()});
  for (int round = 0; round < 400; ++round) {
    try {
      racing.removeDataStreamFiles(intruderUid());
    } catch (const std::exception&) {
    }
    ASSERT_EQ(readFile(victim / "f"), "root's") << "round " << round;
  }
  tessaband::test::Intruder::stop(swapper);
}

// Files of another account in the temporary folders are removed only for their owner.
TEST_F(DataStreamSecurity, DataStreamFilesOfOtherAccountsStay) {
  auto other = tessaband::test::ensureTestUser("tbtest_intr2");
  const fs::path shared = narrow(TempStorage(L"mtessntf").getPath());
  ASSERT_EQ(run({"file", (shared / "mine").string()}), 0);
  std::ofstream(shared / "roots") << "x";
  Message m(MessageActor(L"mtesskrn", L""), MessageActor(L"mtessntf", L"x"), L"id", Message::METHOD_GET,
            L"/x/");
  m.setDataStream(L"a", tessaband::DataStream(StringUtl::fromUtf8((shared / "mine").string())));
  m.removeDataStreamFiles(other.uid);  // neither the sender's nor root's own: stays
  EXPECT_TRUE(fs::exists(shared / "mine"));
  m.removeDataStreamFiles(intruderUid());
  EXPECT_FALSE(fs::exists(shared / "mine"));
  Message own = m;
  own.setDataStream(L"a", tessaband::DataStream(StringUtl::fromUtf8((shared / "roots").string())));
  own.removeDataStreamFiles(intruderUid());  // root's file named in the account's message: stays
  EXPECT_TRUE(fs::exists(shared / "roots"));
  own.removeDataStreamFiles();  // root's own file
  EXPECT_FALSE(fs::exists(shared / "roots"));
}
