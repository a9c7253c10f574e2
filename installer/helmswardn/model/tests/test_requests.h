#pragma once
// Test requests whose steps are given as functions, and a gate that a step waits at until the test
// opens it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/helmswardn/model/AsyncRequest.h"

namespace tessaband::helmswardn::test {

using error::ErrorDetails;

// A one-way gate: wait() blocks until open(); entered() tells whether somebody arrived.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_open; });
  }
  bool entered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrived;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  bool m_arrived = false;
};

using StepFunction =
    std::function<result::Code(Task* previous, const ErrorDetails& current, ErrorDetails& out)>;

// A step with a text result: `result` is stored when the step returns succes.
class TestTask : public Task {
 public:
  TestTask(std::shared_ptr<AsyncRequestInfo> info, StepFunction step, std::wstring result)
      : Task(std::move(info), std::wstring(), 100),
        m_step(std::move(step)),
        m_resultText(std::move(result)) {}
  result::Code execute(Task* previous, const ErrorDetails& current, ErrorDetails& out) override {
    const result::Code code = m_step(previous, current, out);
    std::wstring before;
    AsyncResultUtl::getString(previous ? previous->getResultHolder() : nullptr, before);
    AsyncResultUtl::set(m_result, before + m_resultText);
    return code;
  }

 private:
  StepFunction m_step;
  std::wstring m_resultText;
};

// A step that succeeds.
inline StepFunction succeed(std::function<void()> work = nullptr) {
  return [work](Task*, const ErrorDetails&, ErrorDetails& out) {
    if (work) work();
    out = ErrorDetails::noError();
    return result::code::succes();
  };
}

// A request of text-result steps; its result is the steps' texts joined. Counts its runs.
class TestRequest : public Request {
 public:
  explicit TestRequest(AsyncRequestInfo::ChangeCallback callback = [] {})
      : Request(std::move(callback), std::wstring(), result::code::check_update_fail()) {}

  TestRequest& step(StepFunction function, std::wstring result = L"") {
    m_tasks.push(std::make_shared<TestTask>(m_info, std::move(function), std::move(result)));
    return *this;
  }

  void run() override {
    ++runs;
    if (throwInRun) throw std::runtime_error("broken request");
    Request::run();
  }

  void complete(Task* lastTask, const std::wstring& token) override {
    if (onComplete) onComplete();
    std::wstring value;
    AsyncResultUtl::getString(lastTask ? lastTask->getResultHolder() : nullptr, value);
    m_info->updateAsCompleted(value, token);
  }

  std::atomic<int> runs{0};
  std::atomic<bool> throwInRun{false};
  std::function<void()> onComplete;
};

}  // namespace tessaband::helmswardn::test
