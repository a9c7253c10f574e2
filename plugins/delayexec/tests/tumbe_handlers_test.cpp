// The three request handlers: answers, error codes and texts, and who may register, execute and
// unregister a launch. The platform is scripted; the answers are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/MessageResponse.h"
#include "plugins/delayexec/tumbe_handlers.h"
#include "testsupport/poll.h"

namespace tumbe = tessaband::tumbe;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using namespace std::chrono_literals;

namespace {

class Token : public tumbe::UserToken {
 public:
  Token(std::uint32_t pid, std::wstring user) : pid(pid), user(std::move(user)) {}
  std::wstring userName() const override { return user; }
  bool isElevated() const override { return user == L"root"; }
  std::uint32_t pid;
  std::wstring user;
};

// Processes by id with their users; all of them have ended except `running`.
class Control : public tumbe::ProcessControl {
 public:
  std::unique_ptr<tumbe::UserToken> openProcessToken(std::uint32_t pid) override {
    auto it = users.find(pid);
    if (it == users.end()) return nullptr;
    return std::make_unique<Token>(pid, it->second);
  }
  bool isProcessRunning(const tumbe::UserToken& token) override {
    return running.count(static_cast<const Token&>(token).pid) != 0;
  }
  // A process without a user here has ended, unless it runs (its identity then cannot be had).
  bool hasEnded(std::uint32_t pid) override { return users.count(pid) == 0 && running.count(pid) == 0; }
  bool isAllowedProgram(const std::wstring& path, std::string& why) override {
    why = "outside";
    return path.rfind(L"/opt/product/", 0) == 0;
  }
  bool createProcessAsUser(const std::wstring& path, const std::wstring&, const tumbe::UserToken&,
                           std::uint32_t& pid, std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    started.push_back(path);
    pid = 1;
    return true;
  }
  std::map<std::uint32_t, std::wstring> users{{10, L"alice"}, {11, L"alice"}, {20, L"bob"}, {30, L"root"}};
  std::set<std::uint32_t> running;
  std::mutex mutex;
  std::vector<std::wstring> started;
};

struct Answer {
  int type;  // MessageResponse::Type
  std::optional<MessageError> error;
};

class Recorder : public tessaband::plugin::ResponseSender {
 public:
  Recorder() : ResponseSender(nullptr) {}
  bool sendAccept(Message&) override { return record({0, std::nullopt}); }
  bool sendProgress(Message&, std::uint8_t) override { return record({1, std::nullopt}); }
  bool sendComplete(Message&) override { return record({2, std::nullopt}); }
  bool sendError(Message&, const MessageError& e) override { return record({3, e}); }
  bool record(Answer a) {
    answers.push_back(std::move(a));
    return true;
  }
  std::vector<Answer> answers;
};

// Absent optional fields are left out of the message.
struct Fields {
  std::optional<std::wstring> id = L"req-1";
  std::optional<std::wstring> path = L"/opt/product/setup";
  std::optional<std::wstring> arguments = L"-s";
  std::optional<std::int64_t> processId = 10;
};

Message makeRequest(const wchar_t* resource, const Fields& f, const MessageActor& from,
                    std::optional<std::int64_t> senderPid) {
  Message m(MessageActor(L"mtessdly", L"root"), from, L"0000-uuid", Message::METHOD_POST, resource);
  if (f.id) m.setStringData(tumbe::key::request_id, *f.id);
  if (f.path) m.setStringData(tumbe::key::executable_file_path, *f.path);
  if (f.arguments) m.setStringData(tumbe::key::arguments, *f.arguments);
  if (f.processId) m.setIntegerData(tumbe::key::processid, *f.processId);
  if (senderPid) m.setIntegerData(L"process_id", *senderPid);
  return m;
}

const MessageActor kAlice(L"mtessntf", L"alice");

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = tumbe::createModel(1ms);
    ASSERT_TRUE(model);
    control = std::make_shared<Control>();
    context.model = model.get();
    context.control = control;
  }

  using Handler = void (*)(tumbe::HandlerContext&, const Message&, tessaband::plugin::ResponseSender&);

  // Runs the handler and returns the final answer's code (0 for Complete); checks Accept first.
  int call(Handler handler, const wchar_t* resource, const Fields& f = {}, const MessageActor& from = kAlice,
           std::optional<std::int64_t> senderPid = 11, std::wstring* details = nullptr) {
    Recorder recorder;
    handler(context, makeRequest(resource, f, from, senderPid), recorder);
    EXPECT_EQ(recorder.answers.size(), 2u);
    if (recorder.answers.size() != 2) return -100;
    EXPECT_EQ(recorder.answers[0].type, 0);
    const Answer& last = recorder.answers[1];
    if (last.type == 2) return 0;
    EXPECT_EQ(last.type, 3);
    EXPECT_EQ(last.error->getDomain(), tessaband::plugin::MessageError::makeDomain(L"mtessdly"));
    if (details) *details = last.error->getDetails();
    return last.error->getCode();
  }
  int reg(const Fields& f = {}, const MessageActor& from = kAlice, std::optional<std::int64_t> pid = 11,
          std::wstring* details = nullptr) {
    return call(tumbe::handleRegistrationOfLaunchingProcessRequest, tumbe::resource::registration, f, from,
                pid, details);
  }
  int exec(const std::wstring& id, const MessageActor& from = kAlice, std::optional<std::int64_t> pid = 11) {
    Fields f;
    f.id = id;
    return call(tumbe::handleExecutingRegisteredRequest, tumbe::resource::execution, f, from, pid);
  }
  int unreg(const std::wstring& id, const MessageActor& from = kAlice, std::optional<std::int64_t> pid = 11) {
    Fields f;
    f.id = id;
    return call(tumbe::handleUnregistrationOfRequest, tumbe::resource::unregistration, f, from, pid);
  }

  std::unique_ptr<tumbe::ModelAPI> model;
  std::shared_ptr<Control> control;
  tumbe::HandlerContext context;
};

TEST_F(HandlersTest, RegistrationErrorCodesAndTexts) {
  struct Case {
    const char* name;
    Fields fields;
    int code;
    std::wstring details;
  };
  std::vector<Case> cases;
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  cases.push_back({"no id", with([](Fields& f) { f.id.reset(); }), 1, L"request_key_not_exists_error"});
  cases.push_back({"no path", with([](Fields& f) { f.path.reset(); }), 1, L"request_key_not_exists_error"});
  cases.push_back(
      {"no process id", with([](Fields& f) { f.processId.reset(); }), 1, L"request_key_not_exists_error"});
  cases.push_back(
      {"no arguments", with([](Fields& f) { f.arguments.reset(); }), 65535, L"unspecified_error"});
  cases.push_back({"empty id", with([](Fields& f) { f.id = L""; }), 3, L"request_id.empty()"});
  cases.push_back({"empty path", with([](Fields& f) { f.path = L""; }), 3, L"executable_file_path.empty()"});
  cases.push_back({"process id 0", with([](Fields& f) { f.processId = 0; }), 3, L"processid == 0"});
  cases.push_back(
      {"low 32 bits 0", with([](Fields& f) { f.processId = 0x100000000LL; }), 3, L"processid == 0"});
  cases.push_back({"path outside", with([](Fields& f) { f.path = L"/tmp/evil"; }), 2,
                   L"reserve_launching_process_error"});
  cases.push_back({"another user's process", with([](Fields& f) { f.processId = 20; }), 2,
                   L"reserve_launching_process_error"});
  cases.push_back(
      {"root's process", with([](Fields& f) { f.processId = 30; }), 2, L"reserve_launching_process_error"});
  for (const auto& c : cases) {
    std::wstring details;
    EXPECT_EQ(reg(c.fields, kAlice, 11, &details), c.code) << c.name;
    EXPECT_EQ(details, c.details) << c.name;
  }

  // A value of the wrong kind is the catch-all.
  Recorder recorder;
  Message m = makeRequest(tumbe::resource::registration, Fields{}, kAlice, 11);
  m.setStringData(tumbe::key::processid, L"10");
  tumbe::handleRegistrationOfLaunchingProcessRequest(context, m, recorder);
  ASSERT_EQ(recorder.answers.size(), 2u);
  EXPECT_EQ(recorder.answers[1].error->getCode(), 65535);
  EXPECT_EQ(model->pool()->size(), 0u);
}

TEST_F(HandlersTest, SenderMustBeTheAwaitedProcessUser) {
  // The sender's own process must belong to the user the message names.
  EXPECT_EQ(reg(Fields{}, kAlice, 20), 2);   // bob's process
  EXPECT_EQ(reg(Fields{}, kAlice, 999), 2);  // no such process
  EXPECT_EQ(reg(Fields{}, MessageActor(L"mtessntf", L""), 11), 2);
  // Without a process id only the user is checked; root registers for its own processes.
  Fields own;
  own.id = L"a";
  EXPECT_EQ(reg(own, kAlice, std::nullopt), 0);
  Fields rootLaunch;
  rootLaunch.id = L"r";
  rootLaunch.processId = 30;
  EXPECT_EQ(reg(rootLaunch, MessageActor(L"mtessman", L"root"), 30), 0);
  EXPECT_EQ(model->pool()->size(), 2u);
}

TEST_F(HandlersTest, LifecycleOfOneRegistration) {
  EXPECT_EQ(reg(), 0);
  EXPECT_EQ(reg(), 2);  // duplicate id
  EXPECT_EQ(exec(L"never"), 2);
  EXPECT_EQ(exec(L""), 3);
  EXPECT_EQ(call(tumbe::handleExecutingRegisteredRequest, tumbe::resource::execution,
                 [] {
                   Fields f;
                   f.id.reset();
                   return f;
                 }()),
            1);

  // Other senders: another plug-in, another user, the same user from another process.
  EXPECT_EQ(exec(L"req-1", MessageActor(L"mtessman", L"alice")), 2);
  EXPECT_EQ(exec(L"req-1", MessageActor(L"mtessntf", L"bob"), 20), 2);
  EXPECT_EQ(unreg(L"req-1", kAlice, 10), 2);

  EXPECT_EQ(exec(L"req-1"), 0);
  EXPECT_EQ(exec(L"req-1"), 2);   // gone after execution
  EXPECT_EQ(unreg(L"req-1"), 2);  // and can no longer be withdrawn
  ASSERT_TRUE(tessaband::test::eventually([&] {
    std::lock_guard<std::mutex> lock(control->mutex);
    return !control->started.empty();
  }));

  EXPECT_EQ(reg(), 0);
  EXPECT_EQ(unreg(L"req-1"), 0);
  EXPECT_EQ(unreg(L"req-1"), 2);
  EXPECT_EQ(exec(L"req-1"), 2);
}

// An awaited process that has ended before the registration (its client ended right after its
// request) has met the condition: the launch takes the identity of the sender's own process, and
// its execution starts the program at once, never waiting on the sender, which runs on.
TEST_F(HandlersTest, AwaitedProcessThatHasEndedAlreadyStartsAtItsExecutionAsTheSendersUser) {
  control->running = {11};
  Fields ended;
  ended.processId = 99;
  EXPECT_EQ(reg(ended, kAlice, 11), 0);
  EXPECT_EQ(exec(L"req-1"), 0);
  ASSERT_TRUE(tessaband::test::eventually([&] {
    std::lock_guard<std::mutex> lock(control->mutex);
    return control->started.size() == 1;
  }));
  // Without a process of the sender's user there is no identity to take: refused.
  ended.id = L"req-2";
  EXPECT_EQ(reg(ended, kAlice, std::nullopt), 2);
  EXPECT_EQ(reg(ended, kAlice, 20), 2);  // bob's process named by alice
  EXPECT_EQ(reg(ended, MessageActor(L"mtessntf", L"bob"), 11), 2);
  // A process that runs but whose identity cannot be had (a set-user-id program midway) has not
  // ended: no launch.
  control->running.insert(40);
  ended.processId = 40;
  EXPECT_EQ(reg(ended, kAlice, 11), 2);
  EXPECT_EQ(model->pool()->size(), 0u);
}

TEST_F(HandlersTest, ExecutionWithoutWorkerIsAnError) {
  EXPECT_EQ(reg(), 0);
  model->channel()->stop();
  EXPECT_EQ(exec(L"req-1"), 2);
  EXPECT_EQ(model->pool()->size(), 1u);
}

TEST_F(HandlersTest, TerminatingHandlersGiveUpWithoutAnswer) {
  context.mutex.lock();  // as the terminate callback holds it
  context.terminating = true;
  Recorder recorder;
  tumbe::handleExecutingRegisteredRequest(
      context, makeRequest(tumbe::resource::execution, Fields{}, kAlice, 11), recorder);
  EXPECT_TRUE(recorder.answers.empty());
  context.mutex.unlock();
}

}  // namespace
