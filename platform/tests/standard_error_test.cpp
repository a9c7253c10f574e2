// What the process writes to its standard error when that is a regular file (the service's output):
// nothing more once the file holds its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/system.h"
#include "testsupport/machine_root.h"

namespace {

namespace system = tessaband::platform::system;

// Standard error pointed at a file while it stands.
class StandardErrorInto {
 public:
  explicit StandardErrorInto(const std::filesystem::path& file) : m_saved(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorInto() {
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
  }
  StandardErrorInto(const StandardErrorInto&) = delete;
  StandardErrorInto& operator=(const StandardErrorInto&) = delete;

 private:
  const int m_saved;
};

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StandardError, AFileTakesLinesUntilItHoldsItsBound) {
  tessaband::test::MachineRoot machine;
  const std::filesystem::path output = machine.path() / "output";
  {
    StandardErrorInto into(output);
    EXPECT_TRUE(system::writeStandardError("first line\n", 16));
    EXPECT_TRUE(system::writeStandardError("second\n", 16));  // 11 bytes before it: below the bound
    EXPECT_FALSE(system::writeStandardError("third\n", 16));  // 18 bytes: none more
    EXPECT_FALSE(system::writeStandardError("x\n", 16));
    EXPECT_TRUE(system::writeStandardError("with a larger bound\n", 1024));
  }
  EXPECT_EQ(readFile(output), "first line\nsecond\nwith a larger bound\n");
}

}  // namespace
