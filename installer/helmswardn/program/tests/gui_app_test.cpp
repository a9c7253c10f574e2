// GUIApp's flow builder through the process-wide factory: what the factory is given, and the null
// answers that make OnInit fail. No toolkit runs here: the builder makes no window.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "flowui/Declarations.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "installer/helmswardn/program/GUIApp.h"
#include "programhelpers/Destination.h"
#include "wording/LangDB.h"

namespace {

using tessaband::flowui::AppInfo;
using tessaband::flowui::DialogInfo;
using tessaband::flowui::FlowFrameViewFactory;
using tessaband::flowui::FrameInfo;
using tessaband::flowui::ID;
using tessaband::flowui::PanelControllerFactory;
using tessaband::flowui::PanelInfo;
using tessaband::flowui::ViewModelContainer;
using tessaband::helmswardn::GUIApp;
using tessaband::helmswardn::ModelAPI;

// Builds a dialog that holds one frame with one panel, all on one model container, and hands the
// caller's destination through unchanged. The first test returns it as it is; the "no layout path"
// case takes its dialog and wording apart again.
std::shared_ptr<AppInfo> smallAppInfo(const std::shared_ptr<DESTINATION::Destination>& context) {
  auto models = std::make_shared<ViewModelContainer>();
  auto wording = LangDB::create({{L"root_dialog", L"Root"}}, {});
  auto root = std::make_shared<DialogInfo>(ID(L"root_dialog"), models, L"root_closing");
  root->appendFrameInfo(
      FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
          .appendPanelInfo(PanelInfo(ID(L"root_panel"), models,
                                     new PanelControllerFactory(L"root_panel", models), wording)));
  return std::make_shared<AppInfo>(root, wording, L"/any/layouts.xrc", context);
}

class GUIAppTest : public ::testing::Test {
 protected:
  // The factory is process-wide and outlives the test that set it. The first test's lambda
  // captures that test's locals by reference, so a factory left in place would refer to dead
  // objects.
  void TearDown() override { GUIApp::setAppInfoFactory(nullptr); }
};

TEST_F(GUIAppTest, FactoryIsGivenTheApplicationsModelDestinationAndWording) {
  GUIApp app;
  // A model pointer of its own kind is enough: the application only carries it.
  auto owner = std::make_shared<int>(7);
  // The aliasing constructor shares ownership of the int but stores its address as a ModelAPI
  // pointer. The pointer may be compared, never dereferenced, and on release the int is what gets
  // deleted.
  app.m_model = std::shared_ptr<ModelAPI>(owner, reinterpret_cast<ModelAPI*>(owner.get()));
  app.m_destination = DESTINATION::Destination::create(L"/nonexistent/plugin.json");
  app.m_langDB = LangDB::create({}, {});
  int calls = 0;
  GUIApp::setAppInfoFactory([&](const std::shared_ptr<ModelAPI>& model,
                                const std::shared_ptr<DESTINATION::Destination>& destination,
                                const std::shared_ptr<LangDB>& wording) {
    // Counted because the expectations in this lambda would go unnoticed if it were never called.
    ++calls;
    EXPECT_EQ(model, app.m_model);
    EXPECT_EQ(destination, app.m_destination);
    EXPECT_EQ(wording, app.m_langDB);
    return smallAppInfo(destination);
  });
  EXPECT_NE(app.createFlowController(), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST_F(GUIAppTest, NoFlowBuilderWithoutUsableApplicationInformation) {
  struct Case {
    const char* name;
    GUIApp::AppInfoFactory factory;
  };
  // The throwing lambda spells out its return type: deduced, it would be void and not convert to a
  // factory.
  const Case cases[] = {
      {"no factory", nullptr},
      {"no application information", [](auto&&...) { return std::shared_ptr<AppInfo>(); }},
      {"a factory that throws",
       [](auto&&...) -> std::shared_ptr<AppInfo> { throw std::runtime_error("no"); }},
      {"no declarations",
       [](const auto&, const auto& context, const auto&) {
         return std::make_shared<AppInfo>(nullptr, LangDB::create({}, {}), L"/any/layouts.xrc", context);
       }},
      {"no layout path",
       [](const auto&, const auto& context, const auto&) {
         // Starts from complete information so that the empty path is what makes this case fail.
         auto info = smallAppInfo(context);
         return std::make_shared<AppInfo>(info->getDialogInfo(), info->getWording(), L"", context);
       }},
  };
  for (const auto& c : cases) {
    GUIApp::setAppInfoFactory(c.factory);
    GUIApp app;
    // An exception that escaped here would end the test before the remaining cases, so the
    // throwing factory has to come back as null too.
    EXPECT_EQ(app.createFlowController(), nullptr) << c.name;
  }
}

}  // namespace
