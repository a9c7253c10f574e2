#pragma once
// Common ground of the screen controllers' tests: the recording dialog controller of the flowui
// tests made safe for the threads the controllers start (the delay task and the settings worker
// send their controller notifications from there), and a wait for an entry of its journal.
//
// The test thread plays the GUI thread: it hands the controller the events that the journal shows
// were requested (model and controller notifications) with makeEvent. ScreenTest gives each test a
// machine of its own, the process's log lines, and the model facade over the engine doubles (with
// the fake framework, which refuses every request that would leave the process).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flowui/tests/recorders.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace tessaband::helmswardn::test {

using flowui::test::Journal;
using flowui::test::makeEvent;

// Every call is journalled under one lock; entries() and waitFor() read the journal under it.
class LockedNotification : public flowui::test::RecordingNotification {
 public:
  // The longest a test waits for an entry that another thread sends: far beyond any delay of the
  // controllers, so only a lost notification ends a wait this way.
  static constexpr std::chrono::seconds kWaitLimit{20};

  void requestTransition(const std::wstring& s, const std::wstring& t, const std::wstring& p) override {
    locked([&] { RecordingNotification::requestTransition(s, t, p); });
  }
  void requestReturnToParent(const std::wstring& panel, const std::wstring& result) override {
    locked([&] { RecordingNotification::requestReturnToParent(panel, result); });
  }
  void requestClosePopup(const std::wstring& source, const std::wstring& result) override {
    locked([&] { RecordingNotification::requestClosePopup(source, result); });
  }
  void requestClosePopupAndTransition(const std::wstring& s, const std::wstring& t,
                                      const std::wstring& p) override {
    locked([&] { RecordingNotification::requestClosePopupAndTransition(s, t, p); });
  }
  void notifyTransitionComplete() override {
    locked([&] { RecordingNotification::notifyTransitionComplete(); });
  }
  void requestViewUpdate(const std::wstring& panel) override {
    locked([&] { RecordingNotification::requestViewUpdate(panel); });
  }
  void notifyModelChange(const std::wstring& panel) override {
    locked([&] { RecordingNotification::notifyModelChange(panel); });
  }
  void notifyControllerChange(const std::wstring& panel) override {
    locked([&] { RecordingNotification::notifyControllerChange(panel); });
  }
  void setTitle(const std::wstring& panel, const std::wstring& title) override {
    locked([&] { RecordingNotification::setTitle(panel, title); });
  }

  // A copy of the journal.
  Journal entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return *journal();
  }
  // The journal without the view updates, which every event requests.
  Journal requests() const {
    Journal all = entries();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::wstring& e) { return e.rfind(L"requestViewUpdate(", 0) == 0; }),
              all.end());
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    journal()->clear();
  }
  // True once the journal holds `entry` (at once when it does already); false after kWaitLimit.
  bool waitFor(const std::wstring& entry) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWaitLimit, [&] {
      return std::find(journal()->begin(), journal()->end(), entry) != journal()->end();
    });
  }

 private:
  template <typename F>
  void locked(F&& f) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      f();
    }
    m_changed.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
};

// The engine doubles with the model facade over them and a fake framework (owned by the model).
struct ScreenEngine : tessaband::test::EngineDoubles {
  ScreenEngine() : framework(new tessaband::test::FakeFramework()), model(createModel(framework)) {}

  tessaband::test::FakeFramework* framework;
  std::shared_ptr<ModelAPI> model;
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaband::test::LogCapture::enable(L"screenstest");
    machine = std::make_unique<tessaband::test::MachineRoot>();
    engine = std::make_unique<ScreenEngine>();
    ASSERT_TRUE(engine->model);
    mark = tessaband::test::LogCapture::mark();
  }
  void TearDown() override {
    engine.reset();
    machine.reset();
  }
  // What this test has logged.
  std::string logs() const { return tessaband::test::LogCapture::since(mark); }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  std::unique_ptr<ScreenEngine> engine;
  std::shared_ptr<flowui::ViewModelContainer> models = std::make_shared<flowui::ViewModelContainer>();
  std::shared_ptr<LockedNotification> notification = std::make_shared<LockedNotification>();
  std::size_t mark = 0;
};

}  // namespace tessaband::helmswardn::test
