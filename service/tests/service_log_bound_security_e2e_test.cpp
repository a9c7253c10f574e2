// What an account's traffic can make the service's logs take: however many refused requests it
// sends, the service's log files in its folder stay within their bound (the oldest go first), and
// the service goes on in a new file rather than growing one without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr std::uintmax_t kFolderBound = 64 * kMiB;  // the README's
constexpr std::uintmax_t kFileBound = 8 * kMiB;

std::set<fs::path> logFiles(const fs::path& folder) {
  std::set<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".log") files.insert(e.path());
  return files;
}

std::uintmax_t bytesOf(const std::set<fs::path>& files) {
  std::uintmax_t total = 0;
  for (const auto& f : files) total += fs::file_size(f);
  return total;
}

TEST(ServiceLogBound, AFloodOfRefusedRequestsKeepsTheServicesLogsWithinTheirBound) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  Harness h;
  const auto user = tessaband::test::ensureTestUser("tbsvc_user");
  const fs::path folder = h.dataFolder() / kServiceProgram;
  fs::create_directories(folder);
  fs::permissions(folder, static_cast<fs::perms>(0755));
  // Nine older files of the service of 7 MiB each (by their size: they are sparse and take no
  // room), the first the oldest: 63 MiB.
  std::vector<fs::path> old;
  // They go before the harness prints the service's log at a failure.
  struct Remover {
    const std::vector<fs::path>& files;
    ~Remover() {
      std::error_code ec;
      for (const auto& f : files) fs::remove(f, ec);
    }
  } remover{old};
  for (int i = 0; i < 9; ++i) {
    old.push_back(folder / ("mtesskrn_2000-01-0" + std::to_string(i + 1) + " 00-00-00-000.log"));
    std::ofstream(old.back()).close();
    fs::resize_file(old.back(), 7 * kMiB);
    fs::last_write_time(old.back(), fs::file_time_type::clock::now() - std::chrono::hours(20 - i));
  }
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  // The service's first file had room made for it: the oldest went.
  EXPECT_FALSE(fs::exists(old[0]));
  EXPECT_TRUE(fs::exists(old[1]));
  const auto planted = [&] {
    std::set<fs::path> files;
    for (const auto& f : old)
      if (fs::exists(f)) files.insert(f);
    return files;
  };
  const auto own = [&] {
    std::set<fs::path> files = logFiles(folder);
    for (const auto& f : planted()) files.erase(f);
    return files;
  };
  ASSERT_EQ(own().size(), 1u);
  // Refused requests of the account, 2,000 at a time, until the service has gone on in a second
  // file (40,000 of them wrote 30 MB into one file before).
  const std::string intruder = std::string(TB_TOOLS_DIR) + "/svc_intruder";
  for (int round = 0; round < 20 && own().size() < 2; ++round)
    ASSERT_EQ(tessaband::test::runAs(user, {intruder, "refused", user.name, "2000", "0"}), 0);
  ASSERT_TRUE(eventually([&] { return own().size() >= 2; }, std::chrono::seconds(60)))
      << "the service wrote one file only";
  for (const auto& f : own()) EXPECT_LE(fs::file_size(f), kFileBound) << f;
  EXPECT_LE(bytesOf(logFiles(folder)), kFolderBound);
  // Its next file had room made for it too.
  EXPECT_FALSE(fs::exists(old[1]));
  EXPECT_TRUE(fs::exists(old.back()));
}

}  // namespace
