#pragma once
// In-process tests of the plug-in framework and of its clients: one machine for the whole test
// program with the process's log captured from before its first line, and frameworks connected to
// the service stand-in of fake_service.h. Header-only; the test links the framework.
//
//   const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"mytest");
//
//   class MyTest : public tessaband::test::ConnectedFrameworkTest<> {
//    protected:
//     MyTest() : ConnectedFrameworkTest("myplugin", std::chrono::milliseconds(2000)) {}
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"})); }
//   };
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>

#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "platform/system.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "testsupport/fake_service.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace tessaband::test {

// One machine for the whole test program, made after the log capture is on.
class FrameworkEnvironment : public ::testing::Environment {
 public:
  explicit FrameworkEnvironment(std::wstring programName) : m_programName(std::move(programName)) {}
  void SetUp() override {
    LogCapture::enable(m_programName);
    machine = std::make_unique<MachineRoot>();
  }
  void TearDown() override { machine.reset(); }

  std::unique_ptr<MachineRoot> machine;

 private:
  std::wstring m_programName;
};

// Registers the environment of the test program (before main runs the tests).
inline FrameworkEnvironment* addFrameworkEnvironment(std::wstring programName) {
  return static_cast<FrameworkEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment(std::move(programName))));
}

// A plug-in name of its own for every framework of this process: <prefix><pid>_<n>.
inline std::string uniquePluginName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(platform::system::currentProcessId()) + "_" + std::to_string(counter++);
}

// Writes <folder>/<name>.json, a plugin.json naming the plug-in; its path.
inline std::filesystem::path writePluginJson(const std::filesystem::path& folder, const std::string& name) {
  const auto path = folder / (name + ".json");
  std::ofstream(path) << "{\"plugin_name\":\"" << name << "\"}";
  return path;
}

// A framework of type F (PluginFramework or PluginFrameworkForN) over the program arguments, with
// its name from `pluginJson` and `answerWait` for the service's answers; it ignores a terminate.
template <class F = plugin::PluginFramework>
std::unique_ptr<F> makeTestFramework(const std::vector<std::string>& args,
                                     const std::filesystem::path& pluginJson,
                                     std::chrono::milliseconds answerWait) {
  plugin::internal::Settings settings;
  settings.answerWait = answerWait;
  settings.pluginJsonPath = StringUtl::fromUtf8(pluginJson.string());
  boost::program_options::variables_map options;
  if constexpr (std::is_same_v<F, plugin::PluginFrameworkForN>)
    options = F::parseProgramOptions(args);
  else
    options = F::parseProgramOptions(args, boost::program_options::options_description());
  auto framework =
      std::make_unique<F>(std::make_unique<plugin::internal::PluginFrameworkImpl>(options, settings));
  framework->onTerminate([] {});
  return framework;
}

// The stand-in accepts every launch announcement and stop notice at once.
inline void acceptLaunchNotices(FakeService& service) {
  for (const auto method : {Message::METHOD_POST, Message::METHOD_DELETE})
    service.autoAnswer(method, L"/system/plugin/process/launched/", {acceptReply, completeReply});
}

// A test with the service stand-in and a framework of type F connected to it.
template <class F = plugin::PluginFramework>
class ConnectedFrameworkTest : public ::testing::Test {
 protected:
  ConnectedFrameworkTest(std::string namePrefix, std::chrono::milliseconds answerWait)
      : m_namePrefix(std::move(namePrefix)), m_answerWait(answerWait) {}

  // A new framework over `args` with a plug-in name of its own (its plugin.json in the current
  // machine root).
  std::unique_ptr<F> makeFramework(const std::vector<std::string>& args) const {
    const char* root = std::getenv("TESSABAND_ROOT");
    return makeTestFramework<F>(args, writePluginJson(root ? root : ".", uniquePluginName(m_namePrefix)),
                                m_answerWait);
  }

  // Makes the stand-in, accepting launch notices, and a framework over `args` that runs and has
  // announced itself to the stand-in.
  void connect(const std::vector<std::string>& args) {
    service = std::make_unique<FakeService>();
    acceptLaunchNotices(*service);
    framework = makeFramework(args);
    ASSERT_TRUE(framework->run());
    ASSERT_TRUE(service->nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/"));
  }

  void TearDown() override {
    framework.reset();
    service.reset();
  }

  std::unique_ptr<FakeService> service;
  std::unique_ptr<F> framework;

 private:
  std::string m_namePrefix;
  std::chrono::milliseconds m_answerWait;
};

}  // namespace tessaband::test
