// What an account's traffic can make the service's logs take: however many refused requests it
// sends, the service writes the account's limited share of lines (a burst, then a few handlings a
// second), so its log files stay within their bound and the flood removes none of the service's
// older log history.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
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
  ASSERT_TRUE(h.connectDriver());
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
  const fs::path first = *own().begin();
  const std::uintmax_t before = fs::file_size(first);
  // 20,000 refused requests of the account at full pace (before, 40,000 of them wrote 30 MB into
  // one file, and a flood went on in new files, removing the older ones).
  const std::string intruder = std::string(TB_TOOLS_DIR) + "/svc_intruder";
  const auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round)
    ASSERT_EQ(tessaband::test::runAs(user, {intruder, "refused", user.name, "2000", "0"}), 0);
  // Its last handlings' lines are written (or left out) by now.
  ASSERT_TRUE(
      h.call(MessageActor(L"mtesskrn", L""), Message::METHOD_GET, L"/system/pluginlist/", nullptr, 30000).ok);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  // A handling writes some ten lines of at most 300 bytes.
  const std::uintmax_t share = (40 + 2 * static_cast<std::uintmax_t>(seconds + 2)) * 10 * 300;
  std::cout << "20,000 refused requests in " << seconds << " s wrote " << fs::file_size(first) - before
            << " bytes into the service's log\n";
  EXPECT_EQ(own(), std::set<fs::path>{first}) << "the service went on in another file";
  EXPECT_LE(fs::file_size(first) - before, share);
  EXPECT_LE(bytesOf(logFiles(folder)), kFolderBound);
  EXPECT_LE(fs::file_size(first), kFileBound);
  for (std::size_t i = 1; i < old.size(); ++i) EXPECT_TRUE(fs::exists(old[i])) << old[i];
}

}  // namespace
