// Requests per second and latency from one plug-in to another through the service, with real
// processes under the emulated service control manager and the service's own pacing (one delivery
// per channel every 50 ms). Usage: service_bench [BURST] [SEQUENTIAL]   (defaults 1000 and 50)
#include <cstdio>
#include <cstdlib>

#include "testsupport/e2e_harness.h"

using namespace svc_test;

namespace {

bool runBench(Harness& h, const char* label, int count, bool sequential) {
  Answer a = h.call(
      MessageActor(L"tbclient", L"root"), Message::METHOD_POST, L"/bench/",
      [&](Message& m) {
        m.setStringData(L"peer", L"tbecho");
        m.setIntegerData(L"count", count);
        m.setBooleanData(L"sequential", sequential);
      },
      900000);
  if (!a.ok) {
    std::printf("%s: no answer\n", label);
    return false;
  }
  const Message& r = *a.message;
  long long received = r.getIntegerData(L"received"), errors = r.getIntegerData(L"errors");
  double seconds = static_cast<double>(r.getIntegerData(L"elapsed_us")) / 1e6;
  std::printf(
      "%-10s requests=%d received=%lld errors=%lld lost=%lld elapsed=%.2f s rate=%.2f req/s "
      "latency p50=%.1f ms p99=%.1f ms max=%.1f ms\n",
      label, count, received, errors, count - received - errors, seconds, received / seconds,
      r.getIntegerData(L"p50_us") / 1000.0, r.getIntegerData(L"p99_us") / 1000.0,
      r.getIntegerData(L"max_us") / 1000.0);
  return received == count;
}

}  // namespace

int main(int argc, char** argv) {
  int burst = argc > 1 ? std::atoi(argv[1]) : 1000;
  int sequential = argc > 2 ? std::atoi(argv[2]) : 50;
  Harness h;
  h.stagePlugin("tbecho");
  h.stagePlugin("tbclient");
  if (!h.createService() || !h.startService({"tessaband_service_arg_launched_from_n"}) ||
      !h.connectDriver()) {
    std::printf("the service did not come up\n");
    return 1;
  }
  if (!h.install("tbecho").ok || !h.install("tbclient").ok) {
    std::printf("the plug-ins could not be installed\n");
    return 1;
  }
  bool ok = runBench(h, "warm-up", 1, true);
  ok = runBench(h, "sequential", sequential, true) && ok;
  ok = runBench(h, "burst", burst, false) && ok;
  h.stopService();
  return ok ? 0 : 1;
}
