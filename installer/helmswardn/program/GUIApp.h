#pragma once
// The main program's toolkit application in GUI mode. It carries the four shared objects the
// screens need (the dialog controllers once built, the model, the wording database and the market
// destination), builds the screen flow when the toolkit initialises it and lets go of the
// controllers and the model when the main loop has ended.
//
// The screen declarations come from a process-wide factory (setAppInfoFactory): the toolkit makes
// a GUIApp without arguments through wxCreateApp, so the application cannot be handed its factory.
// The main program sets the production factory; tests set their own.
//
// Everything here runs on the thread that runs the toolkit (the program's first thread); the
// factory setting alone may be read and written from any thread.
#include <wx/app.h>

#include <functional>
#include <memory>

class LangDB;

namespace DESTINATION {
class Destination;
}

namespace tessaband::flowui {
class AppInfo;
class DialogControllerContainer;
class FlowBuilder;
}  // namespace tessaband::flowui

namespace tessaband::helmswardn {

class ModelAPI;

class GUIApp : public wxApp {
 public:
  // The application information of the main program's screens for the model, the destination and
  // the wording; empty when it cannot be made.
  using AppInfoFactory = std::function<std::shared_ptr<flowui::AppInfo>(
      const std::shared_ptr<ModelAPI>&, const std::shared_ptr<DESTINATION::Destination>&,
      const std::shared_ptr<LangDB>&)>;

  // All four members empty.
  GUIApp();
  // Releases the destination, the wording, the model and the controllers, in that order.
  ~GUIApp() override;

  // Builds the flow with createFlowController and starts it; false (the toolkit then ends with -1)
  // when there is no builder or the dialog controllers cannot be built. The builder is gone when
  // this returns.
  bool OnInit() override;
  // Releases the dialog controllers, then the model; 0.
  int OnExit() override;
  // Whether the toolkit has initialised this object (its OnInit has begun). The object is made
  // before set-up, long before the toolkit starts, and is the toolkit's application object from
  // then on.
  bool toolkitStarted() const { return m_toolkitStarted; }

  // The flow builder over the factory's application information; null without a factory, without
  // application information, or when the builder cannot be made.
  std::unique_ptr<flowui::FlowBuilder> createFlowController();

  // The service has stopped the program: the screens close and the toolkit's main loop ends, within
  // 5 s or the process ends with 255. From any thread; before the toolkit runs, its initialisation
  // then fails; after its end, nothing.
  static void endOnStop();

  // The process-wide factory of the application information (empty: none).
  static void setAppInfoFactory(AppInfoFactory factory);
  static AppInfoFactory getAppInfoFactory();

  std::shared_ptr<flowui::DialogControllerContainer> m_container;
  std::shared_ptr<ModelAPI> m_model;
  std::shared_ptr<LangDB> m_langDB;
  std::shared_ptr<DESTINATION::Destination> m_destination;

 private:
  // This object no longer runs (its exit, its failed initialisation or its end): a stop no longer
  // reaches it, and the watchdog of a stop that came ends.
  void leaveRunning();

  bool m_toolkitStarted = false;
};

}  // namespace tessaband::helmswardn
