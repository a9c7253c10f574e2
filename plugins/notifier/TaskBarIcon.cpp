#include "plugins/notifier/TaskBarIcon.h"

#include <wx/bmpbndl.h>
#include <wx/icon.h>

#include <atomic>

#include "common/Logging.h"
#include "flowui/ResourceImages.h"
#include "wording/LangDB.h"

namespace tessaband::taskbarui {

namespace {
std::atomic<bool> g_iconShown{false};
}

bool isIconShown() { return g_iconShown.load(); }
void setIconShown(bool shown) { g_iconShown.store(shown); }

void TaskBarEventHandler::onBalloonTimeout(TaskBarIcon* /*icon*/) {}
void TaskBarEventHandler::onBalloonClick(TaskBarIcon* /*icon*/) {}
void TaskBarEventHandler::onLeftButtonDown(TaskBarIcon* /*icon*/) {}

TaskBarIcon* TaskBarIcon::create(const std::wstring& name, std::shared_ptr<TaskBarEventHandler> handler,
                                 std::shared_ptr<TaskBarIconInfo> info, std::shared_ptr<LangDB> wording,
                                 bool showTooltip) {
  if (name.empty() || !handler || !info || !wording) return nullptr;
  try {
    return new TaskBarIcon(name, std::move(handler), std::move(info), std::move(wording), showTooltip);
  } catch (...) {
    return nullptr;
  }
}

// The balloon's reports reach the icon as events queued to it, so that they run after the
// notification library's callback has returned, and never once the icon is gone.
TaskBarIcon::TaskBarIcon(std::wstring name, std::shared_ptr<TaskBarEventHandler> handler,
                         std::shared_ptr<TaskBarIconInfo> info, std::shared_ptr<LangDB> wording,
                         bool showTooltip)
    : m_name(std::move(name)),
      m_handler(std::move(handler)),
      m_info(std::move(info)),
      m_wording(std::move(wording)),
      m_showTooltip(showTooltip),
      m_balloon([this] { QueueEvent(new wxTaskBarIconEvent(wxEVT_TASKBAR_BALLOON_CLICK, this)); },
                [this] { QueueEvent(new wxTaskBarIconEvent(wxEVT_TASKBAR_BALLOON_TIMEOUT, this)); }) {
  Bind(wxEVT_TASKBAR_BALLOON_TIMEOUT, &TaskBarIcon::onBalloonTimeoutEvent, this);
  Bind(wxEVT_TASKBAR_BALLOON_CLICK, &TaskBarIcon::onBalloonClickEvent, this);
  Bind(wxEVT_TASKBAR_LEFT_DOWN, &TaskBarIcon::onLeftButtonDownEvent, this);
}

TaskBarIcon::~TaskBarIcon() {
  try {
    removeFromTaskBar();
  } catch (...) {
  }
  if (isIconShown()) setIconShown(false);
  // The controller's destructor may send requests (an unregistration, a drop report): it goes
  // with the icon, before the toolkit's part of it.
  m_handler.reset();
}

bool TaskBarIcon::show() {
  try {
    const LangDB::OrderedMap none;
    const std::wstring tooltip =
        m_showTooltip ? m_wording->lookup(m_name + L"_tooltip", none) : std::wstring();
    // Every size of the icon: the tray host takes the one of its own size.
    const wxBitmapBundle icon = flowui::loadResourceIconBundle(m_info->getIconName());
    if (!icon.IsOk() || !SetIcon(icon, wxString(tooltip))) {
      TB_LOG_ERROR(L"set_icon_result=" << 0);
      return false;
    }
    const std::wstring title = m_wording->lookup(m_name + L"_title", none);
    const std::wstring message = m_wording->lookup(m_name + L"_message", none);
    if (!m_balloon.show(title, message, m_info->getBalloonTimeout(), m_info->getBalloonIconKind())) {
      TB_LOG_ERROR(L"result=" << 0);
      RemoveIcon();
      return false;
    }
    if (!isIconShown()) setIconShown(true);
    return true;
  } catch (...) {
    return false;
  }
}

void TaskBarIcon::removeFromTaskBar() {
  m_balloon.close();
  if (IsIconInstalled()) RemoveIcon();
}

void TaskBarIcon::onBalloonTimeoutEvent(wxTaskBarIconEvent& /*event*/) {
  if (m_handler) m_handler->onBalloonTimeout(this);
  setIconShown(false);
}

void TaskBarIcon::onBalloonClickEvent(wxTaskBarIconEvent& /*event*/) {
  if (m_handler) m_handler->onBalloonClick(this);
}

void TaskBarIcon::onLeftButtonDownEvent(wxTaskBarIconEvent& /*event*/) {
  if (m_handler) m_handler->onLeftButtonDown(this);
}

}  // namespace tessaband::taskbarui
