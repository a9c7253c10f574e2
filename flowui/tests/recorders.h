/*
 * Turns the calls between a panel and its dialog into a list of strings that a test can compare as
 * a whole. Giving the journal() of a RecordingNotification to a RecordingController puts both
 * sides into one list, in the order in which the calls happened. Each entry is the method's name
 * with its arguments in brackets. The controller also keeps the last event itself, for fields that
 * the text leaves out.
 */
#pragma once
// Test doubles of the flowui tests: a dialog controller and a panel controller that write every
// call they receive into one shared journal, as text.
#include <memory>
#include <string>
#include <vector>

#include "flowui/ControllerIF.h"
#include "flowui/PanelController.h"

namespace tessaband::flowui::test {

using Journal = std::vector<std::wstring>;

// The dialog controller's side: "requestTransition(source,target,parameter)" and so on.
class RecordingNotification : public NotificationIF {
 public:
  // The default argument is evaluated at each construction, so two recorders share a journal only
  // when the test passes the same one. It must not be null, because add uses it unchecked.
  explicit RecordingNotification(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : m_journal(std::move(journal)) {}

  // Empty arguments keep their place: source "a", target "b" and no parameter give
  // "requestTransition(a,b,)".
  void requestTransition(const std::wstring& source, const std::wstring& target,
                         const std::wstring& parameter) override {
    add(L"requestTransition(" + source + L"," + target + L"," + parameter + L")");
  }
  void requestReturnToParent(const std::wstring& panel, const std::wstring& result) override {
    add(L"requestReturnToParent(" + panel + L"," + result + L")");
  }
  void requestClosePopup(const std::wstring& source, const std::wstring& result) override {
    add(L"requestClosePopup(" + source + L"," + result + L")");
  }
  void requestClosePopupAndTransition(const std::wstring& source, const std::wstring& target,
                                      const std::wstring& parameter) override {
    add(L"requestClosePopupAndTransition(" + source + L"," + target + L"," + parameter + L")");
  }
  void notifyTransitionComplete() override { add(L"notifyTransitionComplete()"); }
  void requestViewUpdate(const std::wstring& panel) override { add(L"requestViewUpdate(" + panel + L")"); }
  void notifyModelChange(const std::wstring& panel) override { add(L"notifyModelChange(" + panel + L")"); }
  void notifyControllerChange(const std::wstring& panel) override {
    add(L"notifyControllerChange(" + panel + L")");
  }
  void setTitle(const std::wstring& panel, const std::wstring& title) override {
    add(L"setTitle(" + panel + L"," + title + L")");
  }

  // Copy the pointer to share the journal with a controller or to read it after this object is
  // gone.
  const std::shared_ptr<Journal>& journal() const { return m_journal; }

 private:
  void add(std::wstring entry) { m_journal->push_back(std::move(entry)); }
  std::shared_ptr<Journal> m_journal;
};

// A panel controller whose hooks write "onPreShow(item,value)" and so on, then do what the base does.
class RecordingController : public PanelController {
 public:
  // The journal has no default here and must not be null, since every hook writes to it.
  RecordingController(std::wstring name, std::shared_ptr<ViewModelContainer> models,
                      HandlerFactoryList factories, std::shared_ptr<Journal> journal)
      : PanelController(std::move(name), std::move(models), std::move(factories)),
        m_journal(std::move(journal)) {}

  void onPreShow(const UIEventPtr& event) override { record(L"onPreShow", event); }
  void onPostShow(const UIEventPtr& event) override { record(L"onPostShow", event); }
  void receiveModelNotification(const UIEventPtr& event) override {
    record(L"receiveModelNotification", event);
  }
  void receiveControllerNotification(const UIEventPtr& event) override {
    record(L"receiveControllerNotification", event);
  }
  // Writes only the message number and leaves m_lastEvent as it was, because this event is of
  // another type.
  void onWindowProcEvent(const MSWindowProcEventPtr& event) override {
    m_journal->push_back(L"onWindowProcEvent(" + std::to_wstring(event->m_message) + L")");
  }
  void onClosing() override {
    // Written before the base runs, so any call that the base causes in turn appears after this
    // entry. onTransitionComplete keeps the same order.
    m_journal->push_back(L"onClosing()");
    PanelController::onClosing();
  }
  void onTransitionComplete() override {
    m_journal->push_back(L"onTransitionComplete()");
    PanelController::onTransitionComplete();
  }

  // The last event that reached a hook.
  UIEventPtr m_lastEvent;

 private:
  // An event for item "go" with an empty value in onPreShow gives "onPreShow(go,)". The event's
  // type and its list of values are not in the text; read them from m_lastEvent.
  void record(const wchar_t* hook, const UIEventPtr& event) {
    m_lastEvent = event;
    m_journal->push_back(std::wstring(hook) + L"(" + event->m_itemId + L"," + event->m_value + L")");
  }
  std::shared_ptr<Journal> m_journal;
};

// The event is const from its creation, so everything it should carry has to be passed here.
inline UIEventPtr makeEvent(const std::wstring& itemId, std::uint32_t type, const std::wstring& value = L"",
                            std::vector<std::wstring> values = {}) {
  return std::make_shared<const UIEvent>(itemId, type, value, std::move(values));
}

}  // namespace tessaband::flowui::test
