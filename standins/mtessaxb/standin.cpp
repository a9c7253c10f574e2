/*
 * Answers the plug-in framework's requests in the role its plug-in name gives it, and journals
 * what arrived so that a test can check it. In the main role a request goes through serve: a
 * journal line, the scenario read afresh, then the next scripted answer or else runDefault, which
 * picks the method for the resource. Downloads and result posts run on threads of their own; they
 * share m_downloads, m_registrations and m_stopping under m_mutex and are woken through m_changed.
 * Handlers are registered before the framework runs, startKeptRegistration follows once it does,
 * and shutdown joins the threads.
 */
#include "standins/mtessaxb/standin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "installer/helmswardn/sorvo/HTTPError.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "messaging/MessageError.h"
#include "platform/files.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "programhelpers/JsonUtl.h"

namespace tessaband::standin {

namespace fs = std::filesystem;
namespace files = platform::files;
using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

namespace {

constexpr std::uint16_t kNotFound = 404;
constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kProxyAuthenticationRequired = 407;
// This code and kInternal end a download in softObject's thread: 1006 when it was cancelled, 1000
// when reading or writing stopped short of the full size.
constexpr std::uint16_t kCancelled = 1006;
constexpr std::uint16_t kInternal = 1000;

// The resources of the role "mtessaxb" (a request's resource arrives normalised).
struct Served {
  Message::Method method;
  const wchar_t* resource;
  // True where runDefault answers 407 until proxyAuth has stored the scenario's credentials. It
  // has to stay false for proxy_auth itself, or the credentials could not be delivered.
  bool repeatsAfter407;
};
// registerHandlers registers from this table and repeatsAfter407 looks requests up in it. A new
// resource needs a row here and, unless a bare Complete will do, a branch in runDefault.
const Served kServed[] = {
    {Message::METHOD_POST, sorvo::resource::refresh, true},
    {Message::METHOD_GET, sorvo::resource::soft_info, true},
    {Message::METHOD_GET, sorvo::resource::soft_object, true},
    {Message::METHOD_DELETE, sorvo::resource::soft_object_request, false},
    {Message::METHOD_POST, sorvo::resource::auto_update_check, true},
    {Message::METHOD_DELETE, sorvo::resource::auto_update_check, true},
    {Message::METHOD_POST, sorvo::resource::proxy_auth, false},
    {Message::METHOD_POST, sorvo::resource::notify_driver_update_check, false},
    {Message::METHOD_DELETE, sorvo::resource::notify_driver_update_check, false},
    {Message::METHOD_POST, lidra::upload::kResource, false},
};

// A resource of the module as a request carries it.
std::wstring served(const wchar_t* resource) { return Message::normalizeResource(resource); }

// That is 67108864 bytes. receiveLogPackage refuses only what is larger, so a package of exactly
// this size still passes; it is held in memory whole while it is copied.
constexpr std::uint64_t kMaxLogPackageBytes = 64ull * 1024 * 1024;

std::string narrow(const std::wstring& text) { return StringUtl::toUtf8(text); }
std::wstring wide(const std::string& text) { return StringUtl::fromUtf8(text); }

// Gives the form "POST /refresh/" that ScenarioWriter::answers takes as its key. The two must
// match to the letter, or the queue is not found and the default answer runs.
std::wstring answerKey(const Message& request) {
  return Message::methodToString(request.method()) + L" " + request.resource();
}

// A pair of method and resource that the table lacks counts as false, so the proxy does not hold
// it up.
bool repeatsAfter407(const Message& request) {
  for (const auto& s : kServed)
    if (s.method == request.method() && request.resource() == served(s.resource)) return s.repeatsAfter407;
  return false;
}

// A key that is missing or of another kind reads as an empty string. An absent output path, for
// one, then fails the is_absolute test in softObject.
std::string optString(const Message& message, const wchar_t* key) {
  return message.getDataType(key) == Message::DATA_STRING ? narrow(message.getStringData(key))
                                                          : std::string();
}

// A plain file name of the scenario's "files/" folder.
bool isPlainFileName(const std::string& name) {
  // The two dots are looked for anywhere in the name, so a..b is refused as well as .. itself, and
  // a slash rules out subfolders.
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// Appends one journal line in one write, so readers never see half a line.
void appendLine(const fs::path& file, const nlohmann::json& line) {
  // The replace handler puts a substitute for bytes that are not UTF-8, where the default one
  // would throw. The indent of -1 keeps the object on one line, which readJournal needs because it
  // parses line by line.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Append mode puts what is written at the file's end, whichever thread writes it. If the file
  // cannot be opened the line is dropped silently and the request is served all the same.
  if (std::FILE* out = std::fopen(file.c_str(), "ae")) {
    std::setvbuf(out, nullptr, _IOFBF, text.size() + 1);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
}

// The journal line of a result post's outcome.
nlohmann::json postedLine(const nlohmann::json& outcome) {
  TB_LOG_INFO(L"result post: " << StringUtl::fromUtf8(outcome.value("answer", "")));
  // Takes the shape of a request line, with method and resource, so that journalOf finds result
  // posts the same way it finds requests.
  return nlohmann::json{
      {"method", "POST"}, {"resource", "/soft/info/auto_update_check/result/"}, {"posted", outcome}};
}

}  // namespace

// State of one running download, held by shared pointer in m_downloads, in the download's thread
// and in a waiting cancelDownload, so it outlives its map entry. Both flags are read and written
// under m_mutex: cancelled is set from outside to ask for the end, finished by the thread once its
// last answer is sent.
struct StandIn::Download {
  bool cancelled = false;
  bool finished = false;
};

// The role is the plug-in name, and the data folder follows from it. If ApplicationData gives no
// path, m_dataFolder stays empty: the scenario then reads as empty and requests are not
// journalled, yet they are still answered.
StandIn::StandIn(plugin::PluginFramework& framework)
    : m_framework(framework), m_role(framework.getPluginName()) {
  std::wstring folder = ApplicationData(m_role).getPath();
  if (!folder.empty() && folder.back() == L'/') folder.pop_back();
  m_dataFolder = narrow(folder);
}

// The threads use this object, so they have to be joined before its members go. Calling shutdown a
// second time works because the first call swaps the thread list out.
StandIn::~StandIn() { shutdown(); }

// m_stopping, the cancelled flags and the registrations are what the waiting threads test, so they
// change under m_mutex before the notify. A result post still waiting is dropped without a journal
// line.
void StandIn::shutdown() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(m_mutex);
    m_stopping = true;
    for (auto& [id, download] : m_downloads) download->cancelled = true;
    m_registrations.clear();
    // The list is taken out under the lock but joined without it: a download needs m_mutex to mark
    // itself finished, so joining while holding it would block for good.
    threads.swap(m_threads);
  }
  m_changed.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// One program plays four roles, and the plug-in name decides which handlers exist. Only the role
// of sorvo::kModuleName goes through kServed and serve; the other three register through methods
// of their own.
void StandIn::registerHandlers() {
  if (m_role == gasko::kModuleName) return registerDriverCheckHandlers();
  if (m_role == lidra::kPluginName) return registerLogTransmissionHandlers();
  if (m_role == pandrelo::kPluginName) return registerNotifierHandlers();
  if (m_role != sorvo::kModuleName) return;  // an unknown role serves nothing
  for (const auto& s : kServed) {
    m_framework.registerRequestHandler(
        s.method, s.resource,
        [this](const Message& request, ResponseSender& responder) { serve(request, responder); });
  }
}

// Reads scenario.json again at each call, so a test may replace it while the module runs. Text
// that is empty or does not parse becomes an empty object, which lets callers use value and find
// without checking the type. It takes m_mutex, so callers must not hold it.
StandIn::Json StandIn::loadScenario() {
  std::string text;
  if (!m_dataFolder.empty()) text = JsonUtl::readFileContent(wide((m_dataFolder / "scenario.json").string()));
  Json scenario = Json::parse(text, nullptr, false);
  if (!scenario.is_object()) scenario = Json::object();
  MutexLock lock(m_mutex);
  // A changed text starts the answer queues from their first entry; the same text written again
  // leaves the positions alone. With a queue of A and B and one request served, a new text brings
  // A next, the old text B.
  if (text != m_scenarioText) {
    m_scenarioText = text;
    m_positions.clear();
  }
  return scenario;
}

void StandIn::journalPosted(const Json& outcome) { appendJournal(postedLine(outcome)); }

// The user's name is part of the file name, so processes of different users write apart;
// readJournal builds the same name. An empty path means there is no data folder.
fs::path StandIn::journalFile() const {
  if (m_dataFolder.empty()) return fs::path();
  return m_dataFolder / ("journal-" + narrow(m_framework.getUserName()) + ".jsonl");
}

// Takes m_mutex, so a caller that holds it must let go first, as postResult does before it
// journals a withdrawal.
void StandIn::appendJournal(const Json& line) {
  const fs::path file = journalFile();
  if (file.empty()) return;
  MutexLock lock(m_mutex);
  appendLine(file, line);
}

// Records a request before it is answered, so a test sees what was sent even when the script then
// ends the process. For a stream the path is recorded, not the content. m_mutex must be free here,
// since both loadScenario and appendJournal take it.
void StandIn::journal(const Message& request) {
  if (m_dataFolder.empty()) return;
  Json line = Json::object();
  line["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  line["method"] = narrow(Message::methodToString(request.method()));
  line["resource"] = narrow(request.resource());
  line["request_id"] = narrow(request.requestId());
  line["from"] = {{"plugin", narrow(request.from().plugin())}, {"user", narrow(request.from().user())}};
  Json data = Json::object();
  for (const auto& key : request.getDataKeys()) {
    Json item = Json::object();
    switch (request.getDataType(key)) {
      case Message::DATA_STRING:
        item["type"] = "string";
        if (key == sorvo::data_key::proxy_encrypted_pass) {
          // The cipher text itself never goes anywhere: only whether it decrypts, and to what.
          const auto cipher = Cipher::create();
          const std::wstring plain =
              cipher ? cipher->decryptString(request.getStringData(key)) : std::wstring();
          // The scenario's password is what the decrypted one is compared with. Without a proxy in
          // the scenario the expected text is empty, and matches stays false because an empty
          // plain text is excluded.
          Json scenario = loadScenario();
          const std::string expected =
              scenario.contains("proxy") ? JsonUtl::getStringMember(scenario["proxy"], "password") : "";
          item["value"] = {{"decrypted", !plain.empty()},
                           {"matches", !plain.empty() && narrow(plain) == expected}};
        } else {
          item["value"] = narrow(request.getStringData(key));
        }
        break;
      case Message::DATA_INTEGER:
        item["type"] = "integer";
        item["value"] = request.getIntegerData(key);
        break;
      case Message::DATA_BOOL:
        item["type"] = "bool";
        item["value"] = request.getBooleanData(key);
        break;
      case Message::DATA_STREAM:
        item["type"] = "stream";
        item["value"] = narrow(request.getDataStream(key).getPath());
        break;
      default:
        item["type"] = "none";
        break;
    }
    data[narrow(key)] = item;
  }
  line["data"] = data;
  appendJournal(line);
}

// Hands out a queue in order and then repeats its last entry: with three entries the calls get
// entries 0, 1, 2, 2, 2. A value that is not an array is given each time. Null means no script; as
// callers test for an object, a null inside a queue uses up one turn and lets the default run.
StandIn::Json StandIn::nextScripted(const Json& scenario, const std::wstring& key) {
  const auto answers = scenario.find("answers");
  if (answers == scenario.end() || !answers->is_object()) return nullptr;
  const auto queue = answers->find(narrow(key));
  if (queue == answers->end()) return nullptr;
  if (!queue->is_array()) return *queue;
  if (queue->empty()) return nullptr;
  MutexLock lock(m_mutex);
  // Looking the key up creates its position at 0, which is why the lock is taken before and why a
  // cleared map starts over by itself.
  std::size_t& position = m_positions[key];
  const Json entry = (*queue)[std::min(position, queue->size() - 1)];
  if (position < queue->size()) ++position;
  return entry;
}

void StandIn::serve(const Message& request, ResponseSender& responder) {
  TB_LOG_INFO(L"request " << answerKey(request));
  journal(request);
  const bool upload =
      request.method() == Message::METHOD_POST && request.resource() == served(lidra::upload::kResource);
  // The package is copied and journalled before the script is looked at, so a test that scripts
  // the answer still finds what was received. A failed copy changes the answer only when nothing
  // is scripted.
  const bool received = upload && receiveLogPackage(request);
  const Json scenario = loadScenario();
  const Json entry = nextScripted(scenario, answerKey(request));
  if (entry.is_object()) {
    runScripted(scenario, entry, request, responder);
  } else if (upload && !received) {
    // What a module that cannot read the package answers: the upload failed.
    Message answer = request.createResponse();
    responder.sendAccept(answer);
    const std::wstring details = L"the log package cannot be read";
    sendError(answer, responder, kBadRequest, L"bad_request", L"400", &details);
  } else {
    runDefault(scenario, request, responder, true);
  }
}

// The keys act in a fixed order: accept, wait_ms, default, progress, die, error, complete. default
// hands over to runDefault and ignores the keys after it. Progress goes out before whichever of
// the last three ends the request, and an error keeps complete from being looked at.
void StandIn::runScripted(const Json& scenario, const Json& entry, const Message& request,
                          ResponseSender& responder) {
  Message answer = request.createResponse();
  // Only a literal false holds the Accept back; a missing key or another value lets it go out.
  const bool accept = !entry.contains("accept") || entry["accept"] != false;
  const auto waitAsAsked = [&] {
    if (const int wait = JsonUtl::getIntegerMember(entry, "wait_ms"); wait > 0) {
      MutexLock lock(m_mutex);
      // shutdown ends this wait early through m_stopping, and the remaining steps then run at
      // once.
      m_changed.wait_for(lock.native(), std::chrono::milliseconds(wait),
                         [this]() REQUIRES(m_mutex) { return m_stopping; });
    }
  };
  if (accept) responder.sendAccept(answer);
  waitAsAsked();
  if (entry.contains("default") && entry["default"] == true) {
    // The Accept was sent or held back above, so runDefault is told not to send one.
    runDefault(scenario, request, responder, false);
    return;
  }
  if (entry.contains("progress") && entry["progress"].is_array()) {
    for (const auto& step : entry["progress"]) {
      // The typed default makes value return 64 bits; a plain 0 would make it return int, too
      // small for counts above 2147483647.
      answer.setIntegerData(sorvo::data_key::downloaded_bytes, step.value("downloaded", std::int64_t{0}));
      answer.setIntegerData(sorvo::data_key::download_bytes, step.value("total", std::int64_t{0}));
      responder.sendProgress(answer, static_cast<std::uint8_t>(JsonUtl::getIntegerMember(step, "percent")));
    }
  }
  if (entry.contains("die") && entry["die"] == true) {
    TB_LOG_INFO(L"scripted end of the process");
    // _Exit runs no destructors and no exit handlers, so the requester gets no final answer, as
    // after a crash. The flush comes first to keep what stdio still buffers, such as log output.
    std::fflush(nullptr);
    std::_Exit(3);
  }
  if (entry.contains("error") && entry["error"].is_object()) {
    const Json& e = entry["error"];
    const auto code = static_cast<std::uint16_t>(JsonUtl::getIntegerMember(e, "code"));
    const std::wstring details = JsonUtl::getWStringMember(e, "details");
    sendError(answer, responder, code, JsonUtl::getWStringMember(e, "kind"),
              JsonUtl::getWStringMember(e, "code_text"), e.contains("details") ? &details : nullptr);
    return;
  }
  if (entry.contains("complete") && entry["complete"].is_object()) {
    const Json& c = entry["complete"];
    if (c.contains("streams") && c["streams"].is_object()) {
      for (const auto& [key, file] : c["streams"].items()) {
        std::string bytes;
        // A file that cannot be read, or not copied to a temporary one, is passed over, and the
        // answer completes without that stream.
        if (!readScenarioFile(JsonUtl::getString(file), bytes)) continue;
        const std::wstring path = streamFile(bytes);
        if (!path.empty()) answer.setDataStream(wide(key), DataStream(path));
      }
    }
    if (c.contains("values") && c["values"].is_object()) {
      for (const auto& [key, value] : c["values"].items()) {
        // The JSON kind picks the data type of the answer; a value of another kind, such as 1.5 or
        // null, is passed over.
        if (value.is_string()) answer.setStringData(wide(key), wide(value.get<std::string>()));
        if (value.is_boolean()) answer.setBooleanData(wide(key), value.get<bool>());
        if (value.is_number_integer()) answer.setIntegerData(wide(key), value.get<std::int64_t>());
      }
    }
  }
  responder.sendComplete(answer);
}

// Packs kind, code text and details into the error's text, one to a line: for an unknown id that
// is not_found, 404 and the id. Null details leave the third line out, while empty ones still add
// a bare newline.
void StandIn::sendError(Message& answer, ResponseSender& responder, std::uint16_t code,
                        const std::wstring& kind, const std::wstring& codeText, const std::wstring* details) {
  std::wstring text = kind + L"\n" + codeText + L"\n";
  if (details) text += *details + L"\n";
  responder.sendError(answer, MessageError(http_client::errorDomain(), code, text));
}

// Compares the credentials last stored by proxyAuth with those of the scenario as it now stands,
// so a scenario with a new password brings the demand back. url is set whenever there is a proxy
// object, even if the result is false; otherwise it is left as it was.
bool StandIn::proxyDemandsCredentials(const Json& scenario, std::wstring& url) {
  const auto proxy = scenario.find("proxy");
  if (proxy == scenario.end() || !proxy->is_object()) return false;
  url = JsonUtl::getWStringMember(*proxy, "url");
  MutexLock lock(m_mutex);
  return m_proxyUserId != JsonUtl::getWStringMember(*proxy, "user_id") ||
         m_proxyPassword != JsonUtl::getWStringMember(*proxy, "password");
}

// The proxy comes before the branches, so a 407 goes ahead of a 404 for an unknown id, and nothing
// has been registered or downloaded by then. accept is false when runScripted has already dealt
// with the Accept.
void StandIn::runDefault(const Json& scenario, const Message& request, ResponseSender& responder,
                         bool accept) {
  Message answer = request.createResponse();
  if (accept) responder.sendAccept(answer);
  std::wstring proxyUrl;
  if (repeatsAfter407(request) && proxyDemandsCredentials(scenario, proxyUrl)) {
    const std::wstring details = proxyUrl;
    sendError(answer, responder, kProxyAuthenticationRequired, L"proxy_authentication_required", L"407",
              &details);
    return;
  }
  const std::wstring resource = request.resource();
  const auto method = request.method();
  if (resource == served(sorvo::resource::soft_info) && method == Message::METHOD_GET)
    return softInfo(scenario, request, answer, responder);
  if (resource == served(sorvo::resource::soft_object))
    return softObject(scenario, request, answer, responder);
  if (resource == served(sorvo::resource::soft_object_request))
    return cancelDownload(request, answer, responder);
  if (resource == served(sorvo::resource::auto_update_check) && method == Message::METHOD_POST)
    return registerAutoUpdateCheck(scenario, request, answer, responder);
  // POST has returned above, so this is the withdrawal. It drops the registrations this requester
  // made for this software id; finding none is no error, and the Complete at the end goes out
  // either way.
  if (resource == served(sorvo::resource::auto_update_check)) {
    const std::wstring softId = request.getDataType(sorvo::data_key::soft_id) == Message::DATA_STRING
                                    ? request.getStringData(sorvo::data_key::soft_id)
                                    : std::wstring();
    {
      MutexLock lock(m_mutex);
      for (auto it = m_registrations.begin(); it != m_registrations.end();) {
        if (it->second.requester == request.from() && it->second.softId == softId) {
          it = m_registrations.erase(it);
        } else {
          ++it;
        }
      }
    }
    m_changed.notify_all();  // a pending result post ends now
  }
  if (resource == served(sorvo::resource::proxy_auth)) return proxyAuth(request, answer, responder);
  responder.sendComplete(answer);  // "/refresh", withdrawal, the driver-update-check requests
}

// Reads a whole file of at most 1 GiB into memory. bytes is changed only on success, so a caller
// must go by the result and not by its content.
bool StandIn::readScenarioFile(const std::string& name, std::string& bytes) {
  if (!isPlainFileName(name) || m_dataFolder.empty()) {
    TB_LOG_ERROR(L"refused file name in the scenario");
    return false;
  }
  std::vector<char> content;
  if (!files::readRegularFile(m_dataFolder / "files" / name, 1ull << 30, content)) return false;
  bytes.assign(content.begin(), content.end());
  return true;
}

// Only opens the file, so that softObject can copy it in chunks without holding it in memory. size
// is set only together with a valid descriptor.
files::Descriptor StandIn::openScenarioFile(const std::string& name, std::uint64_t& size) {
  if (!isPlainFileName(name) || m_dataFolder.empty()) {
    TB_LOG_ERROR(L"refused file name in the scenario");
    return files::Descriptor();
  }
  std::error_code ec;
  files::Descriptor fd = files::openRegularForReading(m_dataFolder / "files" / name, ec);
  // The size is taken from the open descriptor, so it belongs to the file that will be read even
  // if the name is given to another one meanwhile.
  const auto info = fd.valid() ? files::inspect(fd, ec) : std::nullopt;
  if (!info || info->size > (1ull << 30)) return files::Descriptor();
  size = info->size;
  return fd;
}

// Copies an uploaded package into received/ under the data folder and journals the outcome. why
// carries the verdict through the steps: each one that fails fills it, and an empty why at the end
// means the package was received.
bool StandIn::receiveLogPackage(const Message& request) {
  const std::string path = optString(request, L"log_transmission_file_path");
  std::string top = narrow(TempStorage(L"").getPath());
  while (!top.empty() && top.back() == '/') top.pop_back();
  Json received = Json::object();
  std::string why;
  std::fstream stream;
  // The slash belongs to the prefix, so with /d/_temp as top the path /d/_temp2/x does not match.
  // An empty top is refused before the comparison, since its prefix would be a bare slash that
  // fits any absolute path.
  const std::string prefix = top + "/";
  if (top.empty() || path.compare(0, prefix.size(), prefix) != 0) {
    why = "not below _temp/";
  } else if (files::openCheckedFileBelow(top, path.substr(prefix.size()), narrow(m_framework.getUserName()),
                                         stream, why)) {
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    stream.seekg(0, std::ios::beg);
    std::string bytes;
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxLogPackageBytes) {
      why = "larger than 64 MiB";
    } else {
      bytes.resize(static_cast<std::size_t>(size));
      if (!stream.read(bytes.data(), size)) why = "unreadable";
    }
    if (why.empty()) {
      std::error_code ec;
      const fs::path folder = m_dataFolder / "received";
      fs::create_directory(folder, ec);
      const std::string name = fs::path(path).filename().string();
      files::Descriptor fd = files::createFile(folder / name, 0600, false, ec);
      if (!fd.valid() || !files::writeAll(fd.get(), bytes.data(), bytes.size())) {
        why = "the copy could not be made";
      } else {
        received["file"] = name;
        received["bytes"] = bytes.size();
      }
    }
  }
  if (!why.empty()) {
    TB_LOG_ERROR(L"log package refused: " << wide(why));
    received["refused"] = why;
  }
  appendJournal(Json{{"method", "POST"}, {"resource", "/send_log_transmission/"}, {"received", received}});
  return why.empty();
}

// Puts the bytes into a new temporary file that only its owner may read, and returns its path for
// a DataStream. An empty path means failure; callers then leave the stream out and go on.
std::wstring StandIn::streamFile(const std::string& bytes) {
  const std::wstring path = TempStorage::createTemporaryPath(m_role);
  if (path.empty()) return path;
  std::error_code ec;
  files::Descriptor fd = files::createFile(narrow(path), 0600, false, ec);
  if (!fd.valid() || !files::writeAll(fd.get(), bytes.data(), bytes.size())) return std::wstring();
  return path;
}

// Only an id the catalogue lacks is an error. info and ext_list are optional: a record without
// them, or with a file that cannot be read, completes without that stream.
void StandIn::softInfo(const Json& scenario, const Message& request, Message& answer,
                       ResponseSender& responder) {
  const std::string softId = optString(request, sorvo::data_key::soft_id);
  const Json software = scenario.value("software", Json::object());
  if (!software.is_object() || !software.contains(softId)) {
    const std::wstring id = wide(softId);
    sendError(answer, responder, kNotFound, L"not_found", L"404", &id);
    return;
  }
  // software is const, and operator[] on a const object must not be given a key it lacks; the
  // contains test above makes this lookup valid.
  const Json& record = software[softId];
  if (record.contains("info")) {
    const std::wstring path = streamFile(record["info"].dump());
    if (!path.empty()) answer.setDataStream(sorvo::data_key::info, DataStream(path));
  }
  std::string ext;
  if (record.contains("ext_list") && readScenarioFile(JsonUtl::getStringMember(record, "ext_list"), ext)) {
    const std::wstring path = streamFile(ext);
    if (!path.empty()) answer.setDataStream(sorvo::data_key::ext_list, DataStream(path));
  }
  responder.sendComplete(answer);
}

// Checks and opens everything in the handler and copies on a thread. The output path is checked
// first, then the software id, then the object, so a bad path gives 400 even for an unknown id.
void StandIn::softObject(const Json& scenario, const Message& request, Message& answer,
                         ResponseSender& responder) {
  const std::string softId = optString(request, sorvo::data_key::soft_id);
  const fs::path output = optString(request, sorvo::data_key::output_file_path);
  bool pathOk = output.is_absolute() && TempStorage::isTemporaryFile(output);
  // Compared part by part, so a name such as a..b stays allowed while a step upwards is refused.
  for (const auto& part : output)
    if (part == "..") pathOk = false;
  std::error_code ec;
  files::Descriptor folder;
  std::string name = output.filename().string();
  if (pathOk) {
    // The folder part resolved, then the file opened from it without following anything.
    folder = files::openFolder(fs::weakly_canonical(output.parent_path(), ec), ec);
    pathOk = folder.valid() && files::isPlainName(name);
  }
  if (pathOk) {
    // What already stands under this name has to be a regular file of this user, and is removed so
    // that createFileAt below makes a new one. A name not in use passes.
    const auto existing = files::inspectAt(folder, name, ec);
    if (existing) {
      pathOk = existing->isRegularFile && existing->owner == files::effectiveUid() &&
               !files::removeOwnedFileAt(folder, name, {files::effectiveUid()});
    }
  }
  if (!pathOk) {
    TB_LOG_ERROR(L"refused output_file_path");
    sendError(answer, responder, kBadRequest, L"bad_request", L"400", nullptr);
    return;
  }
  const Json software = scenario.value("software", Json::object());
  if (!software.is_object() || !software.contains(softId)) {
    const std::wstring id = wide(softId);
    sendError(answer, responder, kNotFound, L"not_found", L"404", &id);
    return;
  }
  // The object is read chunk by chunk as it is written, as the real module writes what arrives.
  std::uint64_t size = 0;
  const Json& record = software[softId];
  files::Descriptor object = record.contains("object")
                                 ? openScenarioFile(JsonUtl::getStringMember(record, "object"), size)
                                 : files::Descriptor();
  if (!object.valid()) {
    responder.sendComplete(answer);  // no object: nothing written
    return;
  }
  files::Descriptor out = files::createFileAt(folder, name, 0600, false, ec);
  if (!out.valid()) {
    sendError(answer, responder, kBadRequest, L"bad_request", L"400", nullptr);
    return;
  }
  const Json download = scenario.value("download", Json::object());
  std::size_t chunk =
      static_cast<std::size_t>(std::max(1, JsonUtl::getIntegerMember(download, "chunk_bytes")));
  // Zero or a negative number means chunks of 1 MiB; the max above only keeps a negative number
  // out of the cast.
  if (JsonUtl::getIntegerMember(download, "chunk_bytes") <= 0) chunk = 1 << 20;
  const int delay = std::max(0, JsonUtl::getIntegerMember(download, "chunk_delay_ms"));
  const std::wstring id = optString(request, sorvo::data_key::key_dl_uuid).empty()
                              ? std::wstring()
                              : request.getStringData(sorvo::data_key::key_dl_uuid);
  // The state goes into m_downloads before the thread exists, so a cancel that comes at once finds
  // it. A download without an id gets no entry and cannot be cancelled by request.
  auto state = std::make_shared<Download>();
  {
    MutexLock lock(m_mutex);
    if (m_stopping) return;
    if (!id.empty()) m_downloads[id] = state;
  }
  // The download runs on a thread of its own, so that a cancel is served meanwhile.
  auto shared = std::make_shared<files::Descriptor>(std::move(out));
  auto source = std::make_shared<files::Descriptor>(std::move(object));
  // The folder stays open for the length of the download, because a partial file is removed
  // through this descriptor and not by a path looked up again.
  auto folderShared = std::make_shared<files::Descriptor>(std::move(folder));
  // The caller's answer is gone once the handler returns, so the thread works on a copy. The
  // shared pointer also lets the lambda change the message, as its own captures are const.
  auto answerCopy = std::make_shared<Message>(answer);
  auto responderCopy = std::make_shared<ResponseSender>(responder);
  MutexLock lock(m_mutex);
  m_threads.emplace_back([=] {
    const auto total = static_cast<std::int64_t>(size);
    std::int64_t written = 0;
    // No larger than the object, so a small file does not cost a full chunk. For an empty object
    // the loop is skipped: one progress of 100 percent, then the Complete.
    std::vector<char> buffer(std::min<std::size_t>(chunk, static_cast<std::size_t>(size)));
    auto progress = [&] {
      answerCopy->setIntegerData(sorvo::data_key::downloaded_bytes, written);
      answerCopy->setIntegerData(sorvo::data_key::download_bytes, total);
      // 65536 of 200000 bytes give 6553600 / 200000, rounded down to 32 percent. A total of 0 is
      // taken out first, as it would divide by zero.
      responderCopy->sendProgress(*answerCopy,
                                  static_cast<std::uint8_t>(total == 0 ? 100 : written * 100 / total));
    };
    progress();
    bool cancelled = false;
    // The pauses keep a rate, as a network does: each chunk is due at its own time from the start,
    // so that oversleeping one pause does not lengthen the download.
    const auto began = std::chrono::steady_clock::now();
    std::int64_t chunks = 0;
    while (written < total) {
      // The last chunk is cut to what is left: 200000 bytes in chunks of 65536 make three full
      // ones and one of 3392.
      const std::size_t want = std::min<std::size_t>(chunk, static_cast<std::size_t>(total - written));
      const std::int64_t read = files::readSome(*source, buffer.data(), want);
      if (read <= 0) break;
      const auto n = static_cast<std::size_t>(read);
      if (!files::writeAll(shared->get(), buffer.data(), n)) break;
      written += static_cast<std::int64_t>(n);
      ++chunks;
      progress();
      // Taken for each chunk even without a delay, because cancelled may only be read under
      // m_mutex. It is let go at the end of the round, so reading and writing do not hold up other
      // requests.
      MutexLock wait(m_mutex);
      // With a delay of 100 ms the pause after chunk 3 ends 300 ms after began, and there is none
      // if that moment has passed. The last chunk is followed by no pause.
      if (written < total && delay > 0)
        m_changed.wait_until(wait.native(), began + chunks * std::chrono::milliseconds(delay),
                             [&] { return state->cancelled; });
      if (state->cancelled) {
        cancelled = true;
        break;
      }
    }
    // The output is closed before the final answer, so the requester hears of the end only when
    // the thread is done writing.
    shared->reset();
    // A failed read or write also leaves the loop, with written below total. Either way the
    // partial file is removed before the error is sent.
    if (cancelled || written < total) {
      files::removeOwnedFileAt(*folderShared, name, {files::effectiveUid()});
      sendError(*answerCopy, *responderCopy, cancelled ? kCancelled : kInternal, L"download_cancelled",
                cancelled ? L"1006" : L"1000", nullptr);
    } else {
      responderCopy->sendComplete(*answerCopy);
    }
    // Set only after the final answer, because cancelDownload waits for finished and must complete
    // after the download's error. The lock is not held while answers are sent above.
    MutexLock done(m_mutex);
    state->finished = true;
    if (!id.empty()) m_downloads.erase(id);
    m_changed.notify_all();
  });
}

// Completes only when the download it stops has sent its own last answer. An empty or unknown id,
// or one whose download is already over, gets a 404.
void StandIn::cancelDownload(const Message& request, Message& answer, ResponseSender& responder) {
  const std::wstring id = request.getDataType(sorvo::data_key::key_dl_uuid) == Message::DATA_STRING
                              ? request.getStringData(sorvo::data_key::key_dl_uuid)
                              : std::wstring();
  MutexLock lock(m_mutex);
  const auto it = m_downloads.find(id);
  if (id.empty() || it == m_downloads.end()) {
    lock.unlock();
    sendError(answer, responder, kNotFound, L"not_found", L"404", &id);
    return;
  }
  // A copy of the pointer, because the thread erases the map entry during the wait and the
  // iterator is then no longer valid.
  const auto state = it->second;
  state->cancelled = true;
  m_changed.notify_all();
  // The download ends with its error first; then the cancel completes.
  m_changed.wait_for(lock.native(), std::chrono::seconds(30), [&] { return state->finished; });
  lock.unlock();
  responder.sendComplete(answer);
}

// Stores the registration, answers with the software's info, and posts a result later only if the
// scenario asks for one. Without auto_update_check_result the registration just stays until it is
// withdrawn or shutdown clears it.
void StandIn::registerAutoUpdateCheck(const Json& scenario, const Message& request, Message& answer,
                                      ResponseSender& responder) {
  const std::string softId = optString(request, sorvo::data_key::soft_id);
  const Json software = scenario.value("software", Json::object());
  if (!software.is_object() || !software.contains(softId)) {
    const std::wstring id = wide(softId);
    sendError(answer, responder, kNotFound, L"not_found", L"404", &id);
    return;
  }
  std::uint64_t registration = 0;
  {
    MutexLock lock(m_mutex);
    // The number ties the later post to this one registration: postResult looks it up again, so
    // registering anew after a withdrawal does not revive the old post.
    registration = m_nextRegistration++;
    m_registrations[registration] = Registration{request.from(), wide(softId)};
  }
  const Json& record = software[softId];
  if (record.contains("info")) {
    const std::wstring path = streamFile(record["info"].dump());
    if (!path.empty()) answer.setDataStream(sorvo::data_key::info, DataStream(path));
  }
  responder.sendComplete(answer);
  if (scenario.contains("auto_update_check_result") && scenario["auto_update_check_result"].is_object()) {
    const plugin::MessageActor requester = request.from();
    MutexLock lock(m_mutex);
    if (!m_stopping)
      m_threads.emplace_back(
          [=] { postResult(scenario, scenario["auto_update_check_result"], requester, registration); });
  }
}

// Must be called once the framework runs, since the thread it starts sends a request. The
// scenario's entry serves twice: it names the requester, and it is the result that postResult
// reads after_ms and info_list from.
void StandIn::startKeptRegistration() {
  if (m_role != sorvo::kModuleName) return;
  const Json scenario = loadScenario();
  const auto kept = scenario.find("kept_registration");
  if (kept == scenario.end() || !kept->is_object()) return;
  const std::wstring plugin = wide(JsonUtl::getStringMember(*kept, "plugin"));
  if (plugin.empty()) {
    TB_LOG_ERROR(L"kept_registration names no plug-in");
    return;
  }
  std::wstring user = wide(JsonUtl::getStringMember(*kept, "user"));
  if (user.empty()) user = m_framework.getUserName();
  const plugin::MessageActor requester(plugin, user);
  MutexLock lock(m_mutex);
  if (m_stopping) return;
  const std::uint64_t registration = m_nextRegistration++;
  m_registrations[registration] =
      Registration{requester, wide(JsonUtl::getStringMember(*kept, "software_id"))};
  TB_LOG_INFO(L"kept registration of " << plugin << L" for " << logging::toMaskedString(user));
  const Json result = *kept;
  m_threads.emplace_back([=] { postResult(scenario, result, requester, registration); });
}

// Runs on a thread of its own: waits, checks that the registration still stands, then sends the
// result and journals how that went. The registration is not removed by the post.
void StandIn::postResult(const Json& scenario, const Json& result, const plugin::MessageActor& to,
                         std::uint64_t registration) {
  const int after = std::max(0, JsonUtl::getIntegerMember(result, "after_ms"));
  {
    MutexLock lock(m_mutex);
    const auto withdrawn = [&]() REQUIRES(m_mutex) {
      return m_stopping || m_registrations.count(registration) == 0;
    };
    m_changed.wait_for(lock.native(), std::chrono::milliseconds(after), withdrawn);
    // Tested before withdrawn(), which is also true during shutdown; otherwise the end of the
    // process would be journalled as a withdrawal.
    if (m_stopping) return;
    if (withdrawn()) {
      lock.unlock();
      journalPosted(Json{{"answer", "withdrawn"}});
      return;
    }
  }
  try {
    Message message = m_framework.createRequestMessage(to.plugin(), to.user(), Message::METHOD_POST,
                                                       sorvo::resource::auto_update_check_result);
    std::string bytes;
    bool withStream = true;
    // Three cases: no info_list sends the info of the whole catalogue as an array, null sends no
    // stream, and a file name sends that file. A file that cannot be read is treated like null.
    if (!result.contains("info_list")) {
      Json list = Json::array();
      const auto software = scenario.find("software");
      if (software != scenario.end() && software->is_object()) {
        for (auto it = software->begin(); it != software->end(); ++it)
          if (it->is_object() && it->contains("info")) list.push_back((*it)["info"]);
      }
      bytes = list.dump();
    } else if (result["info_list"].is_null()) {
      withStream = false;
    } else if (!readScenarioFile(JsonUtl::getStringMember(result, "info_list"), bytes)) {
      withStream = false;
    }
    if (withStream) {
      const std::wstring path = streamFile(bytes);
      if (!path.empty()) message.setDataStream(sorvo::data_key::info_list, DataStream(path));
    }
    // The requester's answers go into the journal, so a test sees how its handler answered. The
    // callbacks may outlive this object: they hold only what they use.
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    // The path is worked out now, so the callbacks can append to the journal without this object
    // and therefore without m_mutex.
    const fs::path file = journalFile();
    auto sender = m_framework.createRequestSender(message);
    sender.onAccepted([accepted](const Message&) { accepted->store(true); });
    sender.onCompleted([file, accepted](const Message&) {
      const Json line = postedLine(Json{{"answer", "complete"}, {"accepted", accepted->load()}});
      if (!file.empty()) appendLine(file, line);
    });
    sender.onError([file, accepted](const Message&, const MessageError& e) {
      const Json line = postedLine(Json{{"answer", "error"},
                                        {"accepted", accepted->load()},
                                        {"code", e.getCode()},
                                        {"domain", narrow(e.getDomain())}});
      if (!file.empty()) appendLine(file, line);
    });
    if (!sender.send()) {
      TB_LOG_ERROR(L"the result could not be sent");
      journalPosted(Json{{"answer", "not_sent"}});
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the result could not be posted: " << logging::widen(e.what()));
    journalPosted(Json{{"answer", "not_sent"}});
  }
}

// Stores whatever decrypts, without comparing it: wrong credentials complete here, and the next
// request that goes through the proxy gets the 407 again. An empty password counts as one that
// does not decrypt.
void StandIn::proxyAuth(const Message& request, Message& answer, ResponseSender& responder) {
  const auto cipher = Cipher::create();
  const std::wstring encrypted =
      request.getDataType(sorvo::data_key::proxy_encrypted_pass) == Message::DATA_STRING
          ? request.getStringData(sorvo::data_key::proxy_encrypted_pass)
          : std::wstring();
  const std::wstring plain = cipher && !encrypted.empty() ? cipher->decryptString(encrypted) : std::wstring();
  if (plain.empty()) {
    TB_LOG_ERROR(L"proxy_auth: the password does not decrypt");
    sendError(answer, responder, kBadRequest, L"bad_request", L"400", nullptr);
    return;
  }
  {
    // User id and password change together under the lock, so proxyDemandsCredentials cannot see
    // the new one beside the old.
    MutexLock lock(m_mutex);
    m_proxyUserId = request.getDataType(sorvo::data_key::proxy_userid) == Message::DATA_STRING
                        ? request.getStringData(sorvo::data_key::proxy_userid)
                        : std::wstring();
    m_proxyPassword = plain;
  }
  responder.sendComplete(answer);
}

}  // namespace tessaband::standin
