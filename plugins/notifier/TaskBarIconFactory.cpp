#include "plugins/notifier/TaskBarIconFactory.h"

#include <exception>
#include <limits>

#include "common/Logging.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/client/DelayProcessExecutionRequest.h"
#include "plugins/notifier/NotificationControllers.h"
#include "plugins/notifier/shared/notifier_defs.h"

namespace tessaband::pandrelo {

using plugin::Message;

namespace {

bool has(const Message& request, const wchar_t* key) {
  return request.getDataType(key) != Message::DATA_NONE;
}

// The awaited process's id as the delayed-execution plug-in takes it; 0 (no launch) out of range.
std::uint32_t processIdOf(const Message& request) {
  const std::int64_t value = request.getIntegerData(key::processid);
  if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

template <class Controller>
taskbarui::TaskBarIcon* createLaunchIcon(const Message& request, plugin::PluginFramework* framework,
                                         const std::shared_ptr<LangDB>& wording,
                                         const std::wstring& iconName) {
  std::shared_ptr<DelayProcessExecutionRequest> launch =
      DelayProcessExecutionRequest::create(framework, request.getStringData(key::executable_file_path),
                                           request.getStringData(key::arguments), processIdOf(request));
  if (!launch) {
    TB_LOG_ERROR(L"no icon " << iconName << L": its launch could not be registered");
    return nullptr;
  }
  auto controller = std::make_shared<Controller>(std::move(launch));
  auto info =
      std::make_shared<taskbarui::TaskBarIconInfo>(kTaskTrayIconName, kBalloonTimeout, kBalloonNoIcon);
  return taskbarui::TaskBarIcon::create(iconName, std::move(controller), std::move(info), wording, false);
}

}  // namespace

taskbarui::TaskBarIcon* TaskBarIconFactory::create(const std::shared_ptr<LangDB>& wording) {
  taskbarui::TaskBarIcon* icon = nullptr;
  bool needProxy = false;
  try {
    const std::wstring resource = m_request.resource();
    needProxy = resource == resource::proxy;
    if (m_framework == nullptr || !wording) {
      icon = nullptr;
    } else if (resource == resource::update) {
      icon = createUpdateNotificationIcon(wording);
    } else if (resource == resource::updatabledriver) {
      icon = createUpdatableDriverNotificationIcon(wording);
    } else if (needProxy) {
      icon = createNeedProxyNotificationIcon(wording);
    } else {
      TB_LOG_ERROR(L"unknown resource");
    }
  } catch (const std::exception& e) {
    // A key of the wrong kind or a missing key: no icon. A half-made icon has been destroyed by its
    // owner on the way out.
    TB_LOG_ERROR(L"no icon: " << logging::widen(e.what()));
    icon = nullptr;
  } catch (...) {
    TB_LOG_ERROR(L"no icon: unknown exception");
    icon = nullptr;
  }
  // A proxy request waits for its icon's click or drop: without an icon (and so without a
  // controller to report it) the drop is reported here, once.
  if (needProxy && icon == nullptr && !*m_reported) {
    *m_reported = true;
    if (m_onDrop) m_onDrop();
  }
  return icon;
}

// The launch is registered only for an icon that will be shown: an unknown type registers nothing.
taskbarui::TaskBarIcon* TaskBarIconFactory::createUpdateNotificationIcon(
    const std::shared_ptr<LangDB>& wording) {
  if (!has(m_request, key::notification_type) || !has(m_request, key::notification_event)) return nullptr;
  if (m_request.getIntegerData(key::notification_event) != event_kind::execute_process ||
      !has(m_request, key::executable_file_path) || !has(m_request, key::arguments) ||
      !has(m_request, key::processid)) {
    TB_LOG_ERROR(L"unknown event_type");
    return nullptr;
  }
  const std::wstring iconName = toIconName(m_request.getIntegerData(key::notification_type));
  if (iconName.empty()) return nullptr;
  return createLaunchIcon<UpdateNotificationController>(m_request, m_framework, wording, iconName);
}

// The driver form checks path and process id alone: a request without "key_arguments" ends in the
// missing key's exception (no icon, no line).
taskbarui::TaskBarIcon* TaskBarIconFactory::createUpdatableDriverNotificationIcon(
    const std::shared_ptr<LangDB>& wording) {
  if (!has(m_request, key::notification_type) || !has(m_request, key::notification_event)) return nullptr;
  if (m_request.getIntegerData(key::notification_event) != event_kind::execute_process ||
      !has(m_request, key::executable_file_path) || !has(m_request, key::processid)) {
    TB_LOG_ERROR(L"unknown event_type");
    return nullptr;
  }
  m_request.getStringData(key::arguments);  // throws when missing
  const std::wstring iconName = toIconName(m_request.getIntegerData(key::notification_type));
  if (iconName.empty()) return nullptr;
  return createLaunchIcon<UpdatableDriverNotificationController>(m_request, m_framework, wording, iconName);
}

taskbarui::TaskBarIcon* TaskBarIconFactory::createNeedProxyNotificationIcon(
    const std::shared_ptr<LangDB>& wording) {
  const std::wstring iconName = toNeedProxyIconName(m_request.getStringData(key::proxy_request_function));
  // Click and drop share one record with create(): exactly one of them reaches the request.
  auto reported = m_reported;
  auto onClick = [reported, click = m_onClick] {
    if (*reported) return;
    *reported = true;
    if (click) click();
  };
  auto onDrop = [reported, drop = m_onDrop] {
    if (*reported) return;
    *reported = true;
    if (drop) drop();
  };
  auto controller = std::make_shared<NeedProxyNotificationController>(onClick, onDrop);
  auto info =
      std::make_shared<taskbarui::TaskBarIconInfo>(kTaskTrayIconName, kBalloonTimeout, kBalloonNoIcon);
  return taskbarui::TaskBarIcon::create(iconName, std::move(controller), std::move(info), wording, false);
}

std::wstring TaskBarIconFactory::toIconName(std::int64_t notificationType) {
  switch (notificationType) {
    case notification_type::exist_update:
      return L"exist_update_icon";
    case notification_type::done_update:
      return L"done_update_icon";
    case notification_type::updatable_driver:
      return L"exist_updatable_driver_icon";
    default:
      TB_LOG_ERROR(L"unknown notification_type");
      return std::wstring();
  }
}

std::wstring TaskBarIconFactory::toNeedProxyIconName(const std::wstring& requestFunction) {
  if (requestFunction == proxy_request_function_auto_update) return L"need_proxy_auth_auto_update";
  if (requestFunction == proxy_request_function_updatable_driver) return L"need_proxy_auth_updatable_driver";
  return L"need_proxy_auth_log_transmission";
}

}  // namespace tessaband::pandrelo
