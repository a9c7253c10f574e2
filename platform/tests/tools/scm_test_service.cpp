// A small service for the tests of the service control manager. Start arguments (a LOGFILE, and
// --ignore-stop, among the image path's own arguments serve a start without any):
//   LOGFILE [--no-session] [--no-pause] [--fail-register] [--slow | --at-once] [--stay-pending]
//   [--ignore-stop] [--hang-session] [--refuse] [--pending-ms=N]
// --refuse: hands the starter the reason "refused before its dispatcher", then writes one more line
// to its output and ends without a dispatcher. --stay-pending: reports START_PENDING and never gets
// further (accepts no control; ends when killed). --ignore-stop: accepts STOP but stays RUNNING when
// it arrives. --hang-session: a session change never returns (its control never answered; the
// service ends when killed). --pending-ms=N: stays START_PENDING for N milliseconds before it
// reports RUNNING.
// It writes one line per event to LOGFILE: "main <argv...>", "env <NAME=VALUE>" for every
// environment variable, "control <control> <event> <session>", "sid <session id of the process>",
// "status <STATE>" for every status it reports. With --slow it reports the pending state of every
// start, pause and continue first and the final one a little later, as a service with work to do;
// with --at-once it reports RUNNING before it writes anything else.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm.h"

namespace scm = tessaband::platform::scm;

extern char** environ;

namespace {

std::mutex g_mutex;
std::string g_log;
scm::StatusHandle g_handle = 0;
std::atomic<bool> g_stop{false};
bool g_slow = false;
int g_pendingMs = 0;
bool g_ignoreStop = false;
bool g_hangSession = false;
std::uint32_t g_accepted = scm::kAcceptStop | scm::kAcceptPauseContinue | scm::kAcceptSessionChange;

void log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::ofstream out(g_log, std::ios::app);
  out << line << "\n";
}

std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

void report(scm::State state, std::uint32_t accepted, std::uint32_t waitHint = 0) {
  scm::ServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  s.waitHint = waitHint;
  // Logged first: once a status is visible, the log holds it.
  log("status " + scm::stateName(state));
  scm::setServiceStatus(g_handle, s);
}

// The pending state first when slow, then the final one.
void reportAfterWork(scm::State pending, scm::State final, std::uint32_t accepted) {
  if (g_slow) {
    report(pending, scm::kAcceptStop, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  report(final, accepted);
}

std::uint32_t handler(std::uint32_t control, std::uint32_t event, void* data, void*) {
  std::uint32_t session = data ? static_cast<scm::SessionNotification*>(data)->sessionId : 0;
  log("control " + std::to_string(control) + " " + std::to_string(event) + " " + std::to_string(session));
  switch (control) {
    case scm::kControlStop:
      if (g_ignoreStop) return 0;
      report(scm::State::StopPending, scm::kAcceptStop, 5000);
      g_stop = true;
      return 0;
    case scm::kControlPause:
      reportAfterWork(scm::State::PausePending, scm::State::Paused,
                      scm::kAcceptStop | scm::kAcceptPauseContinue);
      return 0;
    case scm::kControlContinue:
      reportAfterWork(scm::State::ContinuePending, scm::State::Running, g_accepted);
      return 0;
    case scm::kControlSessionChange:
      if (g_hangSession) {
        log("hanging");
        for (;;) ::pause();
      }
      return 0;
    default:
      return 120;
  }
}

void serviceMain(std::uint32_t argc, wchar_t** argv) {
  std::string line = "main";
  std::vector<std::string> args;
  for (std::uint32_t i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  if (args.size() >= 2) g_log = args[1];
  bool failRegister = false;
  bool atOnce = false;
  for (const auto& a : args) atOnce = atOnce || a == "--at-once";
  if (atOnce) {
    g_handle = scm::registerServiceCtrlHandlerEx(L"scm_test_service", handler, nullptr);
    report(scm::State::Running, g_accepted);
  }
  bool stayPending = false;
  for (const auto& a : args) {
    line += " " + a;
    if (a == "--no-session") g_accepted &= ~scm::kAcceptSessionChange;
    if (a == "--no-pause") g_accepted &= ~scm::kAcceptPauseContinue;
    if (a == "--fail-register") failRegister = true;
    if (a == "--slow") g_slow = true;
    if (a == "--stay-pending") stayPending = true;
    if (a == "--ignore-stop") g_ignoreStop = true;
    if (a == "--hang-session") g_hangSession = true;
    if (a.rfind("--pending-ms=", 0) == 0) g_pendingMs = std::atoi(a.c_str() + 13);
  }
  log(line);
  for (char** e = environ; *e; ++e) log(std::string("env ") + *e);
  log("sid " + std::to_string(::getsid(0)));
  if (failRegister) return;
  if (!atOnce) {
    g_handle = scm::registerServiceCtrlHandlerEx(L"scm_test_service", handler, nullptr);
    report(scm::State::StartPending, 0, 3000);
    if (stayPending) {
      for (;;) ::pause();
    }
    if (g_slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_pendingMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_pendingMs));
    report(scm::State::Running, g_accepted);
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  report(scm::State::Stopped, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1][0] == '/') g_log = argv[1];
  // --ignore-stop, --hang-session and --pending-ms among the image path's own arguments hold for a
  // start without any.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-stop") == 0) g_ignoreStop = true;
    if (std::strcmp(argv[i], "--hang-session") == 0) g_hangSession = true;
    if (std::strncmp(argv[i], "--pending-ms=", 13) == 0) g_pendingMs = std::atoi(argv[i] + 13);
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--refuse") == 0) {
      scm::reportEndBeforeDispatch("refused before its dispatcher");
      std::fprintf(stderr, "a line after the reason\n");
      return 1;
    }
  if (!scm::startServiceCtrlDispatcher(L"scm_test_service", serviceMain)) {
    std::fprintf(stderr, "not started by the service control manager\n");
    return 1;
  }
  return 0;
}
