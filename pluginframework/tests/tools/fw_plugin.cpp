// A small plug-in program built on the framework, for the framework's multi-process tests.
//   fw_plugin --log FILE [--peer NAME] -l MODE ...
// It writes one line per event to FILE ("<event> <plugin> <pid> ..."), serves
//   GET  /fw/echo/   Accept, then Complete with "echo" = the request's "text"
//   POST /fw/ask/    its own request GET /fw/echo/ to the plug-in --peer (for its own user), with
//                    accept and complete callbacks; answered Complete with the peer's "echo"
//   POST /fw/autorun/  reserveAutoRun, answered Complete or with the service's error
// and runs an event loop until the service's stop request ends it (exit code 0).
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/MessageResponse.h"
#include "platform/event_loop.h"
#include "pluginframework/PluginFramework.h"

namespace po = boost::program_options;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::PluginFramework;
using tessaband::plugin::ResponseSender;

namespace {

std::string g_log;
std::string g_name = "?";
std::mutex g_mutex;

void event(const std::string& what) {
  if (g_log.empty()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::ofstream(g_log, std::ios::app) << what << " " << g_name << " " << ::getpid() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"fw_plugin");
  po::options_description own;
  own.add_options()("log", po::value<std::string>(), "Event log")("peer", po::value<std::string>(), "Peer");
  po::variables_map options;
  try {
    options = PluginFramework::parseProgramOptions(argc, argv, own);
  } catch (const MessageError&) {
    return 255;
  }
  if (options.count("log")) g_log = options["log"].as<std::string>();
  const std::wstring peer =
      options.count("peer") ? StringUtl::fromUtf8(options["peer"].as<std::string>()) : L"";

  tessaband::platform::EventLoop loop;
  std::unique_ptr<PluginFramework> framework;
  try {
    framework = std::make_unique<PluginFramework>(options);
  } catch (const MessageError& e) {
    event("construction-failed " + std::to_string(e.getCode()));
    return 255;
  }
  g_name = StringUtl::toUtf8(framework->getPluginName());
  PluginFramework* fw = framework.get();

  fw->onStart([](const po::variables_map& o) {
      event("start " + (o.count("launch") ? o["launch"].as<std::string>() : std::string("-")));
    })
      .onInstall([] { event("install"); })
      .onUninstall([] { event("uninstall"); })
      .onUpdate([](const std::wstring& old) { event("update " + StringUtl::toUtf8(old)); })
      .onResume([] { event("resume"); })
      .onStop([] { event("stop"); })
      .onTerminate([&loop] {
        event("terminate");
        loop.quit(0);
      })
      .registerRequestHandler(Message::METHOD_GET, L"/fw/echo/",
                              [](const Message& request, ResponseSender& responder) {
                                Message answer = request.createResponse();
                                responder.sendAccept(answer);
                                answer.setStringData(L"echo", request.getStringData(L"text"));
                                event("served " + StringUtl::toUtf8(request.from().plugin()));
                                responder.sendComplete(answer);
                              })
      .registerRequestHandler(
          Message::METHOD_POST, L"/fw/ask/",
          [fw, peer](const Message& request, ResponseSender& responder) {
            Message answer = request.createResponse();
            responder.sendAccept(answer);
            Message own = fw->createRequestMessageForOwnUser(peer, Message::METHOD_GET, L"/fw/echo/");
            own.setStringData(L"text", request.getStringData(L"text"));
            auto sender = fw->createRequestSender(own);
            // The callbacks run on a response thread, after this handler has returned.
            sender.onAccepted([](const Message&) { event("peer-accepted"); })
                .onCompleted([answer, responder](const Message& reply) mutable {
                  event("peer-completed");
                  answer.setStringData(L"echo", reply.getStringData(L"echo"));
                  responder.sendComplete(answer);
                })
                .onError([answer, responder](const Message&, const MessageError& e) mutable {
                  event("peer-error");
                  responder.sendError(answer, e);
                });
            sender.send();
          })
      .registerRequestHandler(Message::METHOD_POST, L"/fw/autorun/",
                              [fw](const Message& request, ResponseSender& responder) {
                                Message answer = request.createResponse();
                                responder.sendAccept(answer);
                                fw->reserveAutoRun(
                                    [answer, responder]() mutable {
                                      event("autorun-completed");
                                      responder.sendComplete(answer);
                                    },
                                    [answer, responder](const MessageError& e) mutable {
                                      event("autorun-error " + std::to_string(e.getCode()));
                                      responder.sendError(answer, e);
                                    });
                              });

  if (!fw->run()) {
    event("announcement-failed");
    return 255;
  }
  event("announced");
  event("uid " + std::to_string(::getuid()));
  const int rc = loop.run();
  event("exit " + std::to_string(rc));
  // The implementation was detached by the terminate callback; its threads still run.
  framework.reset();
  PluginFramework::endProcess(rc);
}
