// A small plug-in for the service's tests, written directly on the messaging layer.
//   test_plugin [--name NAME] [--log FILE] [--silent] [--never-announce] [--ignore-stop]
//               [--stop-answer-stream PATH] [--end-unannounced] -l MODE
// It announces itself with POST "/system/plugin/process/launched/" (unless --silent, which keeps it
// quiet in every mode but install, update and uninstall, or --never-announce, quiet in every mode;
// --ignore-stop holds outside those three modes only; --end-unannounced ends at once outside them,
// as a program that cannot serve its user), serves:
//   DELETE /system/plugin/process/   stop (never answered with --ignore-stop; the Complete names PATH
//                                    as a data stream with --stop-answer-stream)
//   DELETE /system/plugin/           uninstall run
//   GET    /echo/                    Complete with "text", "uid", "pid" and "user" (and the string
//                                    "stream" of the request as the data stream "stream")
//   GET    /hang/                    Accept, and no final answer
//   POST   /relay/                   GET /echo/ to the plug-in "peer" (no user), answered with its data;
//                                    its "process_owner" is the own user, "owner" when given, none
//                                    with "no_owner" true
//   POST   /reserve/                 POST /system/plugin/process/reservation/ for itself
//   POST   /startfor/                POST /system/plugin/process/ for "plugin" and "user" with its own
//                                    process id, answered with the service's answer
//   POST   /ask/                     the request "method" "resource" to the service, with the strings
//                                    "plugin_name", "user", "install_dir" when given and "process_id"
//                                    replaced by "lend" when given; answered with the service's answer
//   POST   /send/                    the request "method" "resource" to "peer" for "peer_user", with
//                                    "process_id" replaced by "lend" and "stream" passed on when given;
//                                    answered with its answer
//   POST   /bench/                   "count" GET /echo/ requests to "peer", all sent at once (one after
//                                    the other with "sequential" true), waited for at most "limit_ms"
//                                    (600 s when not given); answers "received", "errors" ("not_sent"
//                                    of them refused at once by its own queue to the service),
//                                    "accepted" (requests that had an Accept), "elapsed_us", "p50_us",
//                                    "p99_us", "max_us"
//   GET    /finals/                  of every request /bench/ sent so far, how many got no final
//                                    answer ("unanswered"), one ("once") or more ("more"), of
//                                    "requests"
// and writes "start NAME USER MODE UID PID" (and "stop NAME USER") lines to the log file; its own
// log (logsetting.json) gets a "started" line.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "messaging/RequestSender.h"
#include "messaging/ResponseSender.h"
#include "testsupport/final_answers.h"

using namespace tessaband;
using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;

namespace {

std::string g_name, g_log, g_mode;
std::wstring g_user;
bool g_silent = false, g_neverAnnounce = false, g_ignoreStop = false, g_endUnannounced = false;
std::string g_stopStream;
std::atomic<bool> g_quit{false};
std::shared_ptr<plugin::internal::MessageManager> g_manager;
std::mutex g_logMutex;
tessaband::test::FinalAnswers g_finals;  // of the requests /bench/ sends

void logLine(const std::string& line) {
  if (g_log.empty()) return;
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::ofstream out(g_log, std::ios::app);
  out << line << std::endl;
}

MessageActor self() { return MessageActor(StringUtl::fromUtf8(g_name), g_user); }
MessageActor service() { return MessageActor(L"mtesskrn", L""); }

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::shared_ptr<Message> answer;
  std::shared_ptr<MessageError> error;
};

// Sends a request and waits for its final answer.
std::shared_ptr<Waiter> request(const Message& req, std::chrono::milliseconds wait) {
  auto w = std::make_shared<Waiter>();
  plugin::RequestSender sender = g_manager->createRequestSender(req);
  sender.onCompleted([w](const Message& a) {
    std::lock_guard<std::mutex> l(w->m);
    w->answer = std::make_shared<Message>(a);
    w->ok = w->done = true;
    w->cv.notify_all();
  });
  sender.onError([w](const Message& a, const MessageError& e) {
    std::lock_guard<std::mutex> l(w->m);
    w->answer = std::make_shared<Message>(a);
    w->error = std::make_shared<MessageError>(e);
    w->done = true;
    w->cv.notify_all();
  });
  if (!sender.send()) return w;
  std::unique_lock<std::mutex> l(w->m);
  w->cv.wait_for(l, wait, [&] { return w->done; });
  return w;
}

void complete(plugin::ResponseSender& r, Message& answer) { r.sendComplete(answer); }

void handleEcho(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  if (req.getDataType(L"text") == Message::DATA_STRING) a.setStringData(L"text", req.getStringData(L"text"));
  a.setIntegerData(L"uid", static_cast<std::int64_t>(::getuid()));
  a.setIntegerData(L"pid", static_cast<std::int64_t>(::getpid()));
  a.setStringData(L"user", g_user);
  if (req.getDataType(L"stream") == Message::DATA_STRING)
    a.setDataStream(L"stream", DataStream(req.getStringData(L"stream")));
  complete(r, a);
}

Message newRequest(const MessageActor& to, Message::Method method, const std::wstring& resource) {
  Message m = g_manager->createRequest(to, self(), method, resource);
  m.setIntegerData(L"process_id", static_cast<std::int64_t>(::getpid()));
  return m;
}

void handleRelay(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  std::wstring peer = req.getDataType(L"peer") == Message::DATA_STRING ? req.getStringData(L"peer") : L"";
  Message ask = newRequest(MessageActor(peer, L""), Message::METHOD_GET, L"/echo/");
  if (req.getDataType(L"owner") == Message::DATA_STRING)
    ask.setStringData(L"process_owner", req.getStringData(L"owner"));
  else if (!(req.getDataType(L"no_owner") == Message::DATA_BOOL && req.getBooleanData(L"no_owner")))
    ask.setStringData(L"process_owner", g_user);
  if (req.getDataType(L"text") == Message::DATA_STRING)
    ask.setStringData(L"text", req.getStringData(L"text"));
  auto w = request(ask, std::chrono::seconds(60));
  std::lock_guard<std::mutex> l(w->m);
  if (w->ok) {
    for (const auto& k : w->answer->getDataKeys()) {
      auto t = w->answer->getDataType(k);
      if (t == Message::DATA_STRING) a.setStringData(k, w->answer->getStringData(k));
      if (t == Message::DATA_INTEGER) a.setIntegerData(k, w->answer->getIntegerData(k));
    }
    complete(r, a);
  } else if (w->error) {
    r.sendError(a, *w->error);
  } else {
    r.sendError(a, MessageError(MessageError::frameworkDomain(), 6999, L"relay timed out"));
  }
}

void handleReserve(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  auto w = request(newRequest(service(), Message::METHOD_POST, L"/system/plugin/process/reservation/"),
                   std::chrono::seconds(30));
  complete(r, a);
}

void handleStartFor(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  Message ask = newRequest(service(), Message::METHOD_POST, L"/system/plugin/process/");
  ask.setStringData(L"plugin_name", req.getStringData(L"plugin"));
  ask.setStringData(L"user", req.getStringData(L"user"));
  auto w = request(ask, std::chrono::seconds(30));
  std::lock_guard<std::mutex> l(w->m);
  if (w->ok)
    r.sendComplete(a);
  else if (w->error)
    r.sendError(a, *w->error);
  else
    r.sendError(a, MessageError(MessageError::frameworkDomain(), 6999, L"no answer"));
}

void handleAsk(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  Message ask = newRequest(service(), static_cast<Message::Method>(req.getIntegerData(L"method")),
                           req.getStringData(L"resource"));
  for (const wchar_t* key : {L"plugin_name", L"user", L"install_dir"})
    if (req.getDataType(key) == Message::DATA_STRING) ask.setStringData(key, req.getStringData(key));
  if (req.getDataType(L"lend") == Message::DATA_INTEGER)
    ask.setIntegerData(L"process_id", req.getIntegerData(L"lend"));
  auto w = request(ask, std::chrono::seconds(30));
  std::lock_guard<std::mutex> l(w->m);
  if (w->ok)
    r.sendComplete(a);
  else if (w->error)
    r.sendError(a, *w->error);
  else
    r.sendError(a, MessageError(MessageError::frameworkDomain(), 6999, L"no answer"));
}

void handleSend(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  Message ask =
      newRequest(MessageActor(req.getStringData(L"peer"), req.getStringData(L"peer_user")),
                 static_cast<Message::Method>(req.getIntegerData(L"method")), req.getStringData(L"resource"));
  if (req.getDataType(L"lend") == Message::DATA_INTEGER)
    ask.setIntegerData(L"process_id", req.getIntegerData(L"lend"));
  if (req.getDataType(L"stream") == Message::DATA_STRING)
    ask.setStringData(L"stream", req.getStringData(L"stream"));
  auto w = request(ask, std::chrono::seconds(30));
  std::lock_guard<std::mutex> l(w->m);
  if (w->ok) {
    for (const auto& k : w->answer->getDataKeys()) {
      auto t = w->answer->getDataType(k);
      if (t == Message::DATA_STRING) a.setStringData(k, w->answer->getStringData(k));
      if (t == Message::DATA_INTEGER) a.setIntegerData(k, w->answer->getIntegerData(k));
    }
    r.sendComplete(a);
  } else if (w->error) {
    r.sendError(a, *w->error);
  } else {
    r.sendError(a, MessageError(MessageError::frameworkDomain(), 6999, L"no answer"));
  }
}

void handleBench(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  r.sendAccept(a);
  std::wstring peer = req.getStringData(L"peer");
  auto count = static_cast<int>(req.getIntegerData(L"count"));
  using Clock = std::chrono::steady_clock;
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int received = 0, errors = 0, accepted = 0, notSent = 0;
    std::vector<long long> latencies;
  };
  const auto limit = req.getDataType(L"limit_ms") == Message::DATA_INTEGER
                         ? std::chrono::milliseconds(req.getIntegerData(L"limit_ms"))
                         : std::chrono::milliseconds(600000);
  auto s = std::make_shared<Shared>();
  bool sequential = req.getDataType(L"sequential") == Message::DATA_BOOL && req.getBooleanData(L"sequential");
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (sequential) {
      std::unique_lock<std::mutex> l(s->m);
      s->cv.wait_for(l, std::chrono::seconds(120), [&] { return s->received + s->errors >= i; });
    }
    Message ask = newRequest(MessageActor(peer, L""), Message::METHOD_GET, L"/echo/");
    ask.setStringData(L"process_owner", g_user);
    auto sent = Clock::now();
    g_finals.sent(ask.requestId());
    plugin::RequestSender sender = g_manager->createRequestSender(ask);
    sender.onAccepted([s](const Message&) {
      std::lock_guard<std::mutex> l(s->m);
      ++s->accepted;
    });
    sender.onCompleted([s, sent](const Message&) {
      std::lock_guard<std::mutex> l(s->m);
      ++s->received;
      s->latencies.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
      s->cv.notify_all();
    });
    sender.onError([s](const Message&, const MessageError&) {
      std::lock_guard<std::mutex> l(s->m);
      ++s->errors;
      s->cv.notify_all();
    });
    if (!sender.send()) {
      g_finals.withdraw(ask.requestId());
      std::lock_guard<std::mutex> l(s->m);
      ++s->errors;
      ++s->notSent;
    }
  }
  std::unique_lock<std::mutex> l(s->m);
  s->cv.wait_for(l, limit, [&] { return s->received + s->errors >= count; });
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  std::sort(s->latencies.begin(), s->latencies.end());
  auto pct = [&](double p) {
    return s->latencies.empty() ? 0LL
                                : s->latencies[std::min(s->latencies.size() - 1,
                                                        static_cast<size_t>(p * s->latencies.size()))];
  };
  a.setIntegerData(L"received", s->received);
  a.setIntegerData(L"errors", s->errors);
  a.setIntegerData(L"accepted", s->accepted);
  a.setIntegerData(L"not_sent", s->notSent);
  a.setIntegerData(L"elapsed_us", elapsed);
  a.setIntegerData(L"p50_us", pct(0.5));
  a.setIntegerData(L"p99_us", pct(0.99));
  a.setIntegerData(L"max_us", s->latencies.empty() ? 0 : s->latencies.back());
  l.unlock();
  complete(r, a);
}

void handleFinals(const Message& req, plugin::ResponseSender& r) {
  Message a = req.createResponse();
  const auto t = g_finals.tally();
  a.setIntegerData(L"requests", static_cast<std::int64_t>(t.requests));
  a.setIntegerData(L"unanswered", static_cast<std::int64_t>(t.unanswered));
  a.setIntegerData(L"once", static_cast<std::int64_t>(t.once));
  a.setIntegerData(L"more", static_cast<std::int64_t>(t.more));
  complete(r, a);
}

}  // namespace

int main(int argc, char** argv) {
  g_name = std::filesystem::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc)
      g_name = argv[++i];
    else if (a == "--log" && i + 1 < argc)
      g_log = argv[++i];
    else if (a == "--silent")
      g_silent = true;
    else if (a == "--never-announce")
      g_neverAnnounce = true;
    else if (a == "--ignore-stop")
      g_ignoreStop = true;
    else if (a == "--end-unannounced")
      g_endUnannounced = true;
    else if (a == "--stop-answer-stream" && i + 1 < argc)
      g_stopStream = argv[++i];
    else if (a == "-l" && i + 1 < argc)
      g_mode = argv[++i];
  }
  logging::setProgramName(StringUtl::fromUtf8(g_name));
  g_user = ProcessUtl::getCurrentProcessUserName();
  logLine("start " + g_name + " " + StringUtl::toUtf8(g_user) + " " + g_mode + " " +
          std::to_string(::getuid()) + " " + std::to_string(::getpid()));
  TB_LOG_INFO(L"started in mode " << StringUtl::fromUtf8(g_mode));
  if (g_mode == "start_limited_communication") return 0;
  bool quietMode = g_mode != "install" && g_mode != "update" && g_mode != "uninstall";
  g_ignoreStop = g_ignoreStop && quietMode;
  if (g_endUnannounced && quietMode) return 0;

  std::wstring ownQueue = L"marvu_tsb__" + self().id();
  auto toService = std::make_shared<msg_queue::Sender>(L"marvu_tsb__mtesskrn");
  g_manager = std::make_shared<plugin::internal::MessageManager>(toService);
  g_manager->registerRequestHandler(
      Message::METHOD_DELETE, L"/system/plugin/process/", [](const Message& req, plugin::ResponseSender& r) {
        if (g_ignoreStop) return;
        Message a = req.createResponse();
        r.sendAccept(a);
        if (!g_stopStream.empty()) a.setDataStream(L"file", DataStream(StringUtl::fromUtf8(g_stopStream)));
        r.sendComplete(a);
        g_quit = true;
      });
  g_manager->registerRequestHandler(Message::METHOD_DELETE, L"/system/plugin/",
                                    [](const Message& req, plugin::ResponseSender& r) {
                                      Message a = req.createResponse();
                                      r.sendAccept(a);
                                      logLine("uninstall " + g_name);
                                      r.sendComplete(a);
                                    });
  g_manager->registerRequestHandler(Message::METHOD_GET, L"/echo/", handleEcho);
  g_manager->registerRequestHandler(Message::METHOD_GET, L"/hang/",
                                    [](const Message& req, plugin::ResponseSender& r) {
                                      Message a = req.createResponse();
                                      r.sendAccept(a);
                                    });
  g_manager->registerRequestHandler(Message::METHOD_POST, L"/relay/", handleRelay);
  g_manager->registerRequestHandler(Message::METHOD_POST, L"/reserve/", handleReserve);
  g_manager->registerRequestHandler(Message::METHOD_POST, L"/bench/", handleBench);
  g_manager->registerRequestHandler(Message::METHOD_GET, L"/finals/", handleFinals);
  g_manager->registerRequestHandler(Message::METHOD_POST, L"/startfor/", handleStartFor);
  g_manager->registerRequestHandler(Message::METHOD_POST, L"/ask/", handleAsk);
  g_manager->registerRequestHandler(Message::METHOD_POST, L"/send/", handleSend);

  auto receiver = std::make_unique<msg_queue::Receiver>(ownQueue);
  receiver->start(
      [](const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials&) {
        try {
          Message m = Message::fromBytes(bytes);
          if (m.hasResponse()) {
            g_finals.received(m);
            g_manager->dispatch(m);
          } else {
            std::thread([m]() {
              try {
                g_manager->dispatch(m);
              } catch (...) {
              }
            }).detach();
          }
        } catch (...) {
        }
      },
      [](const msg_queue::Error&) {});

  if (!(g_silent && quietMode) && !g_neverAnnounce) {
    Message hello = newRequest(service(), Message::METHOD_POST, L"/system/plugin/process/launched/");
    hello.setStringData(L"launch_mode", StringUtl::fromUtf8(g_mode));
    auto w = request(hello, std::chrono::seconds(45));
    logLine(std::string("announced ") + g_name + " " + (w->ok ? "ok" : "failed"));
  }
  while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Let the stop answer leave, then end without running static destructors under live threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  logLine("stop " + g_name + " " + StringUtl::toUtf8(g_user));
  receiver.reset();  // stops and removes the own end point
  ::_exit(0);
}
