// Another account's latency while one account attacks the service (not a test): two users logged
// on, each with its own echo plug-in and client; the victim's client sends sequential echo
// requests through the service and reports their median, idle and during each attack:
//   refusals   40 refused requests a second from an end point that never reads
//   stop       root stops the attacker's plug-in that never answers a stop (a 45-second wait)
//   burst300   the attacker's client sends 300 echo requests at once, then (burst1000) 1000
//   flood      4000 undecodable messages from the attacker
// Usage: service_fairness_bench [VICTIM_REQUESTS]   (default 20)
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

using tessaband::test::runAs;

struct Figures {
  bool ok = false;
  long long received = 0, errors = 0;
  double p50 = 0, max = 0;
};

Figures bench(Harness& h, const std::wstring& user, int count, bool sequential) {
  Answer a = h.call(
      MessageActor(L"tbclient", user), Message::METHOD_POST, L"/bench/",
      [&](Message& m) {
        m.setIntegerData(L"process_id", 0);
        m.setStringData(L"peer", L"tbecho");
        m.setIntegerData(L"count", count);
        m.setBooleanData(L"sequential", sequential);
      },
      900000);
  Figures f;
  if (!a.ok) return f;
  f.ok = true;
  f.received = a.message->getIntegerData(L"received");
  f.errors = a.message->getIntegerData(L"errors");
  f.p50 = a.message->getIntegerData(L"p50_us") / 1000.0;
  f.max = a.message->getIntegerData(L"max_us") / 1000.0;
  return f;
}

void report(const char* phase, const Figures& f, double idle) {
  if (!f.ok) {
    std::printf("%-10s victim: no answer\n", phase);
    return;
  }
  std::printf("%-10s victim p50=%8.1f ms  max=%8.1f ms  received=%lld errors=%lld  p50/idle=%.2f\n", phase,
              f.p50, f.max, f.received, f.errors, idle > 0 ? f.p50 / idle : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  if (::geteuid() != 0) {
    std::printf("needs root (the test accounts)\n");
    return 1;
  }
  const auto attacker = tessaband::test::ensureTestUser("tbsvc_user");
  const auto victim = tessaband::test::ensureTestUser("tbsvc_other");
  const std::wstring attackerW = StringUtl::fromUtf8(attacker.name),
                     victimW = StringUtl::fromUtf8(victim.name);
  const std::string intruder = std::string(TB_BINARY_DIR) + "/service/tools/svc_intruder";
  Harness h;
  h.stagePlugin("tbecho");
  h.stagePlugin("tbclient");
  h.stagePlugin("tbdeaf", "--ignore-stop");
  if (!h.createService() || h.ctl({"session", "logon", attacker.name}).exitCode != 0 ||
      h.ctl({"session", "logon", victim.name}).exitCode != 0 ||
      !h.startService({"tessaband_service_arg_launched_from_n"}) || !h.connectDriver()) {
    std::printf("the service did not come up\n");
    return 1;
  }
  for (const char* name : {"tbecho", "tbclient", "tbdeaf"})
    if (!h.install(name).ok) {
      std::printf("%s could not be installed\n", name);
      return 1;
    }
  bench(h, victimW, 2, true);  // starts the victim's client and echo
  bench(h, attackerW, 2, true);
  const Figures idle = bench(h, victimW, count, true);
  report("idle", idle, idle.p50);

  {
    std::thread attack([&] { runAs(attacker, {intruder, "refused", attacker.name, "400", "25"}); });
    report("refusals", bench(h, victimW, count, true), idle.p50);
    attack.join();
  }
  {
    h.call(
        MessageActor(L"tbdeaf", attackerW), Message::METHOD_GET, L"/echo/",
        [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
    std::thread attack([&] {
      h.call(
          MessageActor(L"mtesskrn", L""), Message::METHOD_DELETE, L"/system/plugin/process/",
          [&](Message& m) {
            m.setStringData(L"plugin_name", L"tbdeaf");
            m.setStringData(L"user", attackerW);
          },
          70000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report("stop", bench(h, victimW, count, true), idle.p50);
    attack.join();
  }
  for (const int burst : {300, 1000}) {
    std::thread attack([&] { bench(h, attackerW, burst, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report(("burst" + std::to_string(burst)).c_str(), bench(h, victimW, count, true), idle.p50);
    attack.join();
  }
  {
    std::thread attack([&] { runAs(attacker, {intruder, "garbage", "4000", "0"}); });
    report("flood", bench(h, victimW, count, true), idle.p50);
    attack.join();
  }
  h.stopService();
  return 0;
}
