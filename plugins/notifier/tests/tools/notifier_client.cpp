// A client of the notifier for the end-to-end tests: a plug-in (named by the plugin.json beside it)
// that announces itself to the service, sends each case's request to the notifier and writes one
// JSON line per final answer into the file named by --out, appended as each answer arrives.
//
//   notifier_client --out FILE --case JSON ...
//
// Started by the service for its install, update or uninstall step (no --out), it announces itself
// and waits for the service's stop.
//
// A case: {"resource": "/notification/update/", "data": {"key": "text" | 12 | true, ...},
//          "user": "name" (a named instance; without it the request goes to the own user's),
//          "limit_ms": N (the wait for the final answer; 120000 without it)}.
// A line: {"case": N, "result": "complete" | "error" | "timeout", "code": C, "details": "...",
//          "data": {reply key: value}, "password": the encrypted password decrypted}.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "messaging/Message.h"
#include "platform/event_loop.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/notifier/shared/notifier_defs.h"

namespace po = boost::program_options;
using nlohmann::json;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::PluginFramework;

namespace {

std::string n(const std::wstring& s) { return StringUtl::toUtf8(s); }
std::wstring w(const std::string& s) { return StringUtl::fromUtf8(s); }

json runCase(PluginFramework& framework, const json& spec) {
  const std::wstring resource = w(spec.value("resource", ""));
  Message request =
      spec.contains("user")
          ? framework.createRequestMessage(tessaband::pandrelo::kPluginName,
                                           w(spec["user"].get<std::string>()), Message::METHOD_POST, resource)
          : framework.createRequestMessageForOwnUser(tessaband::pandrelo::kPluginName, Message::METHOD_POST,
                                                     resource);
  const json data = spec.value("data", json::object());
  for (const auto& [name, value] : data.items()) {
    if (value.is_boolean())
      request.setBooleanData(w(name), value.get<bool>());
    else if (value.is_number_integer())
      request.setIntegerData(w(name), value.get<std::int64_t>());
    else if (value.is_string())
      request.setStringData(w(name), w(value.get<std::string>()));
  }
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    json line;
  };
  auto state = std::make_shared<State>();
  auto sender = framework.createRequestSender(request);
  sender.onCompleted([state](const Message& answer) {
    json data = json::object();
    for (const auto& key : answer.getDataKeys()) {
      if (answer.getDataType(key) == Message::DATA_STRING)
        data[n(key)] = n(answer.getStringData(key));
      else if (answer.getDataType(key) == Message::DATA_BOOL)
        data[n(key)] = answer.getBooleanData(key);
      else if (answer.getDataType(key) == Message::DATA_INTEGER)
        data[n(key)] = answer.getIntegerData(key);
    }
    json line{{"result", "complete"}, {"data", data}};
    const auto encrypted = data.find(n(tessaband::pandrelo::key::result_proxy_encrypted_password));
    if (encrypted != data.end()) {
      const auto cipher = tessaband::Cipher::create();
      line["password"] = cipher ? n(cipher->decryptString(w(encrypted->get<std::string>()))) : "";
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->line = line;
    state->finished = true;
    state->done.notify_all();
  });
  sender.onError([state](const Message&, const MessageError& error) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->line = json{{"result", "error"}, {"code", error.getCode()}, {"details", n(error.getDetails())}};
    state->finished = true;
    state->done.notify_all();
  });
  if (!sender.send()) return json{{"result", "error"}, {"code", -2}, {"details", "not sent"}};
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->done.wait_for(lock, std::chrono::milliseconds(spec.value("limit_ms", 120000)),
                            [&] { return state->finished; }))
    return json{{"result", "timeout"}};
  return state->line;
}

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"tbntfclient");
  po::options_description own("client");
  own.add_options()("out", po::value<std::string>())("case",
                                                     po::value<std::vector<std::string>>()->composing());
  try {
    auto options = PluginFramework::parseProgramOptions(argc, argv, own);
    if (!options.count("out")) {
      // The service's step: the framework alone, until the stop ends the process.
      tessaband::platform::EventLoop idle;
      PluginFramework framework(options);
      framework.onTerminate([] { PluginFramework::endProcess(0); });
      if (!framework.run()) return 1;
      return idle.run();
    }
    const std::string outPath = options["out"].as<std::string>();
    const auto cases =
        options.count("case") ? options["case"].as<std::vector<std::string>>() : std::vector<std::string>();
    PluginFramework framework(options);
    framework.onTerminate([] { PluginFramework::endProcess(0); });
    std::ofstream out(outPath, std::ios::app);
    if (!framework.run()) {
      out << json{{"case", -1}, {"result", "not announced"}}.dump() << std::endl;
      return 1;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      json line = runCase(framework, json::parse(cases[i]));
      line["case"] = i;
      out << line.dump() << std::endl;
    }
  } catch (const std::exception& e) {
    std::ofstream(argc > 0 ? "/dev/null" : "/dev/null") << e.what();
    return 2;
  }
  PluginFramework::endProcess(0);
}
