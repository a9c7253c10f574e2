// tumbedemo: a small client plug-in of mtessdly that shows the delayed execution on a running
// system. It registers one launch (a program, its arguments and the process to wait for), asks for
// its execution and reports both answers:
//
//   tumbedemo --execute PROGRAM [--arguments "ARGS"] --await PID
//
// Exit code 0 when both requests completed, 1 when one was refused (its code is printed), 2 for a
// usage error or a framework that could not start.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <boost/program_options.hpp>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "platform/accounts.h"
#include "platform/system.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/tumbe_handlers.h"

namespace po = boost::program_options;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::PluginFramework;
namespace tumbe = tessaband::tumbe;

namespace {

// Sends one request to mtessdly and waits (at most two minutes) for its final answer. Returns the
// code of an Error answer, 0 for Complete, -1 when nothing came.
int sendAndWait(PluginFramework& framework, const wchar_t* resource,
                const std::function<void(Message&)>& fill, std::string& details) {
  Message request = framework.createRequestMessage(
      tumbe::kPluginName, StringUtl::fromUtf8(tessaband::platform::accounts::localSystemName()),
      Message::METHOD_POST, resource);
  fill(request);
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int code = -1;
    std::string details;
  };
  auto wait = std::make_shared<Wait>();
  auto sender = framework.createRequestSender(request);
  sender.onCompleted([wait](const Message&) {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->code = 0;
    wait->finished = true;
    wait->done.notify_all();
  });
  sender.onError([wait](const Message&, const MessageError& e) {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->code = e.getCode();
    wait->details = StringUtl::toUtf8(e.getDetails());
    wait->finished = true;
    wait->done.notify_all();
  });
  if (!sender.send()) {
    details = "the request could not be sent";
    return -1;
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (!wait->done.wait_for(lock, std::chrono::minutes(2), [&] { return wait->finished; })) {
    details = "no answer";
    return -1;
  }
  details = wait->details;
  return wait->code;
}

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"tumbedemo");
  po::options_description own("tumbedemo");
  own.add_options()("execute", po::value<std::string>(), "program to start")(
      "arguments", po::value<std::string>()->default_value(""), "its arguments, one string")(
      "await", po::value<long long>(), "id of the process to wait for");
  int exitCode = 2;
  try {
    auto options = PluginFramework::parseProgramOptions(argc, argv, own);
    if (!options.count("execute") || !options.count("await")) {
      std::cerr << "usage: tumbedemo --execute PROGRAM [--arguments \"ARGS\"] --await PID\n";
      std::fflush(nullptr);
      tessaband::platform::system::exitImmediately(2);
    }
    const std::wstring program = StringUtl::fromUtf8(options["execute"].as<std::string>());
    const std::wstring arguments = StringUtl::fromUtf8(options["arguments"].as<std::string>());
    const long long awaited = options["await"].as<long long>();

    PluginFramework framework(options);
    framework.onTerminate([] { PluginFramework::endProcess(0); });
    if (!framework.run()) {
      std::cerr << "tumbedemo: the service did not answer the launch announcement\n";
    } else {
      const std::wstring id = StringUtl::fromUtf8(tessaband::platform::system::createUuid());
      std::string details;
      int code = sendAndWait(
          framework, tumbe::resource::registration,
          [&](Message& m) {
            m.setStringData(tumbe::key::request_id, id);
            m.setStringData(tumbe::key::executable_file_path, program);
            m.setStringData(tumbe::key::arguments, arguments);
            m.setIntegerData(tumbe::key::processid, awaited);
          },
          details);
      std::cout << "registration: "
                << (code == 0 ? std::string("complete") : "error " + std::to_string(code) + " " + details)
                << std::endl;
      if (code == 0) {
        code = sendAndWait(
            framework, tumbe::resource::execution,
            [&](Message& m) { m.setStringData(tumbe::key::request_id, id); }, details);
        std::cout << "execution: "
                  << (code == 0 ? std::string("complete (queued)")
                                : "error " + std::to_string(code) + " " + details)
                  << std::endl;
      }
      exitCode = code == 0 ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "tumbedemo: " << e.what() << "\n";
    exitCode = 2;
  }
  std::fflush(nullptr);
  tessaband::platform::system::exitImmediately(exitCode);
}
