/*
 * Sends requests to the download module and waits for their final answers, and serves a request
 * that comes from the module. A request class builds its message and passes it with a constant
 * RequestKind to runRequest, which loops over runAttempt; the kind decides about the proxy
 * address, the 407 repeat, the status out-values and what is read from the answer. The answer
 * callbacks fill an AttemptResult, runRequest turns it into an Outcome, and the class returns the
 * one field that fits. ReceiveAutoUpdateCheck works the other way round: it checks the source,
 * accepts, reads the records, calls its handler and completes.
 */
#include "installer/helmswardn/sorvo/SorvoAPI.h"

#include <atomic>
#include <iomanip>
#include <locale>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/WorkQueue.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/sorvo/SystemNetwork.h"
#include "installer/helmswardn/sorvo/URLGenerator.h"
#include "messaging/MessageError.h"
#include "messaging/ResponseSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"
#include "programhelpers/JsonUtl.h"
#include "programhelpers/ModuleUtl.h"

namespace tessaband::sorvo {

using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::RequestSender;

namespace {

namespace log_tag {
constexpr wchar_t refresh[] = L"resource_refresh";
constexpr wchar_t soft_info[] = L"resource_soft_info";
constexpr wchar_t soft_object[] = L"resource_soft_object";
constexpr wchar_t soft_object_request[] = L"resource_soft_object_request";
constexpr wchar_t auto_update_check[] = L"resource_soft_info_auto_updatecheck";
constexpr wchar_t auto_update_check_result[] = L"resource_soft_info_auto_updatecheck_result";
constexpr wchar_t proxy_auth[] = L"resource_proxy_auth";
constexpr wchar_t notify_driver_update_check[] = L"resource_soft_info_notify_driver_updatecheck";
}  // namespace log_tag

// What a complete answer yields.
enum class Completion { plain, softInfoPair, softInfo };

// The fixed facts of one request class.
struct RequestKind {
  // Used with the tag for the trace text only; the method that is really sent is set by
  // createMessage.
  const wchar_t* methodWord;
  const wchar_t* tag;
  // When set, each attempt works out the proxy address again and writes it into the message before
  // sending.
  bool proxyAddress;  // sent through createSorvoRequestSender
  // Works only together with fillsStatus, because without that the failure callback returns before
  // it looks for a 407.
  bool repeatAfter407;
  bool fillsStatus;  // status and details are the caller's out-values
  Completion completion;
};

// What one attempt's answers leave in its awaited-request record.
struct AttemptResult {
  bool result = false;
  SoftInfoPair pair;
  std::shared_ptr<SoftInfo> info;
  // Tells a status left by an answer from the initial 0; runRequest copies status and details only
  // when this is set.
  bool statusSet = false;
  std::uint16_t status = 0;
  HTTPErrorDetails details;
  bool needProxyAuthentication = false;
  std::wstring proxyUrl;
};
using Attempt = plugin::AwaitedRequest<AttemptResult>;

struct Outcome {
  // True after a complete answer whose data could be read; pair and info are filled only for the
  // kinds that read them.
  bool result = false;
  SoftInfoPair pair;
  std::shared_ptr<SoftInfo> info;
};

// For kRefresh the text is the trace word, then " Send: POST/resource_refresh @", then the
// callback word.
void traceLine(const wchar_t* traceWord, const RequestKind& kind, const wchar_t* callbackWord) {
  std::wstring text = traceWord;
  text += L" Send: ";
  text += kind.methodWord;
  text += kind.tag;
  text += L" @";
  text += callbackWord;
  logging::outputLog(logging::kInfoTag, std::wstring(L"tessaband::sorvo::") + callbackWord, L"SorvoAPI.cpp",
                     __LINE__, text);
}

// One attempt: a new sender for the message, the callbacks, the send and the wait. What its answers
// left, or nothing when no answer came (a failed send, or none within the limit).
std::optional<AttemptResult> runAttempt(PluginFramework& framework, Message& message, const RequestKind& kind,
                                        const DownloadProgressCallback& progress,
                                        const AnswerSettings& answer) {
  // Held by shared pointer, since a callback may still run after this function has stopped waiting
  // and must then find the record alive.
  auto attempt = std::make_shared<Attempt>();
  RequestSender sender = kind.proxyAddress ? createSorvoRequestSender(framework, message)
                                           : framework.createRequestSender(message);

  plugin::AwaitedAnswers<AttemptResult> answers;
  // kind is captured by value here and in the callbacks below, so that none of them refers to this
  // function's parameters.
  answers.trace = [kind](const wchar_t* traceWord, const wchar_t* callbackWord) {
    traceLine(traceWord, kind, callbackWord);
  };
  if (progress) {
    answers.progressed = [attempt, progress](const Message& answer, std::uint8_t value) {
      // The counts reach the caller as MiB texts: 1572864 of 3145728 bytes arrive as "1.5" and
      // "3.0".
      const std::int64_t downloaded = answer.getIntegerData(data_key::downloaded_bytes);
      const std::int64_t total = answer.getIntegerData(data_key::download_bytes);
      // No progress reaches the caller once the request no longer waits.
      attempt->whileAwaited([&] { progress(value, toMebibyteText(downloaded), toMebibyteText(total)); });
    };
  } else {
    answers.progress = plugin::AnswerRole::ignored;
  }
  answers.completed = [kind](const Message& answer, AttemptResult& result) {
    // The records are read here: the answer's stream files go once this callback returns.
    bool readable = true;
    // Filled first and copied into the result only when everything was readable, so a failed read
    // leaves no half-filled result.
    SoftInfoPair pair;
    std::shared_ptr<SoftInfo> info;
    try {
      if (kind.completion == Completion::softInfoPair) {
        auto record = std::make_shared<SoftInfo>();
        auto ext = std::make_shared<SoftExtInfo>();
        // The package is read only after the record succeeded, and one failure drops both, so the
        // pair holds two records or two null pointers.
        readable = record->parseMessage(answer) && ext->parseMessage(answer);
        if (readable) pair = SoftInfoPair(record, ext);
      } else if (kind.completion == Completion::softInfo) {
        auto record = std::make_shared<SoftInfo>();
        readable = record->parseMessage(answer);
        if (readable) info = record;
      }
    } catch (...) {
      // "info" that is not a data stream: the same as unreadable data.
      readable = false;
    }
    result.statusSet = true;
    if (readable) {
      result.result = true;
      result.pair = pair;
      result.info = info;
      result.status = kStatusOk;
    } else {
      // The answer was complete but of no use: result stays false and the details keep the kind
      // "not_need_details".
      result.status = kStatusNoResult;
    }
  };
  answers.failed = [kind](const MessageError& error, AttemptResult& result) {
    // The two driver-notification kinds stop here; result is still false, and that is all their
    // callers learn.
    if (!kind.fillsStatus) return;
    result.statusSet = true;
    result.status = error.getCode();
    result.details = HTTPErrorDetails(error.getDetails());
    if (kind.repeatAfter407 && result.status == kStatusProxyAuthenticationRequired) {
      result.needProxyAuthentication = true;
      // The third part of the error's details text is taken as the proxy URL that needs
      // credentials: "a\nb\nc\n" gives "c".
      result.proxyUrl = result.details.getDetails();
    }
  };

  plugin::AnswerTiming timing;
  timing.limit = answer.limit;
  // The limit therefore counts silence and not total time: with 10 minutes, a download whose
  // progress answers come every minute goes on waiting.
  timing.restartedByInterimAnswers = true;
  timing.clock = answer.clock;
  // Whatever comes after a wait that did not end in an answer touches only `attempt`.
  if (plugin::awaitAnswer(sender, attempt, std::move(answers), timing) != plugin::AwaitEnd::answered)
    return std::nullopt;
  return attempt->result();
}

// The request with its 407 handshake: at most one repeat per call.
Outcome runRequest(PluginFramework& framework, Message& message, const RequestKind& kind,
                   std::uint16_t& status, HTTPErrorDetails& details, const ProxyCredentialsProvider& provider,
                   const AnswerSettings& answer, const DownloadProgressCallback& progress = nullptr) {
  // One call can hold three waits, each with its own limit: the first attempt, the hand-over of
  // the credentials and the repeat. With 10 minutes each, that is up to about 30 minutes even
  // without interim answers, plus the time the provider takes.
  bool repeated = false;
  for (;;) {
    const std::optional<AttemptResult> result = runAttempt(framework, message, kind, progress, answer);
    // When no answer came, details are left as they were; only the status tells what happened.
    if (kind.fillsStatus && !result) status = kStatusNoResult;
    if (kind.fillsStatus && result && result->statusSet) {
      status = result->status;
      // A success does not touch details, so after a repeat they can still hold those of the 407.
      // They have a meaning only when the result is a failure.
      if (!result->result) details = result->details;
    }
    const Outcome outcome = result ? Outcome{result->result, result->pair, result->info} : Outcome();
    // A 407 becomes the final outcome when it is the second one or when there is no provider to
    // ask. Only past this test is result known to hold a value, which the next line relies on.
    if (!result || !result->needProxyAuthentication || !kind.repeatAfter407 || repeated || !provider)
      return outcome;
    const std::wstring proxyUrl = result->proxyUrl;
    std::wstring userId;
    std::wstring password;
    bool registration = false;
    // A refusal by the provider ends the call with the 407 status and details that were already
    // handed out above.
    if (!provider(proxyUrl, userId, password, registration)) return outcome;
    // Set before the loop turns, so that a second 407, for instance after wrong credentials, does
    // not lead to another question.
    repeated = true;
    // This enters runRequest again with kProxyAuth, which never repeats, so the nesting ends
    // there. It writes to the same status and details: when the hand-over fails, the caller sees
    // that failure and not the 407.
    const bool handedOn = ProxyAuthRequest::request(framework, proxyUrl, userId, password, registration,
                                                    status, details, answer);
    password.assign(password.size(), L'\0');
    if (!handedOn) return Outcome();
  }
}

Message newMessage(PluginFramework& framework, Message::Method method, const wchar_t* resource) {
  return framework.createRequestMessageForOwnUser(kModuleName, method, resource);
}

// The three flags of each kind stand in the order proxy address, repeat after 407, status
// out-values.
const RequestKind kRefresh{L"POST/", log_tag::refresh, true, true, true, Completion::plain};
const RequestKind kSoftInfo{L"GET/", log_tag::soft_info, true, true, true, Completion::softInfoPair};
const RequestKind kSoftObject{L"GET/", log_tag::soft_object, true, true, true, Completion::plain};
// Neither proxy address nor repeat, in line with the null provider that SoftObjectRequestCancel
// passes.
const RequestKind kSoftObjectCancel{L"DELETE/",       log_tag::soft_object_request, false, false, true,
                                    Completion::plain};
const RequestKind kAutoUpdateCheck{L"POST/", log_tag::auto_update_check, true, true,
                                   true,     Completion::softInfo};
// Sent without a proxy address, yet a 407 is still met with the credentials exchange and one
// repeat.
const RequestKind kUnAutoUpdateCheck{L"DELETE/", log_tag::auto_update_check, false, true,
                                     true,       Completion::plain};
// The repeat flag has to stay false, because this kind is a step of the handshake itself. With the
// flag and a provider set, a 407 here would start a handshake inside the handshake.
const RequestKind kProxyAuth{L"POST/", log_tag::proxy_auth, false, false, true, Completion::plain};
// With the status flag off and no provider, the out-values are never written, which is why both
// notification requests can pass throwaway locals.
const RequestKind kNotifyDriver{L"POST/",         log_tag::notify_driver_update_check, true, false, false,
                                Completion::plain};
const RequestKind kUnNotifyDriver{L"DELETE/",       log_tag::notify_driver_update_check, true, false, false,
                                  Completion::plain};

// A null id leaves the key out. The download and its cancellation use the same key, so both must
// be given the same id to match.
void putDownloadId(Message& message, const std::shared_ptr<DownloadID>& downloadId) {
  if (downloadId) message.setStringData(data_key::key_dl_uuid, downloadId->id());
}

}  // namespace

// The factor is an exact power of two, so the rounding to one decimal comes when the text is
// written: 1048575 bytes are just under 1 MiB and give "1.0".
std::wstring toMebibyteText(std::int64_t bytes) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) * (1.0 / 1048576.0);
  return logging::widen(text.str());
}

void setSorvoProxyUrl(Message& message) {
  http_client::URLGenerator generator;
  // The server type has to be set before the URL is asked for, because the proxy is looked up for
  // exactly that URL.
  generator.setServerType(getServerType());
  const std::string proxy = SystemNetwork::getProxyUrl(generator.getSoftwareInfoUrl());
  message.setStringData(data_key::proxy_url, StringUtl::fromUtf8(proxy));
}

RequestSender createSorvoRequestSender(PluginFramework& framework, Message& message) {
  setSorvoProxyUrl(message);
  return framework.createRequestSender(message);
}

// No path, no JSON object in the file, and a missing or non-string entry all end in the default.
// An empty string in the file still counts as a string and is returned as it is.
std::string getServerType() {
  const std::string fallback = http_client::URLGenerator::getDefaultServerType();
  const std::wstring path = ModuleUtl::getCustomizationJsonPath();
  if (path.empty()) return fallback;
  // The module's data folder is open to every account: only root's (or this account's) file counts.
  const JsonUtl::Value value = JsonUtl::readSettingsFile(path);
  if (!value.is_object()) return fallback;
  const auto it = value.find("server_type");
  if (it == value.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// ---- the requests ---------------------------------------------------------------------------------

Message RefreshRequest::createMessage(PluginFramework& framework) {
  return newMessage(framework, Message::METHOD_POST, resource::refresh);
}

bool RefreshRequest::request(PluginFramework& framework, std::uint16_t& status, HTTPErrorDetails& details,
                             ProxyCredentialsProvider provider, const AnswerSettings& answer) {
  Message message = createMessage(framework);
  return runRequest(framework, message, kRefresh, status, details, provider, answer).result;
}

Message SoftInfoRequest::createMessage(PluginFramework& framework, const std::wstring& softwareId) {
  Message message = newMessage(framework, Message::METHOD_GET, resource::soft_info);
  message.setStringData(data_key::soft_id, softwareId);
  message.setBooleanData(data_key::key_driver_update_notify, false);
  return message;
}

// After a failure both pointers are null; they are never set singly, so testing one of them is
// enough.
SoftInfoPair SoftInfoRequest::request(PluginFramework& framework, const std::wstring& softwareId,
                                      std::uint16_t& status, HTTPErrorDetails& details,
                                      ProxyCredentialsProvider provider, const AnswerSettings& answer) {
  Message message = createMessage(framework, softwareId);
  return runRequest(framework, message, kSoftInfo, status, details, provider, answer).pair;
}

Message SoftObjectRequest::createMessage(PluginFramework& framework, const std::wstring& softwareId,
                                         const std::shared_ptr<DownloadID>& downloadId,
                                         const std::wstring& outputFilePath) {
  Message message = newMessage(framework, Message::METHOD_GET, resource::soft_object);
  message.setStringData(data_key::soft_id, softwareId);
  // Nothing is written to this path here; it only travels in the message.
  message.setStringData(data_key::output_file_path, outputFilePath);
  putDownloadId(message, downloadId);
  return message;
}

// The same progress callback serves the repeat after a 407, so its values may start again within
// one call. With an empty callback the progress answers are ignored.
bool SoftObjectRequest::request(PluginFramework& framework, const std::wstring& softwareId,
                                const std::shared_ptr<DownloadID>& downloadId,
                                const std::wstring& outputFilePath, std::uint16_t& status,
                                HTTPErrorDetails& details, DownloadProgressCallback progress,
                                ProxyCredentialsProvider provider, const AnswerSettings& answer) {
  Message message = createMessage(framework, softwareId, downloadId, outputFilePath);
  return runRequest(framework, message, kSoftObject, status, details, provider, answer, progress).result;
}

Message SoftObjectRequestCancel::createMessage(PluginFramework& framework,
                                               const std::shared_ptr<DownloadID>& downloadId) {
  Message message = newMessage(framework, Message::METHOD_DELETE, resource::soft_object_request);
  putDownloadId(message, downloadId);
  return message;
}

bool SoftObjectRequestCancel::request(PluginFramework& framework,
                                      const std::shared_ptr<DownloadID>& downloadId, std::uint16_t& status,
                                      HTTPErrorDetails& details, const AnswerSettings& answer) {
  Message message = createMessage(framework, downloadId);
  // With a null provider, a 407 comes back as an ordinary failure with its status and details.
  return runRequest(framework, message, kSoftObjectCancel, status, details, nullptr, answer).result;
}

Message AutoUpdateCheckRequest::createMessage(PluginFramework& framework, const std::wstring& softwareId) {
  Message message = newMessage(framework, Message::METHOD_POST, resource::auto_update_check);
  message.setStringData(data_key::soft_id, softwareId);
  return message;
}

// The returned pointer is null after a failure, and status then tells the reason: the error's
// code, or 1000 when there was no usable answer.
std::shared_ptr<SoftInfo> AutoUpdateCheckRequest::request(PluginFramework& framework,
                                                          const std::wstring& softwareId,
                                                          std::uint16_t& status, HTTPErrorDetails& details,
                                                          ProxyCredentialsProvider provider,
                                                          const AnswerSettings& answer) {
  Message message = createMessage(framework, softwareId);
  return runRequest(framework, message, kAutoUpdateCheck, status, details, provider, answer).info;
}

Message UnAutoUpdateCheckRequest::createMessage(PluginFramework& framework, const std::wstring& softwareId) {
  // Same resource and same data as the message that turns the check on; the method alone tells the
  // two apart.
  Message message = newMessage(framework, Message::METHOD_DELETE, resource::auto_update_check);
  message.setStringData(data_key::soft_id, softwareId);
  return message;
}

bool UnAutoUpdateCheckRequest::request(PluginFramework& framework, const std::wstring& softwareId,
                                       std::uint16_t& status, HTTPErrorDetails& details,
                                       ProxyCredentialsProvider provider, const AnswerSettings& answer) {
  Message message = createMessage(framework, softwareId);
  return runRequest(framework, message, kUnAutoUpdateCheck, status, details, provider, answer).result;
}

Message ProxyAuthRequest::createMessage(PluginFramework& framework, const std::wstring& proxyUrl,
                                        const std::wstring& userId, const std::wstring& password,
                                        bool registration) {
  Message message = newMessage(framework, Message::METHOD_POST, resource::proxy_auth);
  std::wstring encrypted;
  // Without a cipher the message is still made and sent, with an empty text in place of the
  // password; the plain text is not put into it in either case.
  if (const auto cipher = Cipher::create()) encrypted = cipher->encryptString(password);
  message.setStringData(data_key::proxy_url, proxyUrl);
  message.setStringData(data_key::proxy_userid, userId);
  message.setStringData(data_key::proxy_encrypted_pass, encrypted);
  message.setBooleanData(data_key::proxy_reg, registration);
  return message;
}

bool ProxyAuthRequest::request(PluginFramework& framework, const std::wstring& proxyUrl,
                               const std::wstring& userId, const std::wstring& password, bool registration,
                               std::uint16_t& status, HTTPErrorDetails& details,
                               const AnswerSettings& answer) {
  Message message = createMessage(framework, proxyUrl, userId, password, registration);
  return runRequest(framework, message, kProxyAuth, status, details, nullptr, answer).result;
}

Message NotifyDriverUpdateCheckRequest::createMessage(PluginFramework& framework) {
  return newMessage(framework, Message::METHOD_POST, resource::notify_driver_update_check);
}

bool NotifyDriverUpdateCheckRequest::request(PluginFramework& framework, const AnswerSettings& answer) {
  Message message = createMessage(framework);
  std::uint16_t status = 0;
  HTTPErrorDetails details;
  return runRequest(framework, message, kNotifyDriver, status, details, nullptr, answer).result;
}

Message UnNotifyDriverUpdateCheckRequest::createMessage(PluginFramework& framework) {
  return newMessage(framework, Message::METHOD_DELETE, resource::notify_driver_update_check);
}

bool UnNotifyDriverUpdateCheckRequest::request(PluginFramework& framework, const AnswerSettings& answer) {
  Message message = createMessage(framework);
  std::uint16_t status = 0;
  HTTPErrorDetails details;
  return runRequest(framework, message, kUnNotifyDriver, status, details, nullptr, answer).result;
}

// ---- the module's request -------------------------------------------------------------------------

void ReceiveAutoUpdateCheck::handler(PluginFramework& framework, AutoUpdateCheckResultHandler handler,
                                     std::function<void()> unanswered) {
  // The registered lambda keeps this address, so the framework has to live as long as the handler
  // can be called; handler and unanswered are copied into the lambda.
  PluginFramework* owner = &framework;
  framework.registerRequestHandler(
      Message::METHOD_POST, resource::auto_update_check_result,
      [owner, handler, unanswered](const Message& request, tessaband::plugin::ResponseSender& responder) {
        const std::wstring line = std::wstring(L" Receive: POST/") + log_tag::auto_update_check_result;
        TB_TRACE_IN_MSG(line);
        Message answer = request.createResponse();
        // Becomes true right before the handler runs and not after it, so a handler that throws
        // counts as called: the sender gets an error answer, but unanswered is not called.
        bool called = false;
        try {
          const auto source = request.from();
          // Checked before the stream is opened, so no records are read from a foreign source.
          // Module name and user must both match; the throw below ends in the MessageError branch,
          // which answers with status 400.
          if (source.plugin() != kModuleName || source.user() != owner->getUserName()) {
            TB_LOG_ERROR(L"refused: the result was not sent by " << kModuleName << L" of this user");
            http_client::throwBadRequestError();
          }
          responder.sendAccept(answer);
          std::vector<std::shared_ptr<SoftInfo>> list;
          // A missing "info_list" throws here and skips the handler. A stream that cannot be
          // opened, or that holds no readable JSON, goes on with an empty list, and the handler is
          // still called.
          std::fstream& stream = openReceivedStream(request, data_key::info_list);
          if (stream.good()) {
            SoftInfo::Json value;
            std::string why;
            if (BoundedJson::readOne(stream, value, &why))
              list = SoftInfo::parseList(value);
            else if (!why.empty())  // not JSON, or nested too deep: an empty list
              TB_LOG_ERROR(L"software records refused: " << logging::widen(why));
          }
          called = true;
          if (handler) handler(list);
          // Sent only once the handler has returned, so a slow handler delays the final answer;
          // without a handler the request is completed all the same.
          responder.sendComplete(answer);
        } catch (const MessageError& error) {
          responder.sendError(answer, error);
        } catch (...) {
          // An exception that is not a MessageError, one from the handler included, is answered
          // with code 1000 and empty details.
          responder.sendError(answer,
                              MessageError(http_client::errorDomain(), kStatusNoResult, std::wstring()));
        }
        if (!called && unanswered) {
          TB_LOG_ERROR(L"the result was answered with an error before its handler");
          unanswered();
        }
        TB_TRACE_OUT_MSG(line);
      });
}

}  // namespace tessaband::sorvo
