#pragma once
// The base of every panel controller, and the factories that make panel controllers.
//
// A controller receives every event of its panel, runs it through the panel's handler chain and
// then always asks for the panel to be refreshed from its models. It offers its subclasses hooks
// (called by the handlers), a callback table by item id and the requests through which a panel
// changes screens; the requests go to the dialog controller with this panel's name as the source.
//
// Life: constructed, events do nothing and requests are dropped; after setNotification the chain is
// live and requests reach the dialog controller. The controller must be owned by a shared pointer
// before setNotification. Events, hooks and callbacks run on the GUI thread; the requests and the
// model-change notifier may be called from any thread.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/ControllerIF.h"
#include "flowui/EventHandler.h"
#include "flowui/UIEvent.h"
#include "flowui/ViewModel.h"

namespace tessaband::flowui {

class PanelController : public ControllerIF, public std::enable_shared_from_this<PanelController> {
 public:
  using EventCallback = std::function<void(const UIEventPtr& event)>;
  using CallbackMap = std::map<std::wstring, EventCallback, StringUtl::Utf16Less>;

  // Copies the arguments, starts with a NullEventHandler and adds the panel's own closing and
  // transition-complete handler factories.
  PanelController(std::wstring name, std::shared_ptr<ViewModelContainer> models,
                  HandlerFactoryList factories);
  // A plain controller; null when the container is null.
  static std::shared_ptr<PanelController> create(std::wstring name,
                                                 std::shared_ptr<ViewModelContainer> models,
                                                 HandlerFactoryList factories);

  // The window-message hook, then a view update. Nothing escapes: a failure is logged with the panel
  // name and the view update is still requested.
  void receiveWindowProcEvent(const MSWindowProcEventPtr& event) override;
  // The chain, then a view update. Nothing escapes: a failure skips the rest of the chain, is logged
  // with the panel name, and the view update is still requested.
  void receiveUIEvent(const UIEventPtr& event) override;
  void setWindowHandle(void* windowHandle) override;
  ~PanelController() override = default;

  // Runs the callback registered for the event's item id (an empty one throws
  // std::bad_function_call); nothing for an id without callback.
  virtual void dispatchCallback(const UIEventPtr& event);
  virtual void onPreShow(const UIEventPtr& event);
  virtual void onPostShow(const UIEventPtr& event);
  virtual void onHide(const UIEventPtr& event);
  virtual void receiveModelNotification(const UIEventPtr& event);
  virtual void receiveControllerNotification(const UIEventPtr& event);
  virtual void onWindowProcEvent(const MSWindowProcEventPtr& event);
  // Closes the popup that holds the panel, with an empty result.
  virtual void onClosing();
  // The dialog controller forgets the panel's pending change.
  virtual void onTransitionComplete();

  // Connects the controller to its dialog controller: builds the handler chain from the factory list
  // and makes the model-change notifier. False, changing nothing, for a null argument or a
  // controller that no shared pointer owns.
  bool setNotification(const std::shared_ptr<NotificationIF>& notification);

  // The callback runs for every event with that item id that reaches the panel. Only registrations
  // made before setNotification take effect; a second registration of an id adds a second handler
  // but keeps the first callback.
  void registerEventCallback(const std::wstring& itemId, EventCallback callback);

  // Requests to the dialog controller, with this panel as the source; dropped while it is absent.
  void requestTransition(const std::wstring& target, const std::wstring& parameter);
  void requestViewUpdate();
  void requestClosePopup(const std::wstring& result);
  void requestClosePopupAndTransition(const std::wstring& target, const std::wstring& parameter);
  void notifyControllerChange();

  const std::wstring& getName() const { return m_name; }
  const std::shared_ptr<ViewModelContainer>& getModels() const { return m_models; }
  // Callable from any thread: a model notification for this panel while the dialog controller lives.
  // Empty before setNotification.
  std::function<void()> getModelChangeNotifier() const { return m_modelChangeNotifier; }
  void* getWindowHandle() const { return m_windowHandle; }

 protected:
  std::wstring m_name;
  NotificationWeak m_notification;
  std::shared_ptr<ViewModelContainer> m_models;
  std::shared_ptr<EventHandler> m_eventHandler;
  HandlerFactoryList m_handlerFactories;
  CallbackMap m_callbacks;
  std::function<void()> m_modelChangeNotifier;
  void* m_windowHandle = nullptr;
};

// The controller of a panel without logic of its own: callbacks by item id and the closing hook do
// nothing, so a closing event closes nothing.
class DummyPanelController : public PanelController {
 public:
  using PanelController::PanelController;
  void dispatchCallback(const UIEventPtr& event) override;
  void onClosing() override;
};

// The factory of a panel's controller, owned by the panel declaration.
class PanelControllerFactory {
 public:
  PanelControllerFactory(std::wstring name, std::shared_ptr<ViewModelContainer> models)
      : m_name(std::move(name)), m_models(std::move(models)) {}
  virtual ~PanelControllerFactory() = default;

  // A plain PanelController from the name, the container and the list; null without container.
  virtual std::shared_ptr<PanelController> create(HandlerFactoryList factories);
  std::wstring getName() const { return m_name; }

 protected:
  std::wstring m_name;
  std::shared_ptr<ViewModelContainer> m_models;
};

class DummyPanelControllerFactory : public PanelControllerFactory {
 public:
  using PanelControllerFactory::PanelControllerFactory;
  // A DummyPanelController; null without container or when construction fails.
  std::shared_ptr<PanelController> create(HandlerFactoryList factories) override;
};

}  // namespace tessaband::flowui
