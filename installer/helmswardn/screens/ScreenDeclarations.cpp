/*
 * Declares the whole GUI as data, from the bottom up: items go into a panel, the panel into a
 * frame, the frame into a dialog, and the finished dialog into its parent. The Declaration object
 * carries the one model container, ModelAPI and wording that the steps share, and gives each panel
 * the factory its controller comes from later. createDialogInfo runs the steps in a fixed order
 * and checks the models last, once they are all declared. createGUIAppInfo then bundles the tree
 * with the wording, the destination and the machine's delay.
 */
#include "installer/helmswardn/screens/ScreenDeclarations.h"

#include <string>
#include <utility>
#include <vector>

#include "common/InstanceTiming.h"
#include "common/UILanguage.h"
#include "flowui/FrameViews.h"
#include "flowui/UIConstants.h"
#include "flowui/ViewModel.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/screens/AvailableProgramPanelController.h"
#include "installer/helmswardn/screens/CheckUpdateControllers.h"
#include "installer/helmswardn/screens/DownloadInstallerPanelController.h"
#include "installer/helmswardn/screens/ErrorDialogControllers.h"
#include "installer/helmswardn/screens/ForcibilyUpdateProgramPanelController.h"
#include "installer/helmswardn/screens/MainPanelController.h"
#include "installer/helmswardn/screens/ScreenControllerFactory.h"
#include "installer/helmswardn/screens/TopLevelDummyPanelController.h"
#include "installer/helmswardn/screens/UpdatableProgramPanelController.h"
#include "installer/helmswardn/screens/UpdatedProgramPanelController.h"
#include "installer/helmswardn/screens/common/CommonDialogs.h"
#include "installer/helmswardn/screens/common/ProgramListGrids.h"
#include "programhelpers/Destination.h"
#include "programhelpers/VersionInfoUtl.h"
#include "wording/LangDB.h"

namespace tessaband::helmswardn {

namespace {

using flowui::DialogInfo;
using flowui::FrameInfo;
using flowui::ID;
using flowui::PanelInfo;
using flowui::ViewModelContainer;

constexpr const wchar_t* kUpdateModeSelector = L"update_settings_update_mode_selector";
// These ids serve twice, as an entry in a radio button's choices and as its initial selection, so
// both uses have to stay the same string.
constexpr const wchar_t* kManualUpdate = L"update_settings_manual_update";
constexpr const wchar_t* kParticipate = L"log_transmission_participation_participate";
constexpr const wchar_t* kDoNotParticipate = L"log_transmission_participation_donot_participate";

// Makes a fresh NullConstraint on each call, so no two items share a constraint object.
std::shared_ptr<flowui::Constraint> noRule() { return std::make_shared<flowui::NullConstraint>(); }

// Pairs each value with a constraint of its own and keeps the given order; an empty list gives
// empty choices.
PanelInfo::Choices choices(const std::vector<std::wstring>& values) {
  PanelInfo::Choices out;
  for (const auto& value : values) out.push_back({value, noRule()});
  return out;
}

// Everything the declaration steps share.
class Declaration {
 public:
  // The three pointers are taken by value and moved into the members, so this object holds its own
  // share of each for as long as the declaration runs.
  Declaration(std::shared_ptr<ViewModelContainer> models, std::shared_ptr<ModelAPI> model,
              std::shared_ptr<LangDB> wording)
      : m_models(std::move(models)), m_model(std::move(model)), m_wording(std::move(wording)) {}

  // T needs a static create that takes the id, the models, the ModelAPI and the handler factories,
  // since SpecialPanelControllerFactory calls exactly that. No controller exists yet after this
  // call.
  template <typename T>
  flowui::PanelControllerFactory* special(const std::wstring& id) const {
    // A new raw pointer per call, which no code here deletes; callers hand it straight on to a
    // panel or a dialog creator, so it should not be kept or used for two panels.
    return new SpecialPanelControllerFactory<T>(id, m_models, m_model);
  }
  // For panels whose controller works from the models alone: the factory gets no ModelAPI, so a
  // page that has to call the engine needs special() instead.
  flowui::PanelControllerFactory* plain(const std::wstring& id) const {
    return new flowui::PanelControllerFactory(id, m_models);
  }
  // Callers use the same string in the panel's id and in the factory, so that controller and panel
  // go by one name.
  PanelInfo panel(const ID& id, flowui::PanelControllerFactory* factory) const {
    return PanelInfo(id, m_models, factory, m_wording);
  }
  // The frame and its view factory get the same name. firstPanel has to be the id of a panel that
  // the caller appends, for example "launch_program" for the splash frame.
  static FrameInfo flowFrame(const std::wstring& name, const std::wstring& firstPanel) {
    return FrameInfo(name, firstPanel, new flowui::FlowFrameViewFactory(name));
  }

  const std::shared_ptr<ViewModelContainer>& models() const { return m_models; }
  const std::shared_ptr<ModelAPI>& model() const { return m_model; }
  const std::shared_ptr<LangDB>& wording() const { return m_wording; }

 private:
  std::shared_ptr<ViewModelContainer> m_models;
  std::shared_ptr<ModelAPI> m_model;
  std::shared_ptr<LangDB> m_wording;
};

// The stored mode, or manual update when nothing is stored. A stored value passes unchanged, so it
// has to be one of the choice ids in updateSettingsPanel.
std::wstring initialUpdateMode(ModelAPI& model) {
  const std::wstring stored = model.getAutoUpdateSetting();
  return stored.empty() ? std::wstring(kManualUpdate) : stored;
}

// Only a stored 1 counts as participation; 0, another number or a missing repository all give
// "donot_participate". The pointer is tested first, so the setting is not read through null.
std::wstring initialParticipation(ModelAPI& model) {
  return model.m_repository && model.m_repository->readLogTransmissionSetting() == 1 ? kParticipate
                                                                                     : kDoNotParticipate;
}

// The licence text is loaded into the out parameter first, because createVersionText joins it with
// the program name looked up under "$manager".
std::wstring aboutText(const LangDB& wording) {
  std::wstring licence;
  ResourceUtl::loadResourceText(nullptr, licence);
  return VersionInfoUtl::createVersionText(wording.lookup(L"$manager", {}), licence);
}

// The frame of a dialog with a progress bar, on the layout "progressdialog". The closing name is
// derived from the id: "check_update" gives "check_update_closing", the very string that the
// panel's closing button carries, so renaming one means renaming the other.
DialogInfo progressDialog(const Declaration& d, const std::wstring& id, const PanelInfo& panel) {
  DialogInfo dialog(ID(id, L"progressdialog"), d.models(), id + L"_closing");
  dialog.appendFrameInfo(Declaration::flowFrame(L"progressdialog_main_frame", id).appendPanelInfo(panel));
  return dialog;
}

// The counterpart of progressDialog for the two program lists, on the layout "result_subdialog"
// and with the same derived closing name.
DialogInfo resultDialog(const Declaration& d, const std::wstring& id, const PanelInfo& panel) {
  DialogInfo dialog(ID(id, L"result_subdialog"), d.models(), id + L"_closing");
  dialog.appendFrameInfo(Declaration::flowFrame(L"result_subdialog_main_frame", id).appendPanelInfo(panel));
  return dialog;
}

DialogInfo downloadInstallerDialog(const Declaration& d) {
  const std::wstring id = L"download_installer";
  PanelInfo panel = d.panel(ID(id, L"progress"), d.special<DownloadInstallerPanelController>(id));
  // Each pair in a dynamic text binds a placeholder of the wording to the name of a model. The
  // percent text reads the progress bar's own model, so a bar value of 42 also supplies
  // "$progress", and the controller has one number to set, not two.
  panel
      .appendStaticText(ID(L"download_installer_progress_message", L"progress_message"),
                        L"download_installer_progress_message_getinfo", noRule(), false)
      .appendDynamicText(ID(L"download_installer_progress_submessage", L"progress_submessage"),
                         L"download_installer_progress_submessage",
                         {{L"$downloadedfilesize", L"downloaded_mbytes"}, {L"$filesize", L"download_mbytes"}},
                         noRule())
      .appendProgressBar(ID(L"download_installer_progress_bar", L"progress_bar"), L"0", noRule())
      .appendDynamicText(ID(L"download_installer_progress_percent", L"progress_percent"),
                         L"download_installer_progress_percent",
                         {{L"$progress", L"download_installer_progress_bar"}}, noRule())
      .appendClosingButton(ID(L"download_installer_cancel_btn", L"cancel"), L"download_installer_closing",
                           true);
  return progressDialog(d, id, panel);
}

// The id of the update button is also the key under which UpdatableProgramPanelController
// registers its callback, so the two have to change together.
DialogInfo updatableProgramDialog(const Declaration& d) {
  const std::wstring id = L"updatable_program";
  PanelInfo panel = d.panel(ID(id), d.special<UpdatableProgramPanelController>(id));
  panel.appendStaticText(ID(L"updatable_program_message"), L"updatable_program_message", noRule(), false)
      .appendStaticText(ID(L"updatable_program_list_label"), L"updatable_program_list_label", noRule(), false)
      .appendPushButtonWithCallback(ID(L"updatable_program_update_btn", L"update"), noRule(), true)
      .appendClosingButton(ID(L"updatable_program_cancel_update_btn", L"cancel_update"),
                           L"updatable_program_closing", false);
  // Takes the panel by reference and adds the list to it, so it has to run before the panel goes
  // into its dialog.
  appendUpdatableProgramList(panel);
  return resultDialog(d, id, panel);
}

// Built like the download dialog, but with one fixed message and no size line. Here too the
// percent text follows the model of the bar.
DialogInfo checkUpdateDialog(const Declaration& d) {
  const std::wstring id = L"check_update";
  PanelInfo panel = d.panel(ID(id, L"progress"), d.special<CheckUpdatePanelController>(id));
  panel
      .appendStaticText(ID(L"check_update_progress_message", L"progress_message"),
                        L"check_update_progress_message", noRule(), false)
      .appendProgressBar(ID(L"check_update_progress_bar", L"progress_bar"), L"0", noRule())
      .appendDynamicText(ID(L"check_update_progress_percent", L"progress_percent"),
                         L"check_update_progress_percent", {{L"$progress", L"check_update_progress_bar"}},
                         noRule())
      .appendClosingButton(ID(L"check_update_cancel_btn", L"cancel"), L"check_update_closing", true);
  return progressDialog(d, id, panel);
}

// The OK and cancel buttons of the main dialog, kept in a panel of their own so that none of the
// five pages has to declare them. "main_closing" is also the closing name given to the main dialog
// in createDialogInfo.
PanelInfo mainButtonPanel(const Declaration& d) {
  const std::wstring id = L"maindialog_button_panel";
  PanelInfo panel = d.panel(ID(id), d.special<MainPanelController>(id));
  panel.appendPushButtonWithCallback(ID(L"main_ok_btn", L"ok"), noRule(), true)
      .appendClosingButton(ID(L"main_cancel_btn", L"cancel"), L"main_closing", false);
  return panel;
}

// The version and licence text is made once, while the tree is built, and is not looked up again
// when the page opens. The wording is dereferenced here, so it must not be null.
PanelInfo aboutPanel(const Declaration& d) {
  PanelInfo panel = d.panel(ID(L"about"), d.plain(L"about"));
  panel.appendStaticText(ID(L"about_title"), L"about_title", noRule(), true)
      .appendTextCtrl(ID(L"about_lisence_text"), aboutText(*d.wording()), -1, noRule(),
                      UILanguage::isRTLLayoutLang());
  return panel;
}

// initialParticipation returns one of the two ids listed as choices, so the radio button starts on
// an entry that exists.
PanelInfo logTransmissionPanel(const Declaration& d) {
  PanelInfo panel = d.panel(ID(L"log_transmission"), d.plain(L"log_transmission"));
  panel.appendStaticText(ID(L"log_transmission_title"), L"log_transmission_title", noRule(), true)
      .appendStaticText(ID(L"log_transmission_message"), L"log_transmission_message", noRule(), false)
      .appendGroupBox(ID(L"log_transmission_participation_selector_group"), 18, 348, 80, noRule())
      .appendRadioButton(ID(L"log_transmission_participation_selector"), initialParticipation(*d.model()),
                         choices({kParticipate, kDoNotParticipate}), noRule());
  return panel;
}

// The stored setting is used as it comes, with no fallback here as initialUpdateMode has; it is
// expected to be one of the two choice ids below.
PanelInfo driversNotificationPanel(const Declaration& d) {
  const std::wstring id = L"updatable_drivers_notification";
  PanelInfo panel = d.panel(ID(id), d.plain(id));
  panel
      .appendStaticText(ID(L"updatable_drivers_notification_title"), L"updatable_drivers_notification_title",
                        noRule(), true)
      .appendStaticText(ID(L"updatable_drivers_notification_message"),
                        L"updatable_drivers_notification_message", noRule(), false)
      .appendRadioButton(ID(L"updatable_drivers_notification_update_mode_selector"),
                         d.model()->getUpdatableDriversNotificationSetting(),
                         choices({L"updatable_drivers_notification_setting_notify",
                                  L"updatable_drivers_notification_setting_donot_notify"}),
                         noRule());
  return panel;
}

// The three modes use ids, not display texts, and initialUpdateMode selects the first of them when
// nothing is stored.
PanelInfo updateSettingsPanel(const Declaration& d) {
  PanelInfo panel = d.panel(ID(L"update_settings"), d.plain(L"update_settings"));
  panel.appendStaticText(ID(L"update_settings_title"), L"update_settings_title", noRule(), true)
      .appendGroupBox(ID(L"update_settings_update_mode_selector_group"), 14, 73, 120, noRule())
      .appendRadioButton(
          ID(kUpdateModeSelector), initialUpdateMode(*d.model()),
          choices({kManualUpdate, L"update_settings_auto_update_notify", L"update_settings_auto_update"}),
          noRule());
  return panel;
}

// The first page of the list book. TopLevelDummyPanelController returns here by the id
// "available_program" and names the message item at the end of this panel as its parameter, so
// both strings are shared with that class.
PanelInfo availableProgramPanel(const Declaration& d) {
  const std::wstring id = L"available_program";
  PanelInfo panel = d.panel(ID(id), d.special<AvailableProgramPanelController>(id));
  appendAvailableProgramList(panel);
  panel.appendStaticText(ID(L"available_program_title"), L"available_program_title", noRule(), true)
      .appendStaticText(ID(L"available_program_list_label"), L"available_program_list_label", noRule(), false)
      .appendPushButton(ID(L"available_program_check_update_btn"), L"check_update", noRule(), L"", {},
                        nullptr, false)
      .appendStaticText(ID(L"available_program_check_update_message"), L"", noRule(), false);
  return panel;
}

// Declares the list only; its rows come from UpdatedProgramPanelController::onPreShow, each time
// the dialog is about to show.
DialogInfo updatedProgramDialog(const Declaration& d) {
  const std::wstring id = L"updated_program";
  PanelInfo panel = d.panel(ID(id), d.special<UpdatedProgramPanelController>(id));
  panel.appendStaticText(ID(L"updated_program_message"), L"updated_program_message", noRule(), false)
      .appendStaticText(ID(L"updated_program_list_label"), L"updated_program_list_label", noRule(), false)
      .appendClosingButton(ID(L"updated_program_ok_btn", L"ok"), L"updated_program_closing", true);
  appendUpdatedProgramList(panel);
  return resultDialog(d, id, panel);
}

// Has the same shape as a progress dialog, but is put together by hand because it uses the layout
// "splashdialog" and a frame of its own. The bitmap name is settled by the caller.
DialogInfo launchProgramDialog(const Declaration& d, const std::wstring& splash) {
  const std::wstring id = L"launch_program";
  PanelInfo panel = d.panel(ID(id), d.special<LaunchSplashPanelController>(id));
  // The image's model name repeats the prefix: id plus suffix gives
  // "launch_program_launch_program_splash_image", while its layout name stays
  // "launch_program_splash_image".
  panel
      .appendStaticBitmap(ID(id + L"_launch_program_splash_image", L"launch_program_splash_image"), splash,
                          noRule())
      .appendStaticText(ID(L"launch_program_progress_message", L"progress_message"),
                        L"launch_program_progress_message_launching", noRule(), false)
      .appendProgressBar(ID(L"launch_program_progress_bar", L"progress_bar"), L"0", noRule())
      .appendDynamicText(ID(L"launch_program_progress_percent", L"progress_percent"),
                         L"launch_program_progress_percent", {{L"$progress", L"launch_program_progress_bar"}},
                         noRule())
      .appendClosingButton(ID(L"launch_program_cancel_btn", L"cancel"), L"launch_program_closing", true);
  DialogInfo dialog(ID(id, L"splashdialog"), d.models(), L"launch_program_closing");
  dialog.appendFrameInfo(Declaration::flowFrame(L"splashdialog_main_frame", id).appendPanelInfo(panel));
  return dialog;
}

}  // namespace

// The null test comes first, so isExport is asked only of a real destination. A missing
// destination therefore gets the same picture as an export one.
std::wstring splashBitmapName(const std::shared_ptr<DESTINATION::Destination>& destination) {
  return destination && !destination->isExport() ? L"splash_marvu" : L"splash_nonbrand";
}

std::shared_ptr<DialogInfo> createDialogInfo(const std::shared_ptr<ModelAPI>& model,
                                             const std::shared_ptr<DESTINATION::Destination>& destination,
                                             const std::shared_ptr<LangDB>& wording) {
  // 1 and 2: the container and the root, or nothing at all.
  const auto models = std::make_shared<ViewModelContainer>();
  auto root =
      std::make_shared<DialogInfo>(ID(L"topleveldummydialog"), models, L"topleveldummydialog_closing");
  // This has to stand before the panel steps, as several of them dereference the ModelAPI to read
  // initial values. The container and the root made above are released on this return.
  if (!model) return nullptr;
  // From here on every panel and dialog is made over the same container, which lets a controller
  // reach by name the models of another panel.
  const Declaration d(models, model, wording);
  // 3 to 5: the splash picture; the licence text and the factories come with their panels.
  const std::wstring splash = splashBitmapName(destination);

  // 6: the sub-dialogs of the main dialog, then its panels, the main dialog and the root's.
  const DialogInfo proxy = createProxyAuthenticationDialogInfo(
      models, wording, d.special<ProxyAuthPanelController>(L"proxy_authentication_dialog"));
  const DialogInfo cantTryAgain = createCantTryAgainErrorDialogInfo(
      models, wording, d.special<CantTryAgainErrorPanelController>(L"cant_try_again_error"));
  const DialogInfo tryAgain = createTryAgainErrorDialogInfo(
      models, wording, d.special<TryAgainErrorPanelController>(L"try_again_error"));
  const DialogInfo cancel =
      createCancelDialogInfo(models, wording, d.special<CancelPanelController>(L"cancel_dialog"));
  const DialogInfo download = downloadInstallerDialog(d);
  // Of the six common dialogs, this one alone gets a plain factory, so its controller works
  // without the ModelAPI.
  const DialogInfo latest =
      createLatestVersionDialogInfo(models, wording, d.plain(L"latest_tessaband"), 3, L"");
  const DialogInfo forced = createForcedUpdateDialogInfo(
      models, wording, d.special<ForcibilyUpdateProgramPanelController>(L"forcibly_update_program"), 3, L"");
  const DialogInfo updatable = updatableProgramDialog(d);
  const DialogInfo check = checkUpdateDialog(d);

  // The main dialog has two frames: this one for the buttons and the list book for the pages, so
  // changing the page leaves the buttons alone.
  FrameInfo subFrame = Declaration::flowFrame(L"maindialog_sub_frame", L"maindialog_button_panel");
  subFrame.appendPanelInfo(mainButtonPanel(d));
  // The book opens on "available_program", which has to be among the pages appended below. Its two
  // colours are a light grey, 228 in each channel, and white.
  FrameInfo book(L"maindialog_listbook", L"available_program",
                 new flowui::ListBookFrameViewFactory(
                     L"maindialog_listbook", std::make_shared<flowui::ComponentColor>(228, 228, 228),
                     std::make_shared<flowui::ComponentColor>(255, 255, 255)));
  const PanelInfo about = aboutPanel(d);
  const PanelInfo logTransmission = logTransmissionPanel(d);
  const PanelInfo drivers = driversNotificationPanel(d);
  const PanelInfo updateSettings = updateSettingsPanel(d);
  const PanelInfo available = availableProgramPanel(d);
  // The pages go in by this order, not by the order in which they were built above, so a page is
  // moved by moving its line here.
  book.appendPanelInfo(available)
      .appendPanelInfo(updateSettings)
      .appendPanelInfo(drivers)
      .appendPanelInfo(logTransmission)
      .appendPanelInfo(about);

  // 7: the main dialog, then the root.
  DialogInfo mainDialog(ID(L"maindialog"), models, L"main_closing");
  // Each part is complete by now, so nothing has to be added to a panel or sub-dialog after its
  // parent has taken it. The dialogs appended here are the ones that open over the main dialog.
  mainDialog.useApplicationIcon()
      .appendFrameInfo(book)
      .appendFrameInfo(subFrame)
      .appendSubDialogInfo(check)
      .appendSubDialogInfo(updatable)
      .appendSubDialogInfo(forced)
      .appendSubDialogInfo(latest)
      .appendSubDialogInfo(download)
      .appendSubDialogInfo(cancel)
      .appendSubDialogInfo(tryAgain)
      .appendSubDialogInfo(cantTryAgain)
      .appendSubDialogInfo(proxy);
  // These two belong to the root, not to the main dialog, because they appear before it; their
  // results go to TopLevelDummyPanelController.
  const DialogInfo updated = updatedProgramDialog(d);
  const DialogInfo launch = launchProgramDialog(d, splash);

  FrameInfo rootFrame = Declaration::flowFrame(L"topleveldummydialog_main_frame", L"toplevel_dummy_panel");
  rootFrame.appendPanelInfo(
      d.panel(ID(L"toplevel_dummy_panel"), d.special<TopLevelDummyPanelController>(L"toplevel_dummy_panel")));
  // The main dialog is appended only after all its frames and sub-dialogs are in, which makes this
  // the last structural step.
  root->appendFrameInfo(rootFrame)
      .appendSubDialogInfo(launch)
      .appendSubDialogInfo(updated)
      .appendSubDialogInfo(mainDialog);

  // 8: every model has a rule result before the first screen shows.
  models->revalidateAll();
  return root;
}

std::shared_ptr<flowui::AppInfo> createGUIAppInfo(
    const std::shared_ptr<ModelAPI>& model, const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDB>& wording) {
  // A null tree is passed on without a test here; createAppInfo answers it with a null bundle.
  auto info =
      flowui::AppInfo::createAppInfo(createDialogInfo(model, destination, wording), wording, destination);
  // The delay depends on the machine and not on the declaration, so it is set afterwards, and only
  // when there is a bundle to set it on.
  if (info) info->setScreenChangeDelay(InstanceTiming::machine().screenChangeDelay);
  return info;
}

}  // namespace tessaband::helmswardn
