/*
 * Builds the objects of a flow from its declarations, then arbitrates the screen changes that
 * panels ask for. The builder collects the panel map and the frame controller lists while it makes
 * the views, and only afterwards creates the window view and the dialog controllers from them.
 * Each DialogController forwards to the shared window view, but transitions and popup closings
 * must first pass its own pending record, which a completed transition clears. The create
 * functions turn exceptions into a null result, so callers test pointers.
 */
#include "flowui/Flow.h"

#include "flowui/FrameViews.h"
#include "flowui/PanelView.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"

namespace tessaband::flowui {

// ---- AppInfo

std::shared_ptr<AppInfo> AppInfo::createAppInfo(const std::shared_ptr<DialogInfo>& dialogInfo,
                                                const std::shared_ptr<LangDB>& wording,
                                                const std::shared_ptr<Context>& context) {
  try {
    if (!dialogInfo || !wording) return nullptr;
    std::wstring xrcPath = ModuleUtl::getXrcPath();
    if (xrcPath.empty()) return nullptr;
    return std::make_shared<AppInfo>(dialogInfo, wording, std::move(xrcPath), context);
  } catch (...) {
    return nullptr;
  }
}

// ---- FrameController

std::shared_ptr<FrameController> FrameController::create() {
  try {
    return std::make_shared<FrameController>();
  } catch (...) {
    return nullptr;
  }
}

void FrameController::addPanelController(const std::wstring& name,
                                         const std::shared_ptr<PanelController>& controller, bool initial) {
  if (initial) {
    m_currentController = controller;
    m_currentPanelName = name;
  }
  m_controllers.emplace(name, controller);
}

void FrameController::setNotification(const std::shared_ptr<NotificationIF>& notification) {
  for (const auto& entry : m_controllers) {
    if (entry.second) entry.second->setNotification(notification);
  }
}

// ---- DialogController

DialogController::DialogController(std::shared_ptr<WindowViewIF> windowView,
                                   FrameControllerList frameControllers)
    : m_windowView(std::move(windowView)), m_frameControllers(std::move(frameControllers)) {}

std::shared_ptr<DialogController> DialogController::create(const std::shared_ptr<WindowViewIF>& windowView,
                                                           const FrameControllerList& frameControllers) {
  try {
    if (frameControllers.empty()) return nullptr;
    auto controller = std::make_shared<DialogController>(windowView, frameControllers);
    for (const auto& frame : controller->m_frameControllers) {
      // Done here and not in the constructor, because the panel controllers need a shared_ptr to
      // this object and none exists until make_shared has returned.
      if (frame) frame->setNotification(controller);
    }
    return controller;
  } catch (...) {
    return nullptr;
  }
}

// Example: while a change from "A" is pending, another from "A" is dropped, but one from "B" is
// granted and replaces the record, after which "A" would be granted again. An empty source is
// granted only when nothing is pending. The lock covers both the record and the post, so a
// completion arriving on another thread cannot clear the record before the request has been
// posted. The mutex is not recursive: `post` must not call back into a locking method of this
// object on the same thread.
void DialogController::runUnlessPending(const std::wstring& source, const std::function<void()>& post) {
  MutexLock lock(m_mutex);
  const bool granted = !m_isPending || (!source.empty() && source != m_pendingSource);
  if (!granted) return;
  m_isPending = true;
  m_pendingSource = source;
  if (post) post();
}

// The record is cleared whichever source it names. `run` is under the same lock, so it must not
// call the locking methods of this object either.
void DialogController::clearPendingAndRun(const std::function<void()>& run) {
  MutexLock lock(m_mutex);
  m_isPending = false;
  m_pendingSource.clear();
  if (run) run();
}

bool DialogController::isPending() const {
  MutexLock lock(m_mutex);
  return m_isPending;
}

std::wstring DialogController::getPendingSource() const {
  MutexLock lock(m_mutex);
  return m_pendingSource;
}

void DialogController::start() {
  clearPendingAndRun([this] {
    if (m_windowView) m_windowView->show(false);
  });
}

void DialogController::requestTransition(const std::wstring& source, const std::wstring& target,
                                         const std::wstring& parameter) {
  // Rejected before the guard, so that a request that changes no screen leaves no pending record
  // behind to block later requests from the same panel.
  if (source.empty() || target.empty() || source == target) return;
  runUnlessPending(source, [&] {
    if (m_windowView) m_windowView->transition(target, parameter);
  });
}

// Bypasses the guard: it goes through while a change is pending and leaves the record untouched.
void DialogController::requestReturnToParent(const std::wstring& panel, const std::wstring& result) {
  if (m_windowView) m_windowView->returnToParent(panel, result);
}

// The source is not checked for being empty here. An empty one passes only when nothing is
// pending, and then becomes the pending source itself.
void DialogController::requestClosePopup(const std::wstring& source, const std::wstring& result) {
  runUnlessPending(source, [&] {
    if (m_windowView) m_windowView->closePopup(source, result);
  });
}

void DialogController::requestClosePopupAndTransition(const std::wstring& source, const std::wstring& target,
                                                      const std::wstring& parameter) {
  if (source.empty() || target.empty() || source == target) return;
  // Both calls share one grant. Calling requestClosePopup and then requestTransition would not do
  // the same: the first would make the source pending and the second, from that same source, would
  // be dropped. The parameter serves as the popup's result and as the transition's parameter.
  runUnlessPending(source, [&] {
    if (!m_windowView) return;
    m_windowView->closePopup(source, parameter);
    m_windowView->transition(target, parameter);
  });
}

void DialogController::notifyTransitionComplete() { clearPendingAndRun(); }

void DialogController::requestViewUpdate(const std::wstring& panel) {
  if (m_windowView) m_windowView->updatePanel(panel);
}

void DialogController::notifyModelChange(const std::wstring& panel) {
  if (m_windowView) m_windowView->notifyModelChange(panel);
}

void DialogController::notifyControllerChange(const std::wstring& panel) {
  if (m_windowView) m_windowView->notifyControllerChange(panel);
}

void DialogController::setTitle(const std::wstring& panel, const std::wstring& title) {
  if (m_windowView) m_windowView->setTitle(panel, title);
}

// ---- DialogControllerContainer

DialogControllerContainer::DialogControllerContainer(std::shared_ptr<WindowViewIF> windowView,
                                                     FrameControllerList mainFrameControllers,
                                                     std::vector<FrameControllerList> subFrameControllers)
    : m_windowView(std::move(windowView)),
      m_mainFrameControllers(std::move(mainFrameControllers)),
      m_subFrameControllers(std::move(subFrameControllers)) {}

std::shared_ptr<DialogControllerContainer> DialogControllerContainer::create(
    const std::shared_ptr<WindowViewIF>& windowView, const FrameControllerList& mainFrameControllers,
    const std::vector<FrameControllerList>& subFrameControllers) {
  try {
    if (!windowView || mainFrameControllers.empty()) return nullptr;
    auto container =
        std::make_shared<DialogControllerContainer>(windowView, mainFrameControllers, subFrameControllers);
    if (!container->init()) return nullptr;
    return container;
  } catch (...) {
    return nullptr;
  }
}

// Only a missing main controller is a failure. A sub list that yields no controller, such as an
// empty one, is skipped, so positions in m_subControllers need not match those in
// m_subFrameControllers.
bool DialogControllerContainer::init() {
  m_mainController = DialogController::create(m_windowView, m_mainFrameControllers);
  for (const auto& list : m_subFrameControllers) {
    if (auto controller = DialogController::create(m_windowView, list))
      m_subControllers.push_back(controller);
  }
  return m_mainController != nullptr;
}

// ---- FlowBuilder

FlowBuilder::FlowBuilder(const AppInfo& appInfo)
    : m_dialogInfo(appInfo.getDialogInfo()),
      m_wording(appInfo.getWording()),
      m_xrcPath(appInfo.getXrcPath()),
      m_context(appInfo.getContext()),
      m_screenChangeDelay(appInfo.getScreenChangeDelay()) {}

FlowBuilder* FlowBuilder::createFlowBuilder(const std::shared_ptr<AppInfo>& appInfo) {
  try {
    // buildViews dereferences the declaration without a test, so a builder must not come into
    // being without one.
    if (!appInfo || !appInfo->getDialogInfo() || !appInfo->getWording() || appInfo->getXrcPath().empty())
      return nullptr;
    return new FlowBuilder(*appInfo);
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<DialogControllerContainer> FlowBuilder::buildDialogControllerContainer() {
  try {
    // Must come first: it fills the panel map and the frame controller lists that the next two
    // steps read.
    const std::shared_ptr<DialogView> root = buildViews();
    if (!root) return nullptr;
    const std::shared_ptr<WindowView> windowView =
        WindowView::create(root, m_dialogViewsByPanel, m_screenChangeDelay);
    if (!windowView) return nullptr;
    return DialogControllerContainer::create(windowView, m_mainFrameControllers, m_subFrameControllers);
  } catch (...) {
    return nullptr;
  }
}

// The root's frames and window come first, then the sub dialogs. The native handle is read last,
// since the window is created only inside buildFrames.
std::shared_ptr<DialogView> FlowBuilder::buildViews() {
  const DialogInfo& info = *m_dialogInfo;
  const std::shared_ptr<DialogView> root = MainDialogView::create(
      m_xrcPath, info.getName(), info.getXrcName(), info.getClosingModel(), m_wording, info.getIconName());
  if (!root) return nullptr;
  if (!buildFrames(info, root, true)) return nullptr;
  if (!buildSubDialogViews(info)) return nullptr;
  m_mainWindowHandle = root->getNativeHandle();
  if (!m_mainWindowHandle) {
    // The root was made but has no layout: nothing of the flow may stay up.
    root->destroyWindow();
    return nullptr;
  }
  return root;
}

// Walks the tree depth first, each dialog before its children, and appends to one flat list: sub
// dialogs A (with child A1) and B give the order A, A1, B. The first failure ends the whole build.
bool FlowBuilder::buildSubDialogViews(const DialogInfo& dialog) {
  for (const DialogInfo& sub : dialog.getSubDialogs()) {
    const std::shared_ptr<DialogView> view = SubDialogView::create(
        sub.getName(), sub.getXrcName(), sub.getClosingModel(), m_wording, sub.getIconName());
    if (!view) return false;
    if (!buildFrames(sub, view, false)) return false;
    if (!buildSubDialogViews(sub)) return false;
  }
  return true;
}

// Makes a view and a controller for each frame and registers each panel in both under the same
// name, the one its controller factory gives. The collected lists reach the dialog and the members
// only once every frame has succeeded.
bool FlowBuilder::buildFrames(const DialogInfo& dialog, const std::shared_ptr<DialogView>& view,
                              bool mainDialog) {
  FrameViewList frameViews;
  FrameControllerList frameControllers;
  for (const FrameInfo& frame : dialog.getFrames()) {
    const auto& factory = frame.getFrameViewFactory();
    const std::shared_ptr<FrameViewIF> frameView = factory ? factory->create(m_wording) : nullptr;
    const std::shared_ptr<FrameController> frameController = FrameController::create();
    if (!frameView || !frameController) return false;
    for (const PanelInfo& panel : frame.getPanels()) {
      const std::shared_ptr<PanelView> panelView =
          PanelView::create(panel.getXrcName(), panel.getName(), panel.getComponents());
      const auto& controllerFactory = panel.getControllerFactory();
      const std::shared_ptr<PanelController> controller =
          controllerFactory ? controllerFactory->create(panel.getHandlerFactories()) : nullptr;
      // Also covers a missing controller factory, which leaves the controller null, so getName
      // below is not called on a null factory.
      if (!panelView || !controller) return false;
      // Connects the two halves of a panel: events sent by the view go to this controller.
      panelView->getEventSender()->setTarget(controller);
      const std::wstring name = controllerFactory->getName();
      // If no factory name equals the declared first panel, the frame controller keeps an empty
      // current name and a null current controller.
      const bool initial = name == frame.getFirstPanel();
      frameView->addPanel(name, panelView, initial);
      frameController->addPanelController(name, controller, initial);
    }
    frameViews.push_back(frameView);
    frameControllers.push_back(frameController);
  }
  // The frame views are handed over before createWindow runs for the main dialog. For a sub dialog
  // the builder does not call createWindow at all.
  view->setFrameViews(frameViews);
  if (mainDialog) {
    view->createWindow(nullptr);
    m_mainFrameControllers = frameControllers;
  } else {
    m_subFrameControllers.push_back(frameControllers);
  }
  // emplace keeps an existing entry, so a panel name declared by two dialogs stays with the one
  // built first; the root, built before its sub dialogs, wins over them.
  for (const std::wstring& name : dialog.getPanelNames()) m_dialogViewsByPanel.emplace(name, view);
  return true;
}

}  // namespace tessaband::flowui
