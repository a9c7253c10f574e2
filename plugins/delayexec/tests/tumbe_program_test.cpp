// The program's start checks, on the program itself: with the system drive low on space it refuses
// to start, as the entry's disk check decides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/CommonDirectory.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "plugins/delayexec/tumbe_handlers.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace fs = std::filesystem;
namespace tumbe = tessaband::tumbe;

namespace {

std::string logsIn(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

TEST(ProgramStart, LowDiskSpaceEndsTheStartWithMinusOneAndReleasesTheSingleInstance) {
  tessaband::test::MachineRoot machine;
  const fs::path shared = fs::path(StringUtl::toUtf8(tessaband::CommonDirectory(L"").getPath()));
  ASSERT_FALSE(shared.empty());
  fs::create_directories(shared);
  std::ofstream(shared / "logsetting.json") << R"({"output_type": "file"})";

  int checks = 0;
  tumbe::ProgramSettings settings;
  settings.isSystemDriveFreeSpaceLow = [&] {
    ++checks;
    return true;
  };
  const char* const argv[] = {"mtessdly", "-l", "start_from_k"};
  EXPECT_EQ(tumbe::runProgram(3, argv, settings), -1);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(tessaband::test::eventually([&] {
    return logsIn(shared / "mtessdly").find("Few Free HDD Error") != std::string::npos;
  })) << logsIn(shared / "mtessdly");
  EXPECT_EQ(logsIn(shared / "mtessdly").find("createModel"), std::string::npos);

  // The single-instance mutex was given back: the next start may take it.
  NamedMutex next(tumbe::kSingleInstanceMutexName);
  EXPECT_TRUE(next.create());
}

}  // namespace
