/*
 * Loads one panel's window from the layout, has its components fill it and reports what happens to
 * the panel to its controller. The view and its components share one event sender, whose target is
 * the controller. createWindow has to come first: without a window the other calls do nothing, and
 * setFocus returns false.
 */
#include "flowui/PanelView.h"

#include <wx/wupdlock.h>

#include "common/Logging.h"
#include "flowui/Component.h"
#include "flowui/DialogView.h"
#include "flowui/PanelController.h"

namespace tessaband::flowui {

PanelView::PanelView(std::wstring xrcName, std::wstring name, ComponentList components)
    : m_xrcName(std::move(xrcName)),
      m_name(std::move(name)),
      m_components(std::move(components)),
      m_eventSender(std::make_shared<EventSender>()) {}

PanelView::~PanelView() = default;

std::shared_ptr<PanelView> PanelView::create(const std::wstring& xrcName, const std::wstring& name,
                                             const ComponentList& components) {
  try {
    if (xrcName.empty() || name.empty()) return nullptr;
    return std::make_shared<PanelView>(xrcName, name, components);
  } catch (...) {
    return nullptr;
  }
}

bool PanelView::createWindow(wxWindow* parent) {
  try {
    if (!parent) return false;
    // The unique pointer owns the panel until the layout is loaded, so each early return destroys
    // it; after release the parent window deletes it.
    std::unique_ptr<FlowPanel> panel;
    createFlowPanel(panel);
    if (!panel) return false;
    // The panel is hidden once its layout is in it: a panel hidden while still empty leaves its
    // parent believing that it has no child to take the focus, and Tab then stops at the parent and
    // never goes on into the panel's controls. The parent does not paint meanwhile, so nobody sees
    // the panel before it is ready.
    std::unique_ptr<wxWindowUpdateLocker> noPaint;
    // Painting is held back only for a parent that is on screen. The locker lives to the end of
    // the function, so every way out lets the parent paint again.
    if (parent->IsShownOnScreen()) noPaint = std::make_unique<wxWindowUpdateLocker>(parent);
    if (!loadFlowPanel(panel.get(), parent, m_xrcName, m_name)) {
      TB_LOG_ERROR(L"the layout file " << loadedLayoutFile() << L" holds no panel \"" << m_xrcName << L"\"");
      return false;
    }
    FlowPanel* window = panel.release();  // the parent's now
    window->Hide();
    m_window = window;
    // Three passes instead of one: all components are initialized before the first receives the
    // event sender, and all have the sender before the first refresh.
    for (const auto& component : m_components) {
      if (component) component->initialize(window);
    }
    for (const auto& component : m_components) {
      if (component) component->setEventSender(m_eventSender);
    }
    for (const auto& component : m_components) {
      if (component) component->refresh(window);
    }
    maskStaticBitmaps(window);
    moveButtonsToFooter(window);
    return true;
  } catch (...) {
    return false;
  }
}

void PanelView::prepareShow() {
  if (FlowPanel* window = m_window.get()) keepStaticBackgrounds(window);
}

bool PanelView::setFocus() {
  try {
    FlowPanel* window = m_window.get();
    if (!window) return false;
    // The order of the component list decides: the first one that can take the focus gets it. The
    // result is false when none can or when a component throws.
    for (const auto& component : m_components) {
      if (component && component->isFocusable(window)) {
        component->setFocus(window);
        return true;
      }
    }
  } catch (...) {
  }
  return false;
}

void PanelView::refresh() {
  try {
    FlowPanel* window = m_window.get();
    if (!window) return;
    for (const auto& component : m_components) {
      if (component) component->refresh(window);
    }
  } catch (...) {
  }
}

void PanelView::send(std::uint32_t type, const std::wstring& itemId, const std::wstring& value) {
  m_eventSender->send(std::make_shared<const UIEvent>(itemId, type, value));
}

void PanelView::sendAndNotify(std::uint32_t type, const std::wstring& value,
                              void (Component::*notify)(wxWindow*)) {
  try {
    FlowPanel* window = m_window.get();
    if (!window) return;
    // The panel's event carries the panel name as item id and goes out before the components are
    // told. preShow with "x" thus sends PRE_SHOW with value "x", then calls notifyPreShow on each
    // component. If sending throws, no component is notified.
    send(type, m_name, value);
    for (const auto& component : m_components) {
      if (component) ((*component).*notify)(window);
    }
  } catch (...) {
  }
}

void PanelView::preShow(const std::wstring& parameter) {
  sendAndNotify(UIEvent::PRE_SHOW, parameter, &Component::notifyPreShow);
}

void PanelView::postShow() { sendAndNotify(UIEvent::POST_SHOW, std::wstring(), &Component::notifyPostShow); }

void PanelView::hide() { sendAndNotify(UIEvent::HIDE, std::wstring(), &Component::notifyHide); }

void PanelView::sendModelNotification() {
  if (m_window) send(UIEvent::MODEL_NOTIFICATION, m_name);
}

void PanelView::sendControllerNotification() {
  if (m_window) send(UIEvent::CONTROLLER_NOTIFICATION, m_name);
}

void PanelView::sendClosing() {
  if (m_window) send(UIEvent::CLOSING, m_name);
}

void PanelView::sendTransitionComplete() {
  if (m_window) send(UIEvent::TRANSITION_COMPLETE, m_name);
}

void PanelView::sendValue(const std::wstring& itemId) {
  // Unlike the notifications above, this event carries the item's id, so it reaches the handlers
  // of that item and not those of the panel.
  if (m_window) send(UIEvent::VALUE, itemId);
}

void PanelView::forwardWindowProcEvent(const MSWindowProcEventPtr& event) {
  if (!m_window) return;
  // Window messages are not UI events, so they skip the handler chain and go straight to the
  // controller, if it still exists.
  if (auto controller = m_eventSender->lockTarget()) controller->receiveWindowProcEvent(event);
}

void PanelView::setWindowHandle(void* windowHandle) {
  if (!m_window) return;
  if (auto controller = m_eventSender->lockTarget()) controller->setWindowHandle(windowHandle);
}

}  // namespace tessaband::flowui
