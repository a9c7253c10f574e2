// A client of the download module, the log-transmission plug-in and the driver-check module for
// the end-to-end tests: a plug-in (named by the plugin.json beside it) that announces itself to the
// service, runs the named cases with the requests of SorvoAPI, LidraAPI and GaskoAPI and writes one
// JSON line per outcome into the file named by --out (written beside its name and renamed into
// place at the end). Started by the service for its install, update or uninstall step (no --out), it
// announces itself and waits for the service's stop.
//
//   sorvo_client --out FILE [--limit-ms N] [--provider no|yes|once] [--proxy-user U] [--proxy-password P]
//                [--lidra-limit-ms N] [--watch-seconds N] --case NAME[,ARG...] ...
//
// Cases: refresh | softinfo,ID | object,ID,PATH[,uuid] | cancel-mid,ID,PATH | cancel,UUID |
//        autoupdate,ID | unautoupdate,ID | proxyauth,URL | notify | unnotify |
//        wait-result,MS (waits for the module's posted result) | self-post (posts a result to itself) |
//        wait-posted,MS (waits for the module's journal line of its next result post's outcome) |
//        participate,true|false | installtype,N |
//        drivercheck,TARGET,FLAG,PID (FLAG and PID: the outputs' values before the call) |
//        silent-check[,USER] | driver-updatecheck[,USER] (the main program's served requests, to
//        "mtessman" of the own user or of USER; the line adds "accepted", "domain" and "values")
// A line: {"case", "result", "status", "details": [kind, code, details], "progress": [[p, a, b]...],
//          "records": [[id, version]...], "provider": [url...]}; a driver check adds
//          "exist_updatable_driver", "processid", "elapsed_ms" and "returned_ms" (the wall clock).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/clients/GaskoAPI.h"
#include "installer/helmswardn/clients/LidraAPI.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "platform/event_loop.h"
#include "pluginframework/PluginFramework.h"
#include "testsupport/poll.h"
#include "testsupport/tool_case.h"

namespace po = boost::program_options;
using nlohmann::json;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::PluginFramework;
namespace sorvo = tessaband::sorvo;

namespace {

std::string n(const std::wstring& s) { return StringUtl::toUtf8(s); }
std::wstring w(const std::string& s) { return StringUtl::fromUtf8(s); }

struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::shared_ptr<sorvo::SoftInfo>>> lists;
};

// The outcomes of the module's result posts in its journal for this user, in order.
std::vector<json> postedOutcomes(const std::wstring& user) {
  std::vector<json> outcomes;
  const std::string folder = n(tessaband::ApplicationData(sorvo::kModuleName).getPath());
  if (folder.empty()) return outcomes;
  std::ifstream in(folder + "/journal-" + n(user) + ".jsonl");
  for (std::string text; std::getline(in, text);) {
    const json line = json::parse(text, nullptr, false);
    if (line.is_object() && line.contains("posted")) outcomes.push_back(line["posted"]);
  }
  return outcomes;
}

// A request to the main program "mtessman" (of the own user, or of `user`), waited for up to 120 s:
// {"result": completed, "accepted", "status" (the error code, 0 when completed), "domain",
// "values": the silent check's reply keys that the answer holds}.
json askMainProgram(PluginFramework& framework, Message::Method method, const std::wstring& resource,
                    const std::wstring& user) {
  Message request = user.empty() ? framework.createRequestMessageForOwnUser(L"mtessman", method, resource)
                                 : framework.createRequestMessage(L"mtessman", user, method, resource);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  json out{{"result", false}, {"accepted", false}, {"status", 0}, {"domain", ""}, {"values", json::object()}};
  auto sender = framework.createRequestSender(request);
  sender.onAccepted([&](const Message&) {
    std::lock_guard<std::mutex> lock(m);
    out["accepted"] = true;
  });
  sender.onCompleted([&](const Message& answer) {
    std::lock_guard<std::mutex> lock(m);
    for (const wchar_t* key :
         {L"key_exists_update", L"key_error", L"key_sorvo_error", L"key_sorvo_error_details"}) {
      switch (answer.getDataType(key)) {
        case Message::DATA_BOOL:
          out["values"][n(key)] = answer.getBooleanData(key);
          break;
        case Message::DATA_INTEGER:
          out["values"][n(key)] = answer.getIntegerData(key);
          break;
        case Message::DATA_STRING:
          out["values"][n(key)] = n(answer.getStringData(key));
          break;
        default:
          break;
      }
    }
    out["result"] = true;
    done = true;
    cv.notify_all();
  });
  sender.onError([&](const Message&, const MessageError& e) {
    std::lock_guard<std::mutex> lock(m);
    out["status"] = e.getCode();
    out["domain"] = n(e.getDomain());
    done = true;
    cv.notify_all();
  });
  sender.send();
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
  return out;
}

json records(const std::vector<std::shared_ptr<sorvo::SoftInfo>>& list) {
  json out = json::array();
  for (const auto& r : list)
    if (r) out.push_back({n(r->getSoftwareId()), n(r->getVersion())});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"sorvoclient");
  po::options_description own("client");
  own.add_options()("out", po::value<std::string>())("limit-ms", po::value<int>())(
      "provider", po::value<std::string>()->default_value("no"))("proxy-user", po::value<std::string>())(
      "proxy-password", po::value<std::string>())("lidra-limit-ms", po::value<int>())(
      "watch-seconds", po::value<unsigned int>())("case", po::value<std::vector<std::string>>()->composing());
  std::ostringstream lines;
  std::string outPath;
  try {
    auto options = PluginFramework::parseProgramOptions(argc, argv, own);
    if (!options.count("out")) {
      // The service's step: the framework alone, until the stop ends the process. It logs under a
      // name of its own: root's run would make the tool's data folder root's alone, and the
      // accounts that run the tool could then write no log there.
      tessaband::logging::setProgramName(L"sorvoclient_step");
      tessaband::platform::EventLoop idle;
      PluginFramework framework(options);
      framework.onTerminate([] { PluginFramework::endProcess(0); });
      if (!framework.run()) return 1;
      return idle.run();
    }
    outPath = options["out"].as<std::string>();
    // The waits of every call of this run.
    sorvo::AnswerSettings answer;
    if (options.count("limit-ms")) answer.limit = std::chrono::milliseconds(options["limit-ms"].as<int>());
    std::chrono::milliseconds lidraLimit = tessaband::lidra::kDefaultAnswerTimeLimit;
    if (options.count("lidra-limit-ms"))
      lidraLimit = std::chrono::milliseconds(options["lidra-limit-ms"].as<int>());
    unsigned int watchSeconds = tessaband::gasko::GaskoAPI::kDefaultWatchPeriodSeconds;
    if (options.count("watch-seconds")) watchSeconds = options["watch-seconds"].as<unsigned int>();
    const std::string providerMode = options["provider"].as<std::string>();
    const std::string proxyUser = options.count("proxy-user") ? options["proxy-user"].as<std::string>() : "";
    const std::string proxyPassword =
        options.count("proxy-password") ? options["proxy-password"].as<std::string>() : "";
    const auto cases =
        options.count("case") ? options["case"].as<std::vector<std::string>>() : std::vector<std::string>();

    PluginFramework framework(options);
    framework.onTerminate([] { PluginFramework::endProcess(0); });
    auto results = std::make_shared<Results>();
    sorvo::ReceiveAutoUpdateCheck::handler(framework,
                                           [results](const std::vector<std::shared_ptr<sorvo::SoftInfo>>& l) {
                                             std::lock_guard<std::mutex> lock(results->mutex);
                                             results->lists.push_back(l);
                                             results->changed.notify_all();
                                           });
    // Outcomes of earlier runs are not this run's.
    std::size_t postedSeen = postedOutcomes(framework.getUserName()).size();
    if (!framework.run()) {
      lines << json{{"case", "run"}, {"result", false}}.dump() << "\n";
    } else {
      for (const auto& text : cases) {
        const tessaband::test::ToolCase parts(text);
        const std::string name = parts.name();
        auto arg = [&](std::size_t i) { return parts.arg(i); };
        json line{{"case", text}};
        std::uint16_t status = 0;
        sorvo::HTTPErrorDetails details;
        json progress = json::array();
        std::mutex progressMutex;
        json providerCalls = json::array();
        int asked = 0;
        sorvo::ProxyCredentialsProvider provider;
        if (providerMode != "none") {
          provider = [&](const std::wstring& url, std::wstring& user, std::wstring& password, bool& reg) {
            providerCalls.push_back(n(url));
            ++asked;
            user = w(proxyUser);
            password = w(proxyPassword);
            reg = false;
            return providerMode == "yes" || (providerMode == "once" && asked == 1);
          };
        }
        auto onProgress = [&](unsigned int p, std::wstring a, std::wstring b) {
          std::lock_guard<std::mutex> lock(progressMutex);
          progress.push_back({p, n(a), n(b)});
        };
        if (name == "refresh") {
          line["result"] = sorvo::RefreshRequest::request(framework, status, details, provider, answer);
        } else if (name == "softinfo") {
          const auto pair =
              sorvo::SoftInfoRequest::request(framework, w(arg(1)), status, details, provider, answer);
          line["result"] = pair.first && pair.second;
          if (pair.first) line["records"] = records({pair.first});
          if (pair.second) line["ext_bytes"] = pair.second->bytes().size();
        } else if (name == "object") {
          std::shared_ptr<sorvo::DownloadID> id;
          if (!arg(3).empty()) id = std::make_shared<sorvo::DownloadID>(w(arg(3)));
          line["result"] = sorvo::SoftObjectRequest::request(framework, w(arg(1)), id, w(arg(2)), status,
                                                             details, onProgress, provider, answer);
        } else if (name == "cancel-mid") {
          auto id = sorvo::DownloadID::create();
          std::mutex m;
          std::condition_variable cv;
          bool started = false;
          auto firstChunk = [&](unsigned int p, std::wstring a, std::wstring b) {
            onProgress(p, a, b);
            if (p > 0) {
              std::lock_guard<std::mutex> lock(m);
              started = true;
              cv.notify_all();
            }
          };
          std::uint16_t cancelStatus = 0;
          sorvo::HTTPErrorDetails cancelDetails;
          bool cancelled = false;
          std::thread canceller([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; })) return;
            lock.unlock();
            cancelled =
                sorvo::SoftObjectRequestCancel::request(framework, id, cancelStatus, cancelDetails, answer);
          });
          line["result"] = sorvo::SoftObjectRequest::request(framework, w(arg(1)), id, w(arg(2)), status,
                                                             details, firstChunk, provider, answer);
          {
            std::lock_guard<std::mutex> lock(m);
            started = true;  // releases the canceller when no chunk came
            cv.notify_all();
          }
          canceller.join();
          line["cancel_result"] = cancelled;
          line["cancel_status"] = cancelStatus;
        } else if (name == "cancel") {
          auto id = arg(1).empty() ? nullptr : std::make_shared<sorvo::DownloadID>(w(arg(1)));
          line["result"] = sorvo::SoftObjectRequestCancel::request(framework, id, status, details, answer);
        } else if (name == "autoupdate") {
          const auto info =
              sorvo::AutoUpdateCheckRequest::request(framework, w(arg(1)), status, details, provider, answer);
          line["result"] = static_cast<bool>(info);
          if (info) line["records"] = records({info});
        } else if (name == "unautoupdate") {
          line["result"] = sorvo::UnAutoUpdateCheckRequest::request(framework, w(arg(1)), status, details,
                                                                    provider, answer);
        } else if (name == "proxyauth") {
          line["result"] = sorvo::ProxyAuthRequest::request(framework, w(arg(1)), w(proxyUser),
                                                            w(proxyPassword), false, status, details, answer);
        } else if (name == "notify") {
          line["result"] = sorvo::NotifyDriverUpdateCheckRequest::request(framework, answer);
        } else if (name == "unnotify") {
          line["result"] = sorvo::UnNotifyDriverUpdateCheckRequest::request(framework, answer);
        } else if (name == "wait-result") {
          std::unique_lock<std::mutex> lock(results->mutex);
          const bool came = results->changed.wait_for(lock, std::chrono::milliseconds(std::stoi(arg(1))),
                                                      [&] { return !results->lists.empty(); });
          line["result"] = came;
          if (came) line["records"] = records(results->lists.front());
          line["calls"] = results->lists.size();
        } else if (name == "wait-posted") {
          // The journal is a file of the module: looked at again until the line is there.
          std::vector<json> outcomes;
          const bool came = tessaband::test::eventually(
              [&] {
                outcomes = postedOutcomes(framework.getUserName());
                return outcomes.size() > postedSeen;
              },
              std::chrono::milliseconds(std::stoi(arg(1))));
          line["result"] = came;
          if (came) line["posted"] = outcomes[postedSeen++];
          std::lock_guard<std::mutex> lock(results->mutex);
          line["calls"] = results->lists.size();
        } else if (name == "self-post") {
          // A result from a source other than the module: this plug-in itself.
          Message request =
              framework.createRequestMessage(framework.getPluginName(), framework.getUserName(),
                                             Message::METHOD_POST, L"/soft/info/auto_update_check/result");
          const std::wstring path = tessaband::TempStorage::createTemporaryPath(framework.getPluginName());
          std::ofstream(n(path)) << "[{\"basic_soft_info\": {\"software_id\": \"x\"}}]";
          request.setDataStream(L"info_list", tessaband::DataStream(path));
          std::mutex m;
          std::condition_variable cv;
          bool done = false;
          int code = 0;
          bool accepted = false;
          auto sender = framework.createRequestSender(request);
          sender.onAccepted([&](const Message&) {
            std::lock_guard<std::mutex> lock(m);
            accepted = true;
          });
          sender.onCompleted([&](const Message&) {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
          });
          sender.onError([&](const Message&, const MessageError& e) {
            std::lock_guard<std::mutex> lock(m);
            code = e.getCode();
            done = true;
            cv.notify_all();
          });
          sender.send();
          std::unique_lock<std::mutex> lock(m);
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
          line["result"] = done && code == 0;
          status = static_cast<std::uint16_t>(code);
          line["accepted"] = accepted;
          std::lock_guard<std::mutex> rl(results->mutex);
          line["calls"] = results->lists.size();
        } else if (name == "silent-check" || name == "driver-updatecheck") {
          const bool silent = name == "silent-check";
          const json asked = askMainProgram(
              framework, silent ? Message::METHOD_GET : Message::METHOD_POST,
              silent ? L"/newer_tessaband/update_check/silent" : L"/resource_notify_driver_updatecheck",
              w(arg(1)));
          line["result"] = asked["result"];
          line["accepted"] = asked["accepted"];
          line["domain"] = asked["domain"];
          line["values"] = asked["values"];
          status = asked["status"].get<std::uint16_t>();
        } else if (name == "participate") {
          line["result"] =
              tessaband::lidra::LidraAPI::requestParticipate(framework, arg(1) == "true", lidraLimit);
        } else if (name == "installtype") {
          const int installType = std::stoi(arg(1));
          line["result"] =
              tessaband::lidra::LidraAPI::requestSetTessabandInstallType(framework, installType, lidraLimit);
        } else if (name == "drivercheck") {
          bool exist = arg(2) == "true";
          auto processId = static_cast<std::uint32_t>(std::stoul(arg(3).empty() ? "0" : arg(3)));
          const auto started = std::chrono::steady_clock::now();
          line["result"] = tessaband::gasko::GaskoAPI::notifyUpdatableDriverCheckResult(
              framework, arg(1), exist, processId, watchSeconds);
          line["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
          line["returned_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
          line["exist_updatable_driver"] = exist;
          line["processid"] = processId;
        } else {
          line["result"] = "unknown case";
        }
        line["status"] = status;
        line["details"] = {n(details.getKind()), n(details.getCode()), n(details.getDetails())};
        {
          std::lock_guard<std::mutex> lock(progressMutex);
          line["progress"] = progress;
        }
        line["provider"] = providerCalls;
        lines << line.dump() << "\n";
      }
    }
  } catch (const std::exception& e) {
    lines << json{{"case", "exception"}, {"what", e.what()}}.dump() << "\n";
  }
  if (outPath.empty()) {
    std::cerr << lines.str();
    return 2;
  }
  {
    std::ofstream out(outPath + ".part", std::ios::binary | std::ios::trunc);
    out << lines.str();
  }
  std::rename((outPath + ".part").c_str(), outPath.c_str());
  std::fflush(nullptr);
  std::_Exit(0);
}
