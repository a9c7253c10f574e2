// The decisions of the service manager, over a stand-in for the control manager: which controls
// each state and start type leads to, and the stop-and-wait before a deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "installer/helmswardn/model/ServiceManager.h"
#include "testsupport/log_capture.h"

namespace {

using tessaband::helmswardn::Service;
using tessaband::helmswardn::ServiceManager;
using tessaband::test::LogCapture;
using Calls = std::vector<std::string>;

// The initializer registers the environment before main runs, as GoogleTest needs it before
// RUN_ALL_TESTS. GoogleTest owns and deletes the object.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"servicemanagertest"));

// The defaults describe a stopped, automatic service on which everything succeeds, so a case sets
// only the fields it is about.
struct Script {
  int state = Service::kStopped;
  std::uint32_t startType = Service::kAutoStart;
  bool accepts = true;  // accepts STOP while running or paused
  bool ok = true;       // every control and change succeeds
  // waitUntilStoppable: whether it succeeds, and the state it leaves.
  bool stoppable = true;
  // With kRunning a STOP still has to follow the wait; with kStopped the service ended by itself
  // and none is needed.
  int stateAfterStoppable = Service::kRunning;
  bool stops = true;  // waitForStopped sees STOPPED
};

// Works on its own copy of the script and moves its state as the calls succeed. Changes and waits
// are written to the call list in order. Plain questions, such as queryService and acceptsStop,
// are not, so the manager may ask them as often as it likes without breaking an expected list.
class FakeService : public Service {
 public:
  // The call list is held by reference and must outlive the fake. The tests declare it before the
  // manager, so it is destroyed after it.
  FakeService(Script s, Calls& calls) : Service(kServiceName), m(s), m_calls(calls) {}

  bool create(const std::wstring& display, const std::wstring& path, const std::wstring& description,
              std::uint32_t startType, bool shared) override {
    m_calls.push_back("create " + narrow(display) + " " + narrow(path) + " " + narrow(description) + " " +
                      std::to_string(startType) + " " + std::to_string(shared));
    // A created service is stopped, which is what lets installAndRun go on to a start. A failed
    // creation leaves the state as it was.
    if (m.ok) m.state = kStopped;
    return m.ok;
  }
  // Deletion succeeds only from kStopped, so a manager that removes a service without waiting for
  // its end gets false.
  bool remove() override { return record("remove", m.ok && m.state == kStopped); }
  bool start() override {
    if (m.ok) m.state = kRunning;
    return record("start", m.ok);
  }
  // The state stays as it is: a STOP is only accepted here, and waitForStopped is what brings the
  // service to kStopped.
  bool stop() override { return record("stop", m.ok && m.accepts); }
  bool resume() override {
    if (m.ok) m.state = kRunning;
    return record("resume", m.ok);
  }
  int queryService() override { return m.state; }
  bool changeConfig(const std::wstring& path, const std::wstring& description, std::uint32_t startType,
                    bool shared) override {
    return record("changeConfig " + narrow(path) + " " + narrow(description) + " " +
                      std::to_string(startType) + " " + std::to_string(shared),
                  m.ok);
  }
  std::uint32_t getStartType() override { return m.startType; }
  bool setStartType(std::uint32_t t) override {
    if (m.ok) m.startType = t;
    return record("setStartType " + std::to_string(t), m.ok);
  }
  bool acceptsStop() override { return m.accepts && (m.state == kRunning || m.state == kPaused); }
  bool waitUntilStoppable(std::chrono::milliseconds wait) override {
    m_calls.push_back("waitUntilStoppable");
    // The length of each wait is kept apart from the call list, since it may depend on the time
    // already used and could not be compared exactly.
    waits.push_back(wait);
    if (m.stoppable) m.state = m.stateAfterStoppable;
    return m.stoppable;
  }
  bool waitForStopped(std::chrono::milliseconds wait) override {
    m_calls.push_back("waitForStopped");
    waits.push_back(wait);
    // If the script says the service does not stop, the state is unchanged and a later remove
    // would fail as well.
    if (m.stops) m.state = kStopped;
    return m.stops;
  }

  std::vector<std::chrono::milliseconds> waits;

 private:
  // Cuts each wide character down to a char, which is right only for ASCII text such as the names
  // and paths used here.
  static std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
  // The call is noted whatever its result, so a refused control shows up in the expected lists
  // too.
  bool record(const std::string& call, bool result) {
    m_calls.push_back(call);
    return result;
  }
  Script m;
  Calls& m_calls;
};

// The manager owns the fake; `service` is a plain pointer into it and is valid only while
// `manager` lives.
struct Made {
  std::unique_ptr<ServiceManager> manager;
  FakeService* service;
};

Made make(Script s, Calls& calls) {
  auto fake = std::make_unique<FakeService>(s, calls);
  // The pointer has to be taken before the move, after which `fake` is null.
  FakeService* raw = fake.get();
  auto manager = ServiceManager::create(std::move(fake), L"\"/opt/tb/service/mtesskrn\"", L"desc", 2, false);
  return {std::move(manager), raw};
}

TEST(ServiceManagerTest, RunByStateAndStartType) {
  struct Case {
    const char* what;
    Script script;
    bool result;
    Calls calls;
  };
  // The defaults give an automatic start and controls that succeed, so most rows name the state
  // only.
  auto with = [](int state, std::uint32_t start = Service::kAutoStart, bool ok = true) {
    Script s;
    s.state = state;
    s.startType = start;
    s.ok = ok;
    return s;
  };
  // For the stopped and disabled row the fake begins with kDisabled, run records "setStartType 2",
  // and then "start" moves the state to kRunning, so the result is true. The rows with an empty
  // list must return without any control being sent.
  const std::vector<Case> cases = {
      {"running", with(Service::kRunning), true, {}},
      {"paused is continued", with(Service::kPaused), true, {"resume"}},
      {"paused, continue refused", with(Service::kPaused, Service::kAutoStart, false), false, {"resume"}},
      {"stopped is started", with(Service::kStopped), true, {"start"}},
      {"stopped on demand is started", with(Service::kStopped, Service::kDemandStart), true, {"start"}},
      {"stopped and disabled: automatic start first",
       with(Service::kStopped, Service::kDisabled),
       true,
       {"setStartType 2", "start"}},
      {"stopped, start refused", with(Service::kStopped, Service::kAutoStart, false), false, {"start"}},
      {"not installed: no control", with(Service::kNotInstalled), false, {}},
      {"pending: no control", with(Service::kOther), false, {}},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto m = make(c.script, calls);
    ASSERT_NE(m.manager, nullptr);
    EXPECT_EQ(m.manager->run(), c.result) << c.what;
    // The whole list is compared, so an extra, missing or misplaced control fails the case.
    EXPECT_EQ(calls, c.calls) << c.what;
  }
  // The rows above return both true and false, so both exit lines must be in the log.
  std::string log = LogCapture::text();
  EXPECT_THAT(log, ::testing::HasSubstr("]state=2"));
  EXPECT_THAT(log, ::testing::HasSubstr("]Trace::Out result=1"));
  EXPECT_THAT(log, ::testing::HasSubstr("]Trace::Out result=0"));
  EXPECT_THAT(log, ::testing::HasSubstr("ServiceManager::run()"));
  // Every exit line names the manager's function, never a helper of its own.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("traceOut")));
  EXPECT_THAT(log, ::testing::HasSubstr("ServiceManager::run() in ServiceManager.cpp, line "));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Exit lines from other source files are passed over; only those of ServiceManager.cpp have to
    // name one of its methods.
    if (line.find("]Trace::Out") != std::string::npos &&
        line.find("ServiceManager.cpp") != std::string::npos) {
      EXPECT_THAT(line, ::testing::HasSubstr("tessaband::helmswardn::ServiceManager::")) << line;
    }
  }
}

TEST(ServiceManagerTest, InstallUpdateAndStateQuestions) {
  struct Case {
    const char* what;
    Script script;
    // A pointer to member lets one table drive several methods, since they all take nothing and
    // return bool.
    bool (ServiceManager::*op)();
    bool result;
    Calls calls;
  };
  Script running;
  running.state = Service::kRunning;
  Script missing;
  missing.state = Service::kNotInstalled;
  // Copied from `missing`, so the service is still not installed and its creation is refused as
  // well.
  Script missingFails = missing;
  missingFails.ok = false;
  // The text the fake records: display name, quoted path, description, start type 2, and 0 for
  // "not shared".
  const std::string create = "create Kivalo \"/opt/tb/service/mtesskrn\" desc 2 0";
  // For the missing service, create moves the state from kNotInstalled to kStopped, and run then
  // finds it stopped and starts it. When creation fails the list ends after create: nothing is
  // started.
  const std::vector<Case> cases = {
      {"installAndRun of a running service creates nothing",
       running,
       &ServiceManager::installAndRun,
       true,
       {}},
      {"installAndRun of a missing one creates and starts it",
       missing,
       &ServiceManager::installAndRun,
       true,
       {create, "start"}},
      {"a failed creation is not run", missingFails, &ServiceManager::installAndRun, false, {create}},
      {"install", missing, &ServiceManager::install, true, {create}},
      {"update keeps the display name",
       running,
       &ServiceManager::update,
       true,
       {"changeConfig \"/opt/tb/service/mtesskrn\" desc 2 0"}},
      {"stop", running, &ServiceManager::stop, true, {"stop"}},
      {"installed", running, &ServiceManager::serviceIsInstalled, true, {}},
      {"not installed", missing, &ServiceManager::serviceIsInstalled, false, {}},
      {"running", running, &ServiceManager::serviceIsRunning, true, {}},
      {"not running", missing, &ServiceManager::serviceIsRunning, false, {}},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto m = make(c.script, calls);
    // The inner parentheses are needed because a call binds tighter than .*, and the manager is
    // dereferenced first because unique_ptr has no ->* operator.
    EXPECT_EQ(((*m.manager).*c.op)(), c.result) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

TEST(ServiceManagerTest, UninstallStopsAndWaitsWithinOneBound) {
  struct Case {
    const char* what;
    Script script;
    bool result;
    Calls calls;
  };
  // `change` is a generic parameter because each lambda has a type of its own. It runs after the
  // state is set and may override any field.
  auto with = [](int state, auto change) {
    Script s;
    s.state = state;
    change(s);
    return s;
  };
  auto same = [](Script&) {};
  // A pending service shows the full path: waitUntilStoppable leaves it in kRunning, STOP is
  // accepted, waitForStopped brings it to kStopped, and only then does remove succeed. When either
  // wait fails the list ends there, with no remove. A service that is not installed gets no STOP,
  // and its failed remove becomes the result.
  const std::vector<Case> cases = {
      {"stopped: deleted at once", with(Service::kStopped, same), true, {"remove"}},
      {"stopped and disabled: automatic start, then deleted",
       with(Service::kStopped, [](Script& s) { s.startType = Service::kDisabled; }),
       true,
       {"setStartType 2", "remove"}},
      {"running: STOP, the wait, then deleted",
       with(Service::kRunning, same),
       true,
       {"stop", "waitForStopped", "remove"}},
      {"paused: the same", with(Service::kPaused, same), true, {"stop", "waitForStopped", "remove"}},
      {"running and disabled",
       with(Service::kRunning, [](Script& s) { s.startType = Service::kDisabled; }),
       true,
       {"setStartType 2", "stop", "waitForStopped", "remove"}},
      {"pending: waited for first, then STOP",
       with(Service::kOther, same),
       true,
       {"waitUntilStoppable", "stop", "waitForStopped", "remove"}},
      {"pending that ends stopped: no STOP",
       with(Service::kOther, [](Script& s) { s.stateAfterStoppable = Service::kStopped; }),
       true,
       {"waitUntilStoppable", "remove"}},
      {"never accepts STOP: false, nothing deleted",
       with(Service::kOther, [](Script& s) { s.stoppable = false; }),
       false,
       {"waitUntilStoppable"}},
      {"does not stop in time: false, nothing deleted",
       with(Service::kRunning, [](Script& s) { s.stops = false; }),
       false,
       {"stop", "waitForStopped"}},
      {"not installed: the deletion fails", with(Service::kNotInstalled, same), false, {"remove"}},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto m = make(c.script, calls);
    // Any bound would do, as the fake never sleeps; it has to be the same number the waits are
    // checked against below.
    m.manager->setStopWait(std::chrono::milliseconds(5000));
    EXPECT_EQ(m.manager->uninstall(), c.result) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    // One bound for the whole wait: no single wait is longer.
    for (auto w : m.service->waits) EXPECT_LE(w.count(), 5000) << c.what;
  }
  // Pins the default bound that applies when setStopWait is not called.
  EXPECT_EQ(ServiceManager::kStopWait, std::chrono::milliseconds(120000));
}

TEST(ServiceManagerTest, CreateNeedsAnAbsoluteProgram) {
  struct Case {
    std::wstring path;
    bool made;
  };
  // A path is accepted with or without quotes, and blanks inside it do no harm. What counts is
  // that the text within the quotes begins at the root: an empty path, a bare pair of quotes and
  // relative programs are all refused.
  const std::vector<Case> cases = {
      {L"\"/opt/tb/service/mtesskrn\"", true},
      {L"/opt/tb/service/mtesskrn", true},
      {L"\"/opt/with blank/mtesskrn\"", true},
      {L"", false},
      {L"\"\"", false},
      {L"\"service/mtesskrn\"", false},
      {L"mtesskrn", false},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto manager =
        ServiceManager::create(std::make_unique<FakeService>(Script{}, calls), c.path, L"d", 2, false);
    // The path is narrowed for the failure message only.
    EXPECT_EQ(manager != nullptr, c.made) << std::string(c.path.begin(), c.path.end());
  }
  // A missing service object is refused even though the path is a good one.
  EXPECT_EQ(ServiceManager::create(nullptr, L"/x", L"d", 2, false), nullptr);
  // The overload without a service argument, which the end-to-end tests use, accepts an absolute
  // path too.
  EXPECT_NE(ServiceManager::create(L"\"/x\"", L"d", 2, false), nullptr);
}

}  // namespace
