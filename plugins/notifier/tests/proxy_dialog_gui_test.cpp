// The proxy-credential dialog as the notifier shows it: the root of a flow of its own, over the
// hidden dialog. Typed into and confirmed, it hands over what was typed once; Escaped, it hands
// over nothing; a repeated ask comes filled with the last values. The hidden dialog stays.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>

#include "flowui/UIConstants.h"
#include "plugins/notifier/Application.h"
#include "plugins/notifier/ProxyDialog.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"
#include "testsupport/log_capture.h"
#include "wording/LangDB.h"
#include "wording/LangDBManager.h"

using namespace tessaband::pandrelo;
namespace gui = tessaband::test::gui;

namespace {

// This binds during static initialisation, ahead of the test bodies; the first test checks that
// the path is not empty.
const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

// What the completion callback reported. The credentials are null both before a call and after a
// cancel, so the call count tells the two apart and also shows a repeated handover.
struct Completion {
  int calls = 0;
  bool confirmed = false;
  std::shared_ptr<ProxyAuthInfo> credentials;
};

// Each test gets a hidden dialog of its own, from which show() posts the real one. The controls
// are found by window name, so the static helpers hold no pointers between tests.
class ProxyDialogGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaband::test::LogCapture::enable(L"notifierproxygui");
    // The shipped wording, beside the test as beside the program.
    auto manager = LangDBManager::createLangDBManager(DESTINATION::Destination::create());
    ASSERT_TRUE(manager);
    m_wording = manager->getLangDB();
    m_dummy = new DummyDialog(nullptr, m_wording);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp stopped before the dialog was made, hence the
    // null check.
    if (m_dummy) m_dummy->Destroy();
    // wxWidgets puts off deleting a destroyed top-level window until the event loop is idle, so
    // the loop has to run a little here.
    gui::runFor(std::chrono::milliseconds(50));
  }

  // Shows the dialog and waits for its user id field.
  wxTextCtrl* show(const std::shared_ptr<ProxyDialogAppInfoFactory>& factory, Completion& completion) {
    // The callback keeps a reference to the caller's Completion, which must therefore live until
    // the dialog has answered. It is set before the post so that no answer can be missed.
    factory->setCompletionCallback([&completion](std::shared_ptr<ProxyAuthInfo> credentials, bool confirmed) {
      ++completion.calls;
      completion.confirmed = confirmed;
      completion.credentials = std::move(credentials);
    });
    m_dummy->postShowDialog(factory);
    wxTextCtrl* user = nullptr;
    gui::runUntil(
        [&] {
          // Looked up anew on each pass, because the field appears only once the event loop has
          // handled the post. If the time runs out, the last lookup is returned, null when there
          // is no such field.
          user = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("proxy_authentication_userid"));
          return user != nullptr && user->IsShownOnScreen();
        },
        std::chrono::seconds(20));
    return user;
  }

  static wxTextCtrl* password() {
    return dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("proxy_authentication_password"));
  }
  static wxCheckBox* save() {
    return dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName("proxy_authentication_save_information"));
  }
  // Once this is true, a field pointer got from show() is dangling and must not be used.
  static bool gone() { return wxWindow::FindWindowByName("proxy_authentication_userid") == nullptr; }

  std::shared_ptr<LangDB> m_wording;
  DummyDialog* m_dummy = nullptr;
};

TEST_F(ProxyDialogGuiTest, FirstTryTypedAndConfirmedHandsOverWhatWasTypedOnce) {
  ASSERT_FALSE(g_xrcPath.empty());
  // A remembered user id and a ticked box are passed on purpose: with the first-try flag true,
  // neither may show up in the dialog.
  auto factory = std::make_shared<ProxyDialogAppInfoFactory>(nullptr, L"http://proxy.example:8080", true,
                                                             L"alice", L"ignored", true);
  Completion completion;
  wxTextCtrl* user = show(factory, completion);
  ASSERT_TRUE(user) << "the dialog did not open";
  EXPECT_TRUE(tessaband::flowui::isDialogShownLockHeld());
  EXPECT_TRUE(user->GetValue().empty()) << "a first try starts empty";
  ASSERT_TRUE(save());
  EXPECT_FALSE(save()->GetValue());
  const auto faults = gui::findLayoutFaults(wxGetTopLevelParent(user));
  for (const auto& fault : faults) ADD_FAILURE() << fault.describe();

  ASSERT_TRUE(gui::typeText(user, "tessa"));
  ASSERT_TRUE(gui::typeText(password(), "s3cret pass"));
  // Keystrokes arrive through the event loop, so the value is awaited before the next step.
  ASSERT_TRUE(gui::runUntil([&] { return password()->GetValue() == "s3cret pass"; }));
  EXPECT_TRUE(password()->HasFlag(wxTE_PASSWORD));
  gui::click(save());
  ASSERT_TRUE(gui::runUntil([&] { return save()->GetValue(); }));
  // The search is limited to this dialog's own top-level window, so a button of the same name
  // elsewhere cannot be hit.
  gui::click(wxWindow::FindWindowByName("positive_button", wxGetTopLevelParent(user)));
  ASSERT_TRUE(gui::runUntil([&] { return completion.calls > 0 && gone(); }, std::chrono::seconds(10)));
  // The extra time lets a second callback arrive; without it the count of 1 could be checked too
  // early.
  gui::runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_TRUE(completion.confirmed);
  ASSERT_TRUE(completion.credentials);
  // The logon name is the account given to the factory, not the "tessa" typed into the field.
  EXPECT_EQ(completion.credentials->getLogonUserName(), L"alice");
  EXPECT_EQ(completion.credentials->getUserId(), L"tessa");
  EXPECT_EQ(completion.credentials->getPassword(), L"s3cret pass");
  EXPECT_TRUE(completion.credentials->isNeedRegistration());
  EXPECT_FALSE(tessaband::flowui::isDialogShownLockHeld());
  EXPECT_FALSE(m_dummy->IsBeingDeleted()) << "the hidden dialog stays";
}

TEST_F(ProxyDialogGuiTest, RepeatedAskShowsTheLastValuesAndEscapeHandsOverNothing) {
  // With the first-try flag false, the same arguments do fill the dialog: "lastuser" and the
  // ticked box, but never a password.
  auto factory = std::make_shared<ProxyDialogAppInfoFactory>(nullptr, L"http://proxy.example:8080", false,
                                                             L"alice", L"lastuser", true);
  Completion completion;
  wxTextCtrl* user = show(factory, completion);
  ASSERT_TRUE(user) << "the dialog did not open";
  EXPECT_EQ(user->GetValue(), "lastuser");
  EXPECT_TRUE(password()->GetValue().empty());
  EXPECT_TRUE(save()->GetValue());
  ASSERT_TRUE(gui::pressKey(user, WXK_ESCAPE));
  ASSERT_TRUE(gui::runUntil([&] { return completion.calls > 0 && gone(); }, std::chrono::seconds(10)));
  gui::runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_FALSE(completion.confirmed);
  EXPECT_FALSE(completion.credentials);
  EXPECT_FALSE(tessaband::flowui::isDialogShownLockHeld());
}

// A dialog that cannot be declared still answers the waiting request.
TEST_F(ProxyDialogGuiTest, DialogThatCannotBeBuiltReportsNothingTyped) {
  // The null wording is what keeps this dialog from being built.
  DummyDialog* noWording = new DummyDialog(nullptr, nullptr);
  auto factory = std::make_shared<ProxyDialogAppInfoFactory>(nullptr, L"u", true, L"alice", L"", false);
  Completion completion;
  // Set by hand because show() would wait for a field that never comes.
  factory->setCompletionCallback([&](std::shared_ptr<ProxyAuthInfo> credentials, bool confirmed) {
    ++completion.calls;
    completion.confirmed = confirmed;
    completion.credentials = std::move(credentials);
  });
  noWording->postShowDialog(factory);
  EXPECT_TRUE(gui::runUntil([&] { return completion.calls == 1; }));
  EXPECT_FALSE(completion.confirmed);
  // TearDown destroys only the fixture's dialog, so this one is destroyed here; the event loop run
  // there lets the deletion finish.
  noWording->Destroy();
}

}  // namespace
