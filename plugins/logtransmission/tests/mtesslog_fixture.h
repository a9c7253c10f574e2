#pragma once
// The fixture of the end-to-end tests of mtesslog: the service under the emulated service manager
// starts the real mtesslog on demand for the clients' test tool, which runs as a test
// administrator; the download-module stand-in "mtessaxb" takes the upload. mtesslog and the
// stand-in are copied from the staged install tree, the tool from the build tree, and installed
// through the service (mtesslog's install run included). The timer interval is 1 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/tests/lidra_test_util.h"
#include "standins/mtessaxb/scenario.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"
#include "testsupport/timing_file.h"

namespace mtesslog_test {

namespace fs = std::filesystem;
namespace reg = tessaband::platform::registry;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char kKeyPath[] = "Software\\MARVU\\MarvuKivaloModules\\mtesslog\\";

using tessaband::test::eventually;

inline std::optional<std::uint32_t> dword(const char* name) {
  return reg::getDword(reg::Hive::LocalMachine, kKeyPath, name);
}
inline std::string text(const char* name) {
  return reg::getString(reg::Hive::LocalMachine, kKeyPath, name).value_or("<missing>");
}

// The plug-in's machine key as it stands: whether it exists, its values (name, type, data) and the
// names of its subkeys.
struct KeySnapshot {
  bool exists = false;
  std::map<std::string, std::pair<std::uint32_t, std::vector<std::uint8_t>>> values;
  std::vector<std::string> subKeys;
  bool operator==(const KeySnapshot& o) const {
    return exists == o.exists && values == o.values && subKeys == o.subKeys;
  }
};
inline KeySnapshot keySnapshot() {
  KeySnapshot s;
  s.exists = reg::Store(reg::Hive::LocalMachine).keyExists(kKeyPath);
  std::vector<reg::Value> values;
  reg::listValues(reg::Hive::LocalMachine, kKeyPath, values);
  for (const auto& v : values) s.values[v.name] = {v.type, v.data};
  reg::listSubKeys(reg::Hive::LocalMachine, kKeyPath, s.subKeys);
  std::sort(s.subKeys.begin(), s.subKeys.end());
  return s;
}
inline std::ostream& operator<<(std::ostream& out, const KeySnapshot& s) {
  out << (s.exists ? "key with" : "no key;");
  for (const auto& [name, value] : s.values) out << " " << name << "(" << value.second.size() << " bytes)";
  for (const auto& k : s.subKeys) out << " [" << k << "]";
  return out;
}

class MtesslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser(adminName);
    harness = std::make_unique<svc_test::Harness>();
    if (!timing.empty()) tessaband::test::writeTimingFile(harness->root(), timing);
    install = harness->opt();
    ASSERT_TRUE(tessaband::test::makeAdministrator(adminName, "tblogadm"));
    tessaband::test::ProductMachine product(*harness);
    tessaband::test::stageMtessaxb(install);
    product.stage(tessaband::test::Product::mtesslog);
    product.stage(tessaband::test::Tool::proxyConfig);  // the install tree's, which mtesslog runs
    program = product.program(tessaband::test::Product::mtesslog);
    client = tessaband::test::stageSorvoClient(install);
    lidraData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
    moduleData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxb").getPath());
    ASSERT_FALSE(lidraData.empty());
    ASSERT_FALSE(moduleData.empty());
    tessaband::test::writeTextFile(lidraData / "customization.json",
                                   R"({"log_transmission_timer_elapse_msec": 1000})");
    ASSERT_TRUE(harness->createService());
    ASSERT_TRUE(harness->startService());
    // Installed as the product installs its programs: through the service.
    ASSERT_TRUE(harness->connectDriver());
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessaxb).ok);
    ASSERT_TRUE(product.install(tessaband::test::Product::mtesslog).ok);
    ASSERT_TRUE(product.install(tessaband::test::kSorvoClientName, client.parent_path()).ok);
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(user.name)));
    output = harness->root() / "out";
    fs::create_directories(output);
    fs::permissions(output, fs::perms(0777));
  }

  void TearDown() override { harness.reset(); }

  // The client's answer lines for the cases, run as the test administrator.
  std::vector<json> runClient(const std::vector<std::string>& cases) { return runClientAs(user.name, cases); }
  // The same as another account.
  std::vector<json> runClientAs(const std::string& account, const std::vector<std::string>& cases) {
    EXPECT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(account)));
    const fs::path out = output / ("run" + std::to_string(++runs) + ".jsonl");
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(account, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return {};
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", harness->root().string()},
                                                           {"PATH", "/usr/bin:/bin"}};
    options.nullStandardStreams = true;
    std::vector<std::string> argv{client.string(), "--out", out.string()};
    for (const auto& c : cases) {
      argv.push_back("--case");
      argv.push_back(c);
    }
    auto pid = tessaband::platform::startProcess(client.string(), argv, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (!pid) return {};
    tessaband::platform::waitChild(*pid, true);
    std::vector<json> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    EXPECT_EQ(lines.size(), cases.size());
    return lines;
  }

  // The running mtesslog processes of this machine.
  std::vector<pid_t> mtesslogPids() const {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == program && !ec) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // The upload lines of an account's module journal (the administrator's by default).
  std::vector<json> uploads(const std::string& account = std::string()) const {
    std::vector<json> out;
    for (const auto& line :
         tessaband::standin::readJournal(moduleData, account.empty() ? user.name : account))
      if (line.value("resource", "") == "/send_log_transmission/") out.push_back(line);
    return out;
  }

  // The machine's timing file, when a test's fixture gives its programs other waits, and the test
  // administrator (a member of "tblogadm") (both set before SetUp).
  tessaband::test::TimingValues timing;
  std::string adminName = "tblog_admin";
  tessaband::test::TestUser user;
  std::unique_ptr<svc_test::Harness> harness;
  fs::path install, program, client, output, lidraData, moduleData;
  int runs = 0;
};

}  // namespace mtesslog_test
