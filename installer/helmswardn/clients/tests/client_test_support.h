#pragma once
// In-process tests of the clients of the other processes: a plug-in framework connected to the
// test service stand-in, which receives the framework's requests and answers them as the test
// says; one machine for the whole test program, with logging to a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "testsupport/fake_service.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace client_test {

using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFramework;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;

// One machine for the program, file logging on before the first line.
class MachineEnvironment : public ::testing::Environment {
 public:
  explicit MachineEnvironment(std::wstring programName) : m_programName(std::move(programName)) {}
  void SetUp() override {
    LogCapture::enable(m_programName);
    machine = std::make_unique<tessaband::test::MachineRoot>();
  }
  void TearDown() override { machine.reset(); }
  std::unique_ptr<tessaband::test::MachineRoot> machine;

 private:
  std::wstring m_programName;
};

inline std::shared_ptr<MessageResponse> accept() { return MessageResponse::createAccept(); }
inline std::shared_ptr<MessageResponse> complete() { return MessageResponse::createComplete(); }
inline std::shared_ptr<MessageResponse> error(std::uint16_t code = 500) {
  return MessageResponse::createError(MessageError(L"test", code, L"refused"));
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
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<FakeService>();
    service->autoAnswer(Message::METHOD_POST, L"/system/plugin/process/launched/",
                        {[] { return accept(); }, [] { return complete(); }});
    service->autoAnswer(Message::METHOD_DELETE, L"/system/plugin/process/launched/",
                        {[] { return accept(); }, [] { return complete(); }});
    framework = makeFramework({"-l", "start_from_k"});
    ASSERT_TRUE(framework->run());
    ASSERT_TRUE(service->nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/"));
  }
  void TearDown() override {
    framework.reset();
    service.reset();
  }

  std::unique_ptr<PluginFramework> makeFramework(const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    const std::string name = "clitest" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const char* root = std::getenv("TESSABAND_ROOT");
    const auto json = std::filesystem::path(root ? root : ".") / (name + ".json");
    std::ofstream(json) << "{\"plugin_name\":\"" << name << "\"}";
    tessaband::plugin::internal::Settings settings;
    settings.answerWait = std::chrono::milliseconds(1000);
    settings.pluginJsonPath = StringUtl::fromUtf8(json.string());
    auto made =
        std::make_unique<PluginFramework>(std::make_unique<tessaband::plugin::internal::PluginFrameworkImpl>(
            PluginFramework::parseProgramOptions(args, boost::program_options::options_description()),
            settings));
    made->onTerminate([] {});
    std::error_code ec;
    std::filesystem::remove(json, ec);
    return made;
  }

  std::unique_ptr<FakeService> service;
  std::unique_ptr<PluginFramework> framework;
};

}  // namespace client_test
