#pragma once
// The clients' test tool against the stand-in, as real processes: the service under the emulated
// service manager (testsupport/e2e_harness.h), the stand-in's roles (staged by the test) and the
// tool as "sorvoclient", each installed through the service once it runs, and the tool running as
// a test user, which announces itself and writes one answer line for every case it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace sorvo_client_test {

class SorvoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsorvo_e2e");
    // The shared harness: machine, service program in opt/service/, the service's log on failure,
    // no process left behind.
    harness = std::make_unique<svc_test::Harness>();
    install = harness->opt();
    ASSERT_NO_FATAL_FAILURE(stage());
    client = tessaband::test::stageSorvoClient(install);
    ASSERT_FALSE(client.empty());
    ASSERT_TRUE(harness->createService());
    ASSERT_TRUE(harness->startService());
    // Installed as the product installs its programs: through the service.
    ASSERT_TRUE(harness->connectDriver());
    standIns.emplace_back(tessaband::test::kSorvoClientName, client);
    tessaband::test::ProductMachine product(*harness);
    for (const auto& [role, program] : standIns)
      ASSERT_TRUE(product.install(role, program.parent_path()).ok) << role;
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(user.name)));
    output = harness->root() / "out";
    std::filesystem::create_directories(output);
    std::filesystem::permissions(output, std::filesystem::perms(0777));
  }

  void TearDown() override { harness.reset(); }

  // What the test puts into the install tree and the machine before the service starts; the
  // stand-ins' roles it stages go into standIns.
  virtual void stage() = 0;

  // Runs the client as the test user with the arguments; its lines.
  std::vector<nlohmann::json> runClient(const std::vector<std::string>& args,
                                        const tessaband::platform::Environment& extraEnvironment = {}) {
    const std::filesystem::path out = output / ("run" + std::to_string(++runs) + ".jsonl");
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(user.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return {};
    tessaband::platform::Environment env{{"TESSABAND_ROOT", harness->root().string()},
                                         {"PATH", "/usr/bin:/bin"}};
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.environment = env;
    options.nullStandardStreams = true;
    std::vector<std::string> argv{client.string(), "--out", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = tessaband::platform::startProcess(client.string(), argv, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (!pid) return {};
    tessaband::platform::waitChild(*pid, true);
    EXPECT_TRUE(std::filesystem::exists(out)) << "the client gave no answers";
    std::vector<nlohmann::json> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_EQ(lines.size(), std::count(args.begin(), args.end(), std::string("--case")))
        << tessaband::test::readTextFile(out);
    return lines;
  }

  std::unique_ptr<svc_test::Harness> harness;
  // The staged roles, each with its program, to install once the service runs.
  std::vector<std::pair<std::string, std::filesystem::path>> standIns;
  tessaband::test::TestUser user;
  std::filesystem::path install, client, output;
  int runs = 0;
};

}  // namespace sorvo_client_test
