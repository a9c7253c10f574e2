#pragma once
// In-process tests of the clients of the other processes: a plug-in framework connected to the
// test service stand-in, which receives the framework's requests and answers them as the test
// says; one machine for the whole test program, with logging to a file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "pluginframework/PluginFramework.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

namespace client_test {

using tessaband::plugin::Message;
using tessaband::plugin::PluginFramework;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;

// The module's refusal: an Error of the test domain, code 500.
inline const tessaband::test::Reply refusedReply = tessaband::test::errorReply(L"test", 500);

inline bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Threads of this process.
inline std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A test with the service stand-in and a framework connected to it (run, announced).
class ClientTest : public tessaband::test::ConnectedFrameworkTest<> {
 protected:
  ClientTest() : ConnectedFrameworkTest("clitest", std::chrono::milliseconds(1000)) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"})); }

  // Drops the stand-in and runs a new framework that does not announce itself: nobody receives on
  // the service's queue, so no request can be put anywhere.
  void runWithoutService() {
    framework.reset();
    service.reset();
    framework = makeFramework({"-l", "start_limited_communication"});
    ASSERT_TRUE(framework->run());
  }
};

}  // namespace client_test
