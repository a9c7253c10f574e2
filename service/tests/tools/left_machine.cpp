// A test program that leaves its machine running: it starts the service under the service manager,
// logs the test user on and starts the echo plug-in as root and as that user, writes
//   ready <machine root> <service pid> <root plug-in pid> <user plug-in pid>
// to the descriptor FD and then ends as told, without ending any of them:
//   left_machine FD abort    aborts (as a crash does)
//   left_machine FD exit     exits at once (no destructor runs)
//   left_machine FD wait     waits up to two minutes for a signal (SIGKILL, SIGTERM, SIGINT)
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

// The echo plug-in's pid as its answer names it; 0 without an answer.
long echoPid(Harness& h, const std::wstring& user) {
  Answer a = h.call(
      MessageActor(L"tbecho", user), Message::METHOD_GET, L"/echo/",
      [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
  return a.ok ? static_cast<long>(a.message->getIntegerData(L"pid")) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int report = std::atoi(argv[1]);
  const std::string ending = argv[2];
  auto* h = new Harness;  // never destroyed: its destructor would stop the service
  const tessaband::test::TestUser user = tessaband::test::ensureTestUser("tbsvc_user");
  h->stagePlugin("tbecho");
  if (!h->createService() || h->ctl({"session", "logon", user.name}).exitCode != 0 ||
      !h->startService({"tessaband_service_arg_launched_from_n"}) || !h->connectDriver() ||
      !h->install("tbecho").ok)
    return 3;
  const long rootPlugin = echoPid(*h, L"root");
  const long userPlugin = echoPid(*h, StringUtl::fromUtf8(user.name));
  if (rootPlugin <= 0 || userPlugin <= 0) return 4;
  const std::string line = "ready " + h->root().string() + " " + std::to_string(h->servicePid()) + " " +
                           std::to_string(rootPlugin) + " " + std::to_string(userPlugin) + "\n";
  if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
  if (ending == "abort") std::abort();
  if (ending == "exit") ::_exit(0);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 5;
}
