// The log lines of the messaging core, read back from a real log file. One test in this program:
// the log sink is chosen once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "testsupport/machine_root.h"

namespace tessaband::plugin {
namespace {

namespace fs = std::filesystem;

// Joins the text of every file in the folder, so the checks need not know how the log file is
// named. The folder must exist, because directory_iterator throws otherwise.
std::string readLogs(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(MessagingLogTest, ErrorBlocksAndQueueErrorsAreLogged) {
  test::MachineRoot machine;
  logging::setProgramName(L"msglogtest");
  const std::wstring root = CommonDirectory(L"").getPath();
  ASSERT_FALSE(root.empty());
  // The temporary stream closes at the end of the statement, so the setting is complete on disk
  // before the first error is logged.
  std::ofstream(fs::path(root) / "logsetting.json") << R"({"output_type": "file"})";

  MessageError(L"com.x.pluginframework", 404, L"secret details").output_log();

  const std::wstring queueName = L"marvu_tsb__logtest";
  msg_queue::Receiver receiver(queueName);  // keeps the 404 answer below
  auto sender = std::make_shared<msg_queue::Sender>(queueName);
  // The refused size must reappear in the log as "4097 bytes".
  EXPECT_FALSE(sender->send(std::vector<std::uint8_t>(4097)));

  // A request for an unknown resource: one error block for its 404.
  internal::MessageManager manager(sender);
  // No handler is registered, so dispatch itself makes the 404 answer and sends it through the
  // same sender.
  manager.dispatch(
      Message(MessageActor(L"p", L""), MessageActor(L"q", L""), L"id", Message::METHOD_GET, L"/x/"));

  const std::string log = readLogs(fs::path(ApplicationData(L"msglogtest").getPath()));
  EXPECT_NE(log.find("[Error][msglogtest]"), std::string::npos) << log;
  EXPECT_NE(log.find("[tessaband::plugin::MessageError::output_log() in MessageError.cpp, line "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("]\n/*--MessageError--\n * domain  = com.x.pluginframework\n * code    = 404\n"
                     "  --MessageError--*/\n"),
            std::string::npos)
      << log;
  // The block names domain and code only; the details text must stay out of the log.
  EXPECT_EQ(log.find("secret details"), std::string::npos);
  // Exactly one hit: the oversized message is logged by send(), while the 404 answer passes
  // through the same sender without an error.
  EXPECT_EQ(countOf(log, "[tessaband::msg_queue::SenderImpl::send() in MessageQueue.cpp"), 1u) << log;
  EXPECT_NE(log.find("4097 bytes"), std::string::npos);
  // One block comes from the direct output_log() call and one from dispatch; the framework domain
  // checked next belongs to the second.
  EXPECT_EQ(countOf(log, " * code    = 404\n"), 2u);
  EXPECT_NE(log.find(" * domain  = " + StringUtl::toUtf8(MessageError::frameworkDomain()) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaband::plugin
