// A stand-in for the service under the service manager whose queue comes up late: it reports
// RUNNING at once and receives on the service's queue only DELAY_MS after that, answering every
// launch announcement and stop notice with Accept and Complete; it ends on its stop.
//   late_service DELAY_MS
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/scm.h"
#include "testsupport/fake_service.h"

namespace scm = tessaband::platform::scm;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::FakeService;

namespace {

std::chrono::milliseconds g_delay{0};
scm::StatusHandle g_handle = 0;
std::atomic<bool> g_stop{false};

void report(scm::State state, std::uint32_t accepted) {
  scm::ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = accepted;
  scm::setServiceStatus(g_handle, status);
}

std::uint32_t handler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (control != scm::kControlStop) return 0;
  report(scm::State::StopPending, 0);
  g_stop = true;
  return 0;
}

void serviceMain(std::uint32_t, wchar_t**) {
  g_handle = scm::registerServiceCtrlHandlerEx(L"mtesskrn", handler, nullptr);
  report(scm::State::Running, scm::kAcceptStop);
  const auto until = std::chrono::steady_clock::now() + g_delay;
  while (!g_stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::unique_ptr<FakeService> service;
  if (!g_stop) {
    service = std::make_unique<FakeService>();
    for (auto method : {tessaband::plugin::Message::METHOD_POST, tessaband::plugin::Message::METHOD_DELETE})
      service->autoAnswer(method, L"/system/plugin/process/launched/", {acceptReply, completeReply});
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  service.reset();
  report(scm::State::Stopped, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_delay = std::chrono::milliseconds(std::atol(argv[1]));
  return scm::startServiceCtrlDispatcher(L"mtesskrn", serviceMain) ? 0 : 1;
}
