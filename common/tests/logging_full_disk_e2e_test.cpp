// The log file on a file system that fills up and empties again: a small tmpfs of the test's own,
// mounted inside its machine root (needs root) and unmounted at every ending. A line that does not
// fit leaves no torn rest; once there is room the log goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/Logging.h"
#include "platform/testing/small_disk.h"
#include "testsupport/machine_root.h"

namespace fs = std::filesystem;

namespace {

using tessaband::platform::testing::SmallDisk;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LoggingFullDisk, LinesAreWholeOrAbsentAndTheLogGoesOnOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  tessaband::test::MachineRoot machine;
  const fs::path disk = machine.path() / "small";
  SmallDisk small(disk, "size=256k");
  ASSERT_TRUE(small.mounted());
  const fs::path log = disk / "full.log";
  auto file = tessaband::logging::LogFile::create(log.wstring());
  ASSERT_TRUE(file);
  // A first line of one page: every later byte needs a page of its own.
  const std::string first = std::string(4095, 'a') + "\n";
  file->write(std::wstring(first.begin(), first.end()));
  ASSERT_TRUE(small.fillUp("filler"));
  // Lines of every length while nothing fits: none leaves a byte behind.
  for (int i = 1; i < 200; i += 7)
    file->write(L"lost " + std::wstring(static_cast<std::size_t>(i), L'-') + L"|\n");
  EXPECT_EQ(contents(log), first);
  // One page free, and a line of three: the page it got is taken back.
  fs::resize_file(disk / "filler", fs::file_size(disk / "filler") - 4096);
  file->write(std::wstring(3 * 4096, L'b') + L"\n");
  EXPECT_EQ(contents(log), first);
  // Room again: the next lines are there, whole.
  fs::remove(disk / "filler");
  file->write(L"after|\n");
  file->write(L"last|\n");
  EXPECT_EQ(contents(log), first + "after|\nlast|\n");
}

}  // namespace
