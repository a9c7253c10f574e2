#pragma once
// The start of a flow: the builder turns a tree of dialog declarations into views, frame views,
// panel views, panel controllers and the window view, and hands back the container of the dialog
// controllers; the root's dialog controller then starts the flow.
//
// A DialogController is the NotificationIF through which panel controllers ask for screen changes,
// from any thread. It keeps one pending record: while a change asked by a panel has not been
// confirmed by a transition-complete event, a further change from the same panel is dropped.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "common/ThreadAnnotations.h"
#include "flowui/ControllerIF.h"
#include "flowui/Declarations.h"
#include "flowui/DialogView.h"
#include "flowui/PanelController.h"
#include "flowui/WindowView.h"

class LangDB;

namespace DESTINATION {
class Destination;
}

namespace tessaband::flowui {

// What the builder needs: the root declaration, the wording source, the program's XRC file and the
// context object of the program (its market destination), which the builder keeps unused.
class AppInfo {
 public:
  using Context = DESTINATION::Destination;

  AppInfo(std::shared_ptr<DialogInfo> dialogInfo, std::shared_ptr<LangDB> wording, std::wstring xrcPath,
          std::shared_ptr<Context> context)
      : m_dialogInfo(std::move(dialogInfo)),
        m_wording(std::move(wording)),
        m_xrcPath(std::move(xrcPath)),
        m_context(std::move(context)) {}
  virtual ~AppInfo() = default;

  // With a copy of ModuleUtl::getXrcPath(); null when the declaration or the wording source is null,
  // the XRC path is empty or anything throws.
  static std::shared_ptr<AppInfo> createAppInfo(const std::shared_ptr<DialogInfo>& dialogInfo,
                                                const std::shared_ptr<LangDB>& wording,
                                                const std::shared_ptr<Context>& context);

  const std::shared_ptr<DialogInfo>& getDialogInfo() const { return m_dialogInfo; }
  const std::shared_ptr<LangDB>& getWording() const { return m_wording; }
  const std::wstring& getXrcPath() const { return m_xrcPath; }
  const std::shared_ptr<Context>& getContext() const { return m_context; }
  // The delay of the flow's screen changes (the program's own; WindowView's default unless set).
  std::chrono::milliseconds getScreenChangeDelay() const { return m_screenChangeDelay; }
  void setScreenChangeDelay(std::chrono::milliseconds delay) { m_screenChangeDelay = delay; }

 private:
  std::shared_ptr<DialogInfo> m_dialogInfo;
  std::shared_ptr<LangDB> m_wording;
  std::wstring m_xrcPath;
  std::shared_ptr<Context> m_context;
  std::chrono::milliseconds m_screenChangeDelay = WindowView::kDefaultScreenChangeDelay;
};

// The panel controllers of one frame.
class FrameController {
 public:
  using ControllerMap = std::map<std::wstring, std::shared_ptr<PanelController>, StringUtl::Utf16Less>;

  FrameController() = default;
  virtual ~FrameController() = default;

  static std::shared_ptr<FrameController> create();

  // The initial panel becomes current; an existing name keeps its controller.
  void addPanelController(const std::wstring& name, const std::shared_ptr<PanelController>& controller,
                          bool initial);
  // Every controller, in name order, gets the dialog controller.
  void setNotification(const std::shared_ptr<NotificationIF>& notification);

  const std::wstring& getCurrentPanelName() const { return m_currentPanelName; }
  const std::shared_ptr<PanelController>& getCurrentController() const { return m_currentController; }
  const ControllerMap& getControllers() const { return m_controllers; }

 private:
  std::wstring m_currentPanelName;
  std::shared_ptr<PanelController> m_currentController;
  ControllerMap m_controllers;
};

using FrameControllerList = std::vector<std::shared_ptr<FrameController>>;

class DialogController : public NotificationIF, public std::enable_shared_from_this<DialogController> {
 public:
  DialogController(std::shared_ptr<WindowViewIF> windowView, FrameControllerList frameControllers);

  // Hands itself to every frame controller; null for an empty list or on an exception.
  static std::shared_ptr<DialogController> create(const std::shared_ptr<WindowViewIF>& windowView,
                                                  const FrameControllerList& frameControllers);

  // Clears the pending record and shows the root dialog hidden.
  void start();

  void requestTransition(const std::wstring& source, const std::wstring& target,
                         const std::wstring& parameter) override;
  void requestReturnToParent(const std::wstring& panel, const std::wstring& result) override;
  void requestClosePopup(const std::wstring& source, const std::wstring& result) override;
  void requestClosePopupAndTransition(const std::wstring& source, const std::wstring& target,
                                      const std::wstring& parameter) override;
  void notifyTransitionComplete() override;
  void requestViewUpdate(const std::wstring& panel) override;
  void notifyModelChange(const std::wstring& panel) override;
  void notifyControllerChange(const std::wstring& panel) override;
  void setTitle(const std::wstring& panel, const std::wstring& title) override;

  // The pending guard: granted when nothing is pending, or for a non-empty source other than the
  // pending one; a granted request becomes pending and `post` runs under the lock. A dropped request
  // has no effect.
  void runUnlessPending(const std::wstring& source, const std::function<void()>& post);
  // Forgets the pending change, then runs `run` (when given) under the lock.
  void clearPendingAndRun(const std::function<void()>& run = nullptr);

  bool isPending() const;
  std::wstring getPendingSource() const;
  const FrameControllerList& getFrameControllers() const { return m_frameControllers; }

 private:
  std::shared_ptr<WindowViewIF> m_windowView;
  FrameControllerList m_frameControllers;
  mutable Mutex m_mutex;
  bool m_isPending GUARDED_BY(m_mutex) = false;
  std::wstring m_pendingSource GUARDED_BY(m_mutex);
};

class DialogControllerContainer {
 public:
  DialogControllerContainer(std::shared_ptr<WindowViewIF> windowView,
                            FrameControllerList mainFrameControllers,
                            std::vector<FrameControllerList> subFrameControllers);
  virtual ~DialogControllerContainer() = default;

  // Null when the window view is null, the root list is empty, init fails or anything throws.
  static std::shared_ptr<DialogControllerContainer> create(
      const std::shared_ptr<WindowViewIF>& windowView, const FrameControllerList& mainFrameControllers,
      const std::vector<FrameControllerList>& subFrameControllers);

  std::shared_ptr<DialogController> getMainDialogController() const { return m_mainController; }
  const std::vector<std::shared_ptr<DialogController>>& getSubDialogControllers() const {
    return m_subControllers;
  }
  const std::shared_ptr<WindowViewIF>& getWindowView() const { return m_windowView; }

 private:
  bool init();

  std::shared_ptr<WindowViewIF> m_windowView;
  FrameControllerList m_mainFrameControllers;
  std::vector<FrameControllerList> m_subFrameControllers;
  std::shared_ptr<DialogController> m_mainController;
  std::vector<std::shared_ptr<DialogController>> m_subControllers;
};

// Builds a flow once, on the GUI thread; the caller owns and then deletes it.
class FlowBuilder {
 public:
  // Null when the AppInfo, its declaration or its wording source is null, its XRC path is empty, or
  // anything throws.
  static FlowBuilder* createFlowBuilder(const std::shared_ptr<AppInfo>& appInfo);
  virtual ~FlowBuilder() = default;

  // The container of the flow's dialog controllers; null on any failure.
  std::shared_ptr<DialogControllerContainer> buildDialogControllerContainer();

  // After a build: the dialog that shows each panel, and the root window's native handle.
  const WindowView::DialogViewMap& getDialogViewsByPanel() const { return m_dialogViewsByPanel; }
  void* getMainWindowHandle() const { return m_mainWindowHandle; }

 private:
  explicit FlowBuilder(const AppInfo& appInfo);
  std::shared_ptr<DialogView> buildViews();
  bool buildSubDialogViews(const DialogInfo& dialog);
  bool buildFrames(const DialogInfo& dialog, const std::shared_ptr<DialogView>& view, bool mainDialog);

  std::shared_ptr<DialogInfo> m_dialogInfo;
  std::shared_ptr<LangDB> m_wording;
  std::wstring m_xrcPath;
  std::shared_ptr<AppInfo::Context> m_context;
  std::chrono::milliseconds m_screenChangeDelay;
  WindowView::DialogViewMap m_dialogViewsByPanel;
  FrameControllerList m_mainFrameControllers;
  std::vector<FrameControllerList> m_subFrameControllers;
  void* m_mainWindowHandle = nullptr;
};

}  // namespace tessaband::flowui
