// Requests through the service while their target plug-in is killed (not a test): a test user logged
// on with its echo plug-in and its client. Each round root's driver sends a burst of echo requests
// to the user's echo instance and the user's client sends another (the killed plug-in's own
// account), the instance is killed with SIGKILL in the middle of both, and about 10 s after the kill
// the client sends a further burst, which starts the instance again. Every request must end with
// an answer or an error; the run counts those that got neither within the limit, and, per request
// of the driver and of the client, its final answers: exactly one each.
// Usage: service_kill_rounds_bench [ROUNDS] [REQUESTS_PER_ROUND]   (defaults 10 and 500)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

constexpr int kLimitMs = 120000;

struct Tally {
  long long sent = 0, answered = 0, errors = 0, accepted = 0;
  long long notSent = 0;  // of the errors: refused at once by the requester's own queue to the service
  long long unanswered() const { return sent - answered - errors; }
  void add(const Tally& t) {
    sent += t.sent;
    answered += t.answered;
    errors += t.errors;
    accepted += t.accepted;
    notSent += t.notSent;
  }
};

// The user's client sends `count` echo requests to the user's echo instance at once.
Tally clientBurst(Harness& h, const std::wstring& user, int count) {
  Answer a = h.call(
      MessageActor(L"tbclient", user), Message::METHOD_POST, L"/bench/",
      [&](Message& m) {
        m.setIntegerData(L"process_id", 0);
        m.setStringData(L"peer", L"tbecho");
        m.setIntegerData(L"count", count);
        m.setBooleanData(L"sequential", false);
        m.setIntegerData(L"limit_ms", kLimitMs);
      },
      kLimitMs + 60000);
  Tally t;
  t.sent = count;
  if (!a.ok) {
    std::printf("  the client's burst got no answer: its %d requests are counted as unanswered\n", count);
    return t;
  }
  t.answered = a.message->getIntegerData(L"received");
  t.errors = a.message->getIntegerData(L"errors");
  t.accepted = a.message->getIntegerData(L"accepted");
  t.notSent = a.message->getIntegerData(L"not_sent");
  return t;
}

// Root's driver sends `count` echo requests to the user's echo instance, each from a thread.
Tally driverBurst(Harness& h, const MessageActor& echo, int count, std::atomic<int>& ended) {
  std::vector<Answer> answers(static_cast<std::size_t>(count));
  std::vector<char> waited(static_cast<std::size_t>(count), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      const auto began = std::chrono::steady_clock::now();
      answers[static_cast<std::size_t>(i)] = h.call(
          echo, Message::METHOD_GET, L"/echo/", [](Message& m) { m.setIntegerData(L"process_id", 0); },
          kLimitMs);
      waited[static_cast<std::size_t>(i)] =
          std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(kLimitMs);
      ++ended;
    });
  for (auto& t : threads) t.join();
  Tally t;
  t.sent = count;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    if (a.ok)
      ++t.answered;
    else if (a.done)
      ++t.errors;
    else if (!waited[i]) {
      ++t.errors;  // not sent: the driver's own queue to the service refused it at once
      ++t.notSent;
    }
    if (a.accepts > 0) ++t.accepted;
  }
  return t;
}

pid_t echoPid(Harness& h, const MessageActor& echo) {
  Answer a = h.call(
      echo, Message::METHOD_GET, L"/echo/", [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
  return a.ok ? static_cast<pid_t>(a.message->getIntegerData(L"pid")) : 0;
}

void print(const char* what, const Tally& t) {
  std::printf(
      "  %-20s sent=%5lld answered=%5lld errors=%5lld (not sent %lld) unanswered=%lld accepted=%lld\n", what,
      t.sent, t.answered, t.errors, t.notSent, t.unanswered(), t.accepted);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int perRound = argc > 2 ? std::atoi(argv[2]) : 500;
  if (::geteuid() != 0) {
    std::printf("needs root (the test account)\n");
    return 1;
  }
  const auto user = tessaband::test::ensureTestUser("tbsvc_user");
  const std::wstring userW = StringUtl::fromUtf8(user.name);
  const MessageActor echo(L"tbecho", userW);
  Harness h;
  h.stagePlugin("tbecho");
  h.stagePlugin("tbclient");
  if (!h.createService() || h.ctl({"session", "logon", user.name}).exitCode != 0 ||
      !h.startService({"tessaband_service_arg_launched_from_n"}) || !h.connectDriver()) {
    std::printf("the service did not come up\n");
    return 1;
  }
  for (const char* name : {"tbecho", "tbclient"})
    if (!h.install(name).ok) {
      std::printf("%s could not be installed\n", name);
      return 1;
    }
  clientBurst(h, userW, 2);  // starts the user's client and echo instance

  // Per round: a quarter from root's driver, half from the user's client around the kill, a quarter
  // from the client about 10 s after it.
  const int driverCount = perRound / 4, clientCount = perRound / 2,
            lateCount = perRound - driverCount - clientCount;
  Tally total, totalLate;
  int kills = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    const pid_t pid = echoPid(h, echo);
    if (pid <= 0) {
      std::printf("round %d: the echo instance did not answer\n", round);
      continue;
    }
    Tally driver, client;
    std::atomic<int> ended{0};
    std::thread fromDriver([&] { driver = driverBurst(h, echo, driverCount, ended); });
    std::thread fromClient([&] { client = clientBurst(h, userW, clientCount); });
    // Killed in the middle of the bursts: once a third (odd rounds) or two thirds (even rounds) of
    // the driver's requests have ended, at the latest after 3 s.
    const int mark = driverCount * (round % 2 == 1 ? 1 : 2) / 3;
    const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ended.load() < mark && std::chrono::steady_clock::now() < latest)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool killed = ::kill(pid, SIGKILL) == 0;
    const auto killedAt = std::chrono::steady_clock::now();
    if (killed) ++kills;
    Harness::reap();
    std::this_thread::sleep_until(killedAt + std::chrono::seconds(10));
    const Tally late = clientBurst(h, userW, lateCount);
    fromDriver.join();
    fromClient.join();
    Harness::reap();
    std::printf("round %d: pid %d %s\n", round, static_cast<int>(pid), killed ? "killed" : "not killed");
    print("root's driver", driver);
    print("user's client", client);
    print("client 10 s after", late);
    total.add(driver);
    total.add(client);
    totalLate.add(late);
    std::fflush(stdout);
  }
  total.add(totalLate);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("total: %d rounds, %d kills, %.0f s\n", rounds, kills, seconds);
  print("every request", total);
  print("10 s after a kill", totalLate);
  // Final answers per request: the last kill's late ones have had its 10 s.
  const tessaband::test::FinalAnswers::Tally driverFinals = h.finalAnswers();
  tessaband::test::FinalAnswers::Tally clientFinals;
  Answer finals = h.call(MessageActor(L"tbclient", userW), Message::METHOD_GET, L"/finals/", nullptr, 30000);
  if (finals.ok) {
    clientFinals.requests = static_cast<std::size_t>(finals.message->getIntegerData(L"requests"));
    clientFinals.unanswered = static_cast<std::size_t>(finals.message->getIntegerData(L"unanswered"));
    clientFinals.once = static_cast<std::size_t>(finals.message->getIntegerData(L"once"));
    clientFinals.more = static_cast<std::size_t>(finals.message->getIntegerData(L"more"));
  } else {
    std::printf("  the client did not say how many final answers its requests got\n");
  }
  const auto printFinals = [](const char* what, const tessaband::test::FinalAnswers::Tally& t) {
    std::printf("  final answers, %-14s requests=%6zu none=%zu one=%zu two or more=%zu\n", what, t.requests,
                t.unanswered, t.once, t.more);
  };
  printFinals("root's driver", driverFinals);
  printFinals("user's client", clientFinals);
  h.stopService();
  const bool oneEach = finals.ok && driverFinals.unanswered == 0 && driverFinals.more == 0 &&
                       clientFinals.unanswered == 0 && clientFinals.more == 0;
  return total.unanswered() == 0 && oneEach ? 0 : 1;
}
