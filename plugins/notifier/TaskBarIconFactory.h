#pragma once
// Makes the icon that a notification request asks for: an update or updatable-driver icon whose
// click starts a program through the delayed-execution plug-in, or the need-proxy icon of a proxy
// request. Made on a request thread from a copy of the request, used on the GUI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "messaging/Message.h"
#include "plugins/notifier/TaskBarIcon.h"

class LangDB;

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::pandrelo {

// The icon resource of every notifier icon and the balloon's settings.
inline constexpr const wchar_t kTaskTrayIconName[] = L"IDR_TASKTRAY_ICON";
inline constexpr std::uint32_t kBalloonTimeout = 9000;
inline constexpr std::int32_t kBalloonNoIcon = 3;

class TaskBarIconFactory {
 public:
  using Callback = std::function<void()>;

  TaskBarIconFactory(plugin::Message request, plugin::PluginFramework* framework)
      : m_request(std::move(request)), m_framework(framework) {}
  virtual ~TaskBarIconFactory() = default;

  // The icon of the request's resource; null without framework or wording, for another resource
  // ("unknown resource"), for missing or unknown values, and when a key has the wrong kind.
  taskbarui::TaskBarIcon* create(const std::shared_ptr<LangDB>& wording);

  // The need-proxy icon's reports (set by the waiting proxy request before the icon is made).
  void setClickCallback(Callback callback) { m_onClick = std::move(callback); }
  void setDropCallback(Callback callback) { m_onDrop = std::move(callback); }

  // 0 "exist_update_icon", 1 "done_update_icon", 2 "exist_updatable_driver_icon"; empty otherwise
  // ("unknown notification_type").
  static std::wstring toIconName(std::int64_t notificationType);
  // The need-proxy icon of a "key_proxy_request_function" value.
  static std::wstring toNeedProxyIconName(const std::wstring& requestFunction);

  const plugin::Message& getRequest() const { return m_request; }

 protected:
  taskbarui::TaskBarIcon* createUpdateNotificationIcon(const std::shared_ptr<LangDB>& wording);
  taskbarui::TaskBarIcon* createUpdatableDriverNotificationIcon(const std::shared_ptr<LangDB>& wording);
  taskbarui::TaskBarIcon* createNeedProxyNotificationIcon(const std::shared_ptr<LangDB>& wording);

 private:
  plugin::Message m_request;
  plugin::PluginFramework* m_framework;  // not owned
  Callback m_onClick;
  Callback m_onDrop;
  std::shared_ptr<bool> m_reported = std::make_shared<bool>(false);  // GUI thread only
};

}  // namespace tessaband::pandrelo
