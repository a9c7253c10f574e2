// The three program lists' rows and the four program-list screens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/screens/AvailableProgramPanelController.h"
#include "installer/helmswardn/screens/ForcibilyUpdateProgramPanelController.h"
#include "installer/helmswardn/screens/ProgramListFill.h"
#include "installer/helmswardn/screens/UpdatableProgramPanelController.h"
#include "installer/helmswardn/screens/UpdatedProgramPanelController.h"
#include "installer/helmswardn/screens/tests/screens_fixture.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {
namespace {

namespace fs = std::filesystem;
using flowui::ModelTableModel;
using flowui::UIEvent;
using test::Journal;
using test::makeEvent;
using Table = std::vector<std::vector<std::wstring>>;
using UIEventPtrMaker = std::function<flowui::UIEventPtr()>;

// Each text field gets the prefix plus its own suffix, so an expected cell such as a_new shows
// which field of the program a row was built from.
std::shared_ptr<ProgramInfo> program(const std::wstring& n, std::uint32_t state) {
  return std::make_shared<ProgramInfo>(n + L"_name", n + L"_version", n + L"_date", n + L"_description",
                                       n + L"_new", state);
}

// Adds a table model of four columns holding one old row.
std::shared_ptr<ModelTableModel> addTable(flowui::ViewModelContainer& models, const std::wstring& name) {
  // The old row has a single cell although four columns are declared. A fill that appended instead
  // of replacing would leave this row in front of the expected ones.
  auto table = std::make_shared<ModelTableModel>(
      name, ModelTableModel::Table{{L"c1", L"c2", L"c3", L"c4"}, {{{L"old", nullptr}}}}, nullptr);
  models.addModel(table);
  return table;
}

// Keeps only the text of each cell. A model attached to a cell is dropped here, so a test that
// cares about it has to walk getRows itself.
Table cells(const ModelTableModel& table) {
  Table out;
  for (const auto& row : table.getRows()) {
    // The row is added before its cells, so a row without cells still shows up as an empty vector
    // and counts in comparisons.
    out.emplace_back();
    for (const auto& cell : row) out.back().push_back(cell.text);
  }
  return out;
}

// Adds nothing of its own: models, engine, notification and machine, used throughout the tests,
// come from ScreenTest.
class ProgramListTest : public test::ScreenTest {};

TEST_F(ProgramListTest, RowsOfTheThreeLists) {
  // The two states differ because the updatable list turns the state into a wording id: 0 gives
  // program_list_update_state_update and 1 gives program_list_update_state_new.
  const ProgramInfoList programs = {program(L"a", 0), program(L"b", 1)};
  auto updatable = addTable(*models, L"updatable_program_list");
  auto updated = addTable(*models, L"updated_program_list");
  auto available = addTable(*models, L"available_program_list");

  fillUpdatableProgramList(models, programs);
  EXPECT_EQ(cells(*updatable),
            (Table{{L"a_name", L"program_list_update_state_update", L"a_new", L"a_description"},
                   {L"b_name", L"program_list_update_state_new", L"b_new", L"b_description"}}));
  // The second column is the new version here, while the available list below shows the plain
  // version. The distinct suffixes make a mix-up of the two visible.
  fillUpdatedProgramList(models, programs);
  EXPECT_EQ(cells(*updated), (Table{{L"a_name", L"a_new", L"a_date", L"a_description"},
                                    {L"b_name", L"b_new", L"b_date", L"b_description"}}));
  fillAvailableProgramList(models, programs);
  EXPECT_EQ(cells(*available), (Table{{L"a_name", L"a_version", L"a_date", L"a_description"},
                                      {L"b_name", L"b_version", L"b_date", L"b_description"}}));
  // The comparisons above see text only, so the absence of cell models is checked separately.
  for (const auto& row : updatable->getRows())
    for (const auto& cell : row) EXPECT_FALSE(cell.model);

  // An empty list leaves no rows.
  fillUpdatableProgramList(models, {});
  // The table held two rows from the first fill, so this also shows that a fill replaces what was
  // there.
  EXPECT_TRUE(updatable->getRows().empty());
}

TEST_F(ProgramListTest, FillWithoutTableChangesNothing) {
  // No model of the name; a model of the name that is no table; no container.
  fillUpdatedProgramList(models, {program(L"a", 0)});
  // The name matches but the type does not, so the fill has to check what kind of model it found
  // before it writes rows.
  models->addModel(
      std::make_shared<flowui::StringModel>(L"available_program_list", L"text", false, 0, nullptr));
  fillAvailableProgramList(models, {program(L"a", 0)});
  std::wstring value;
  ASSERT_TRUE(models->getString(L"available_program_list", value));
  EXPECT_EQ(value, L"text");
  // Nothing is asserted afterwards; the call passes by returning normally with a null container.
  fillUpdatableProgramList(nullptr, {program(L"a", 0)});
}

TEST_F(ProgramListTest, UpdatedAndAvailableScreensFillFromTheEngine) {
  engine->programs->updated = {program(L"u", 2)};
  engine->programs->available = {program(L"x", 2), program(L"y", 2)};
  auto updated = addTable(*models, L"updated_program_list");
  auto available = addTable(*models, L"available_program_list");
  // The message starts empty, so the text seen later can only have come from the event's
  // parameter.
  models->addModel(std::make_shared<flowui::StringModel>(L"available_program_check_update_message", L"", true,
                                                         0, nullptr));

  auto updatedScreen = UpdatedProgramPanelController::create(L"updated_program", models, engine->model, {});
  auto availableScreen =
      AvailableProgramPanelController::create(L"available_program", models, engine->model, {});
  ASSERT_TRUE(updatedScreen && availableScreen);
  // The screens send their requests through this object, so it is set before the first event
  // reaches them.
  ASSERT_TRUE(updatedScreen->setNotification(notification) && availableScreen->setNotification(notification));

  updatedScreen->receiveUIEvent(makeEvent(L"updated_program", UIEvent::PRE_SHOW));
  EXPECT_EQ(cells(*updated), (Table{{L"u_name", L"u_new", L"u_date", L"u_description"}}));
  updatedScreen->receiveUIEvent(makeEvent(L"updated_program", UIEvent::CLOSING));

  // Reads the model anew at each call and starts from an empty string, so a missing model fails
  // the comparisons below instead of repeating an earlier value.
  const auto message = [&] {
    std::wstring value;
    models->getString(L"available_program_check_update_message", value);
    return value;
  };
  availableScreen->receiveUIEvent(
      makeEvent(L"available_program", UIEvent::PRE_SHOW, L"available_program_check_update_message"));
  EXPECT_EQ(message(), L"available_program_check_update_message");
  EXPECT_EQ(cells(*available).size(), 2u);
  // Shown again with an empty parameter: the message stays.
  engine->programs->available = {program(L"z", 2)};
  // The engine's list was exchanged after the first showing. Getting one z row in place of the two
  // earlier ones shows that every PRE_SHOW here reads the engine again.
  availableScreen->receiveUIEvent(makeEvent(L"available_program", UIEvent::PRE_SHOW));
  EXPECT_EQ(message(), L"available_program_check_update_message");
  EXPECT_EQ(cells(*available), (Table{{L"z_name", L"z_version", L"z_date", L"z_description"}}));

  // Both screens share this notification, and the one entry comes from the CLOSING event of the
  // updated screen. Showing either screen therefore requests nothing.
  EXPECT_EQ(notification->requests(), Journal{L"requestClosePopup(updated_program,updated_program)"});
}

// The updatable dialog leaves over the default wording again, whichever way; the forced-update
// dialog does not touch the wording.
TEST_F(ProgramListTest, WaysOutOfTheUpdateQuestions) {
  const fs::path installed = machine->path() / "installed";
  const fs::path package = machine->path() / "package";
  fs::create_directories(installed);
  fs::create_directories(package);
  // English is the default and no locales are listed, so the installed english.json is the table
  // in use. Both folders define program_a with different texts, which lets one lookup tell which
  // wording is active.
  std::ofstream(installed / "wording.json") << R"({"default": "english", "locales": []})";
  std::ofstream(installed / "english.json") << R"({"program_a": "Installed wording"})";
  std::ofstream(package / "english.json") << R"({"program_a": "Package wording"})";
  auto wording = LangDBManager::createLangDBManager(nullptr, installed.wstring());
  ASSERT_TRUE(wording);
  // The controllers are given the model and not the wording manager, so the manager has to be in
  // place here before a screen can restore its wording.
  engine->model->m_lang_db_manager = wording;
  // Asks the manager for its LangDB at each call. Holding on to one LangDB could miss a table that
  // the manager switched to in between.
  const auto text = [&] { return wording->getLangDB()->lookup(L"program_a", {}); };

  struct Case {
    const wchar_t* panel;
    UIEventPtrMaker event;
    std::wstring request;
    bool restores;
  };
  // Each dialog is left twice, once through its button and once through CLOSING. The button leads
  // on to download_installer, while CLOSING only closes the popup.
  const Case cases[] = {
      {L"updatable_program", [] { return makeEvent(L"updatable_program_update_btn", UIEvent::CLICK); },
       L"requestClosePopupAndTransition(updatable_program,download_installer,)", true},
      {L"updatable_program", [] { return makeEvent(L"updatable_program", UIEvent::CLOSING); },
       L"requestClosePopup(updatable_program,updatable_program)", true},
      {L"forcibly_update_program",
       [] { return makeEvent(L"forcibly_update_program_yes_btn", UIEvent::CLICK); },
       L"requestClosePopupAndTransition(forcibly_update_program,download_installer,)", false},
      {L"forcibly_update_program", [] { return makeEvent(L"forcibly_update_program", UIEvent::CLOSING); },
       L"requestClosePopup(forcibly_update_program,forcibly_update_program)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request);
    ASSERT_TRUE(wording->overlayWording(package.wstring()));
    // Makes sure the overlay took effect. Without this, a screen that restores nothing could still
    // pass the check for the installed wording.
    ASSERT_EQ(text(), L"Package wording");
    // The two create calls return different pointer types, so the first is converted to the base
    // pointer explicitly to give the conditional a common type.
    std::shared_ptr<flowui::PanelController> screen =
        std::wstring(c.panel) == L"updatable_program"
            ? std::shared_ptr<flowui::PanelController>(
                  UpdatableProgramPanelController::create(c.panel, models, engine->model, {}))
            : ForcibilyUpdateProgramPanelController::create(c.panel, models, engine->model, {});
    ASSERT_TRUE(screen && screen->setNotification(notification));
    // The notification is shared by all cases, so requests of the previous case have to go before
    // the journal is compared with a single entry.
    notification->clear();
    screen->receiveUIEvent(c.event());
    EXPECT_EQ(notification->requests(), Journal{c.request});
    EXPECT_EQ(text(), c.restores ? L"Installed wording" : L"Package wording");
    // After the forced-update cases the package wording is still active. Resetting it here lets
    // every case start from the installed wording.
    wording->restoreDefaultWording();
  }
}

// Each create is given a valid model container and a null facade, so the empty result can be put
// down to the facade alone.
TEST_F(ProgramListTest, NoScreenWithoutModelFacade) {
  EXPECT_FALSE(UpdatableProgramPanelController::create(L"updatable_program", models, nullptr, {}));
  EXPECT_FALSE(
      ForcibilyUpdateProgramPanelController::create(L"forcibly_update_program", models, nullptr, {}));
  EXPECT_FALSE(UpdatedProgramPanelController::create(L"updated_program", models, nullptr, {}));
  EXPECT_FALSE(AvailableProgramPanelController::create(L"available_program", models, nullptr, {}));
}

}  // namespace
}  // namespace tessaband::helmswardn
