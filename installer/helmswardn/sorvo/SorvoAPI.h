#pragma once
// The main program's requests to the software-information and download module "mtessaxb": one
// class per request, each with createMessage (the request message) and request (sends it, blocks
// until the final answer and returns the result), the handler of the module's own request
// "/soft/info/auto_update_check/result", the server-type lookup and the sender that attaches the
// proxy address.
//
// One request call makes its message once; every attempt sends that message (same request id)
// through a new sender. Five requests answer an HTTP 407 by asking the caller's provider for proxy
// credentials, handing them to the module ("/proxy_auth") and sending their message once more; a
// request call repeats at most once.
//
// Waiting: the state of one attempt is shared by the caller and the answer callbacks, which set
// its outcome and done flag under its mutex. An attempt ends with its final answer, at once when
// its send fails, and after the answer time limit without any answer (each Accept or Progress
// starts the limit again); the result is then false or empty with status 1000. A late answer
// touches only the shared state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/sorvo/HTTPError.h"
#include "installer/helmswardn/sorvo/SoftInfo.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "messaging/Message.h"
#include "messaging/RequestSender.h"

namespace tessaband {
class WorkClock;
}
namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::sorvo {

using HTTPErrorDetails = tessaband::http_client::error::HTTPErrorDetails;
using tessaband::plugin::PluginFramework;

// Asked with the proxy URL that demanded authentication; fills user id, plain password and the
// flag that asks the module to keep them; true when the request shall hand them on and try again.
using ProxyCredentialsProvider = std::function<bool(const std::wstring& proxyUrl, std::wstring& userId,
                                                    std::wstring& password, bool& registration)>;
// (progress 0..100, downloaded MiB, total MiB), the texts with one decimal ("1.5").
using DownloadProgressCallback =
    std::function<void(unsigned int progress, std::wstring downloadedMiB, std::wstring totalMiB)>;
using AutoUpdateCheckResultHandler = std::function<void(const std::vector<std::shared_ptr<SoftInfo>>&)>;

// Status of a complete answer whose data could be read, and of every attempt that ended without a
// usable answer (unreadable data, a failed send, no answer within the limit).
inline constexpr std::uint16_t kStatusOk = 200;
inline constexpr std::uint16_t kStatusNoResult = 1000;
inline constexpr std::uint16_t kStatusProxyAuthenticationRequired = 407;

// How long an attempt waits without any answer, and on which clock: one request call's setting.
struct AnswerSettings {
  std::chrono::milliseconds limit = std::chrono::minutes(10);
  // Null: the machine's steady clock.
  std::shared_ptr<WorkClock> clock;
};

// A byte count as mebibytes, fixed notation with exactly one decimal and a decimal point whatever
// the process locale: 1572864 gives "1.5", 0 gives "0.0".
std::wstring toMebibyteText(std::int64_t bytes);

// Sets the string "proxy_url" of the message to the proxy that applies to the software-information
// URL of the module's server type (empty for none).
void setSorvoProxyUrl(tessaband::plugin::Message& message);
// setSorvoProxyUrl, then the framework's sender for the message.
tessaband::plugin::RequestSender createSorvoRequestSender(PluginFramework& framework,
                                                          tessaband::plugin::Message& message);

// "server_type" of the module's customization.json when it is a string, else "product_env". The
// file is read again at every call.
std::string getServerType();

class RefreshRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework);
  static bool request(PluginFramework& framework, std::uint16_t& status, HTTPErrorDetails& details,
                      ProxyCredentialsProvider provider, const AnswerSettings& answer = AnswerSettings());
};

class SoftInfoRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework, const std::wstring& softwareId);
  static SoftInfoPair request(PluginFramework& framework, const std::wstring& softwareId,
                              std::uint16_t& status, HTTPErrorDetails& details,
                              ProxyCredentialsProvider provider,
                              const AnswerSettings& answer = AnswerSettings());
};

class SoftObjectRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework, const std::wstring& softwareId,
                                                  const std::shared_ptr<DownloadID>& downloadId,
                                                  const std::wstring& outputFilePath);
  static bool request(PluginFramework& framework, const std::wstring& softwareId,
                      const std::shared_ptr<DownloadID>& downloadId, const std::wstring& outputFilePath,
                      std::uint16_t& status, HTTPErrorDetails& details, DownloadProgressCallback progress,
                      ProxyCredentialsProvider provider, const AnswerSettings& answer = AnswerSettings());
};

class SoftObjectRequestCancel {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework,
                                                  const std::shared_ptr<DownloadID>& downloadId);
  static bool request(PluginFramework& framework, const std::shared_ptr<DownloadID>& downloadId,
                      std::uint16_t& status, HTTPErrorDetails& details,
                      const AnswerSettings& answer = AnswerSettings());
};

class AutoUpdateCheckRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework, const std::wstring& softwareId);
  static std::shared_ptr<SoftInfo> request(PluginFramework& framework, const std::wstring& softwareId,
                                           std::uint16_t& status, HTTPErrorDetails& details,
                                           ProxyCredentialsProvider provider,
                                           const AnswerSettings& answer = AnswerSettings());
};

class UnAutoUpdateCheckRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework, const std::wstring& softwareId);
  static bool request(PluginFramework& framework, const std::wstring& softwareId, std::uint16_t& status,
                      HTTPErrorDetails& details, ProxyCredentialsProvider provider,
                      const AnswerSettings& answer = AnswerSettings());
};

class ProxyAuthRequest {
 public:
  // The password travels only encrypted (Cipher; empty when no cipher can be had).
  static tessaband::plugin::Message createMessage(PluginFramework& framework, const std::wstring& proxyUrl,
                                                  const std::wstring& userId, const std::wstring& password,
                                                  bool registration);
  static bool request(PluginFramework& framework, const std::wstring& proxyUrl, const std::wstring& userId,
                      const std::wstring& password, bool registration, std::uint16_t& status,
                      HTTPErrorDetails& details, const AnswerSettings& answer = AnswerSettings());
};

class NotifyDriverUpdateCheckRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework);
  static bool request(PluginFramework& framework, const AnswerSettings& answer = AnswerSettings());
};

class UnNotifyDriverUpdateCheckRequest {
 public:
  static tessaband::plugin::Message createMessage(PluginFramework& framework);
  static bool request(PluginFramework& framework, const AnswerSettings& answer = AnswerSettings());
};

class ReceiveAutoUpdateCheck {
 public:
  // Registers the handler of POST "/soft/info/auto_update_check/result". It serves only the plug-in
  // "mtessaxb" of the framework's own user; any other source gets the bad-request error before
  // Accept. It reads the "info_list" stream, calls `handler` with its records and completes; a
  // missing "info_list" gives an error ("http_client", 1000) and no call. `unanswered`, when set,
  // is called after the error answer of a result that reached no call of `handler`: a program
  // started for the result has then served it.
  static void handler(PluginFramework& framework, AutoUpdateCheckResultHandler handler,
                      std::function<void()> unanswered = nullptr);
};

}  // namespace tessaband::sorvo
