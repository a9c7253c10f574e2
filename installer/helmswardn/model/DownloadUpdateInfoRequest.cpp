/*
 * Runs the update check as two queued tasks that share one AsyncRequestInfo: the first refreshes
 * the download module, the second asks it for the software record. Error details link the steps,
 * because the second task reads from them whether the server has demanded a newer program. Each
 * task leaves its answer in its own result holder, and at the end the pair is copied from the last
 * task's holder into the shared record. Outside callers get a request only through the static
 * factory, which returns one only after both tasks are queued.
 */
#include "installer/helmswardn/model/DownloadUpdateInfoRequest.h"

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

namespace {

// The demand for a newer program counts as an answer, not as a failure, because the server did
// reply. Module numbers 200, 304, 3000 and 2000 therefore give true, while 503 becomes
// service_unavailable and gives false.
bool carriesUsableAnswer(const error::ErrorDetails& details) {
  const error::Message message = details.message();
  return message == error::message::no_error() || message == error::message::server_is_need_update_version();
}

}  // namespace

// ---- RefreshSorvoTask ----------------------------------------------------------------------------

RefreshSorvoTask::RefreshSorvoTask(std::shared_ptr<AsyncRequestInfo> info,
                                   std::shared_ptr<SorvoInitializer> initializer,
                                   std::shared_ptr<ProxySetting> proxySetting, std::uint32_t endPercent,
                                   result::Code failureCode)
    : Task(std::move(info), false, endPercent),
      m_initializer(std::move(initializer)),
      m_proxySetting(std::move(proxySetting)),
      m_failureCode(std::move(failureCode)) {}

result::Code RefreshSorvoTask::execute(Task*, const error::ErrorDetails&, error::ErrorDetails& out) {
  if (!m_initializer->isInitializationNeeded()) {
    // Refreshed earlier in this process: no request, no progress.
    out = error::ErrorDetails::noError();
    // The holder keeps the false it got in the constructor, so it tells a skipped refresh from one
    // done now, although both return success.
    return result::code::succes();
  }
  const result::Code code = m_initializer->initialize(m_proxySetting, m_failureCode, out);
  // Code and details are judged separately. If the code is success but the message is, for
  // example, service_unavailable, the holder stays false and the progress does not move, yet the
  // code is still returned unchanged with its details.
  if (code.isSuccess() && carriesUsableAnswer(out)) {
    AsyncResultUtl::set(m_result, true);
    m_info->updateProgress(m_endPercent, L"", L"", L"");
  }
  return code;
}

// ---- DownloadSoftwareInfoTask --------------------------------------------------------------------

DownloadSoftwareInfoTask::DownloadSoftwareInfoTask(std::shared_ptr<AsyncRequestInfo> info,
                                                   plugin::PluginFrameworkForN* framework,
                                                   std::wstring softwareId,
                                                   std::shared_ptr<ProxySetting> proxySetting,
                                                   std::uint32_t endPercent)
    : Task(std::move(info), SoftInfoResult(), endPercent),
      m_framework(framework),
      m_softwareId(std::move(softwareId)),
      m_proxySetting(std::move(proxySetting)) {}

result::Code DownloadSoftwareInfoTask::execute(Task*, const error::ErrorDetails& current,
                                               error::ErrorDetails& out) {
  // Failure is the starting value, so inside the try block only the path that stores a usable pair
  // can turn it into success.
  result::Code code = result::code::check_update_fail();
  if (current.message() == error::message::server_is_need_update_version()) {
    // The refresh said the server needs a newer program: the module is not asked.
    AsyncResultUtl::set(m_result, SoftInfoResult());
    m_info->updateProgress(m_endPercent, L"", L"", L"");
    // The details must be passed on, because the success code alone would not tell this case from
    // a real answer of the module.
    out = current;
    return result::code::succes();
  }
  try {
    // Both variables are turned into error details after the call, so the number needs a defined
    // value even if the request does not set it.
    std::uint16_t number = sorvo::kStatusNoResult;
    sorvo::HTTPErrorDetails details;
    const SoftInfoResult pair = sorvo::SoftInfoRequest::request(*m_framework, m_softwareId, number, details,
                                                                m_proxySetting->createCredentialsProvider());
    out = error::ErrorDetails::fromSorvoError(number, details);
    // The order matters: a pair is stored only for a usable answer, and storing it must work too.
    // Number 404 gives unspecified_error, so its pair is dropped and the code stays
    // check_update_fail.
    if (carriesUsableAnswer(out) && AsyncResultUtl::set(m_result, pair)) {
      m_info->updateProgress(m_endPercent, L"", L"", L"");
      code = result::code::succes();
    }
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
    // The exception may come after out was filled, so the details are replaced to match the
    // failure code.
    out = error::ErrorDetails::unspecifiedError();
    code = result::code::check_update_fail();
  }
  if (!code.isSuccess()) TB_LOG_ERROR(out.output_log());
  return code;
}

// ---- DownloadUpdateInfoRequest -------------------------------------------------------------------

DownloadUpdateInfoRequest::DownloadUpdateInfoRequest(std::function<void()> callback)
    : Request(std::move(callback), SoftInfoResult(), result::code::check_update_fail()) {}

std::unique_ptr<DownloadUpdateInfoRequest> DownloadUpdateInfoRequest::create(
    plugin::PluginFrameworkForN* framework, const std::wstring& softwareId,
    std::shared_ptr<TempStorage> tempStorage, std::shared_ptr<SorvoInitializer> initializer,
    std::shared_ptr<ProxySetting> proxySetting, std::function<void()> callback) {
  try {
    if (!framework || softwareId.empty() || !tempStorage || !initializer || !proxySetting || !callback)
      return nullptr;
    // The constructor is protected, so std::make_unique cannot reach it; the new object goes
    // straight into its owner instead.
    std::unique_ptr<DownloadUpdateInfoRequest> request(new DownloadUpdateInfoRequest(std::move(callback)));
    if (!request->initialize(framework, softwareId, initializer, proxySetting)) return nullptr;
    return request;
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
    return nullptr;
  }
}

bool DownloadUpdateInfoRequest::initialize(plugin::PluginFrameworkForN* framework,
                                           const std::wstring& softwareId,
                                           const std::shared_ptr<SorvoInitializer>& initializer,
                                           const std::shared_ptr<ProxySetting>& proxySetting) {
  auto refresh = std::make_shared<RefreshSorvoTask>(m_info, initializer, proxySetting, 20,
                                                    result::code::check_update_fail());
  auto information =
      std::make_shared<DownloadSoftwareInfoTask>(m_info, framework, softwareId, proxySetting, 100);
  if (!refresh || !information) return false;
  // The refresh has to be queued first, because the information step decides from its details
  // whether to ask the module.
  m_tasks.push(refresh);
  m_tasks.push(information);
  return true;
}

void DownloadUpdateInfoRequest::complete(Task* lastTask, const std::wstring& token) {
  SoftInfoResult pair;
  // Without a last task, or when its holder yields no pair, the shared record is not completed
  // here.
  if (lastTask && AsyncResultUtl::getSoftInfoPair(lastTask->getResultHolder(), pair))
    m_info->updateAsCompleted(pair, token);
}

}  // namespace tessaband::helmswardn
