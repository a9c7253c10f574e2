/*
 * Declares the common dialogs as data for the flow framework, which later builds windows from it.
 * Each public function fills a CommonDialogBuilder and passes it to declareCommonDialog with a
 * message screen and a button row. That function checks the inputs, creates the DialogInfo, adds
 * the main frame with the message panel, then adds the sub frame with the buttons. The steps share
 * the builder and the growing DialogInfo. The button step must run once per builder, because it
 * takes the controller factory out of it.
 */
#include "installer/helmswardn/screens/common/CommonDialogs.h"

#include <utility>

#include "flowui/FrameViews.h"
#include "flowui/UIConstants.h"
#include "wording/LangDB.h"

namespace tessaband::helmswardn {

namespace {

using flowui::DialogInfo;
using flowui::FlowFrameViewFactory;
using flowui::FrameInfo;
using flowui::ID;
using flowui::PanelInfo;

// Makes a new NullConstraint on each call, so no two items share a constraint object.
std::shared_ptr<flowui::Constraint> noRule() { return std::make_shared<flowui::NullConstraint>(); }

// The picture name of the kind; empty for a kind without one.
std::wstring pictureOf(std::int32_t kind) {
  // Looking up with find leaves the shared table unchanged when the kind is unknown; such a kind
  // takes the end() branch.
  const auto entry = flowui::g_messageDialogKindNames.find(kind);
  return entry == flowui::g_messageDialogKindNames.end() ? std::wstring() : entry->second;
}

// The ID pairs the dialog's own name with the name of the layout, which is how several dialogs can
// use one layout. The closing id set here is the same one that the closing buttons receive later.
DialogInfo declareDialog(const CommonDialogBuilder& builder) {
  return DialogInfo(ID(builder.dialogId, flowui::names::common_dialog), builder.container, builder.closingId);
}

// The message frame with a panel that has no logic of its own.
FrameInfo messageFrame(const CommonDialogBuilder& builder) {
  // The frame takes the dialog id as its second argument, which ties it to the dialog being
  // declared.
  return FrameInfo(names::common_main_frame, builder.dialogId,
                   new FlowFrameViewFactory(names::common_main_frame));
}

// The xrcName selects the panel's layout, while the panel's own name stays the dialog id. The
// dummy controller factory fills the controller's place, so that the real one remains in the
// builder for the button panel.
PanelInfo messagePanel(const CommonDialogBuilder& builder, const wchar_t* xrcName) {
  return PanelInfo(ID(builder.dialogId, xrcName), builder.container,
                   new flowui::DummyPanelControllerFactory(builder.dialogId, builder.container),
                   builder.wording);
}

// Picture and message, the first items of both message screens.
PanelInfo& appendPictureAndMessage(PanelInfo& panel, const CommonDialogBuilder& builder, bool takeItemName) {
  // For the cancel dialog, kind 3 gives the picture "information" and the item name
  // "cancel_dialog_information". A kind without a picture leaves the name ending in "_" and an
  // empty picture name.
  const std::wstring picture = pictureOf(builder.kind);
  std::wstring pictureItem = builder.dialogId + L"_" + picture;
  // The builder's own picture name counts only if the caller allows it: the details screen passes
  // true, the error text screen false.
  if (takeItemName && !builder.imageItemName.empty()) pictureItem = builder.imageItemName;
  // Returns the panel from the append chain, so that the caller can append its third item directly
  // after the message.
  return panel.appendStaticBitmap(ID(pictureItem, names::common_image), picture, noRule())
      .appendStaticText(ID(builder.messageId, names::common_message), builder.messageId, noRule(), false);
}

// A failing step declares nothing: the dialog keeps what it had.
template <typename Step>
void runStep(Step step) {
  // No exception leaves this function, so a failed message step does not stop declareCommonDialog
  // from going on to the buttons.
  try {
    step();
  } catch (...) {
  }
}

// Adds a third text below the message under detailsId. The id is passed on without a test here,
// also for the cancel dialog, which leaves it empty.
void addMessageScreenWithDetails(const CommonDialogBuilder& builder, DialogInfo& dialog) {
  runStep([&] {
    FrameInfo frame = messageFrame(builder);
    PanelInfo panel = messagePanel(builder, names::common_panel);
    appendPictureAndMessage(panel, builder, true)
        .appendStaticText(ID(builder.detailsId, names::common_details), builder.detailsId, noRule(), false);
    // The panel is filled first, then given to the frame, and the frame goes to the dialog last.
    // An exception while filling therefore leaves no half-made frame in the dialog.
    frame.appendPanelInfo(panel);
    dialog.appendFrameInfo(frame);
  });
}

// Differs from the details screen in its third item: an error message text, which gets errorCodeId
// besides detailsId. A picture name set in the builder is ignored here.
void addMessageScreenWithErrorText(const CommonDialogBuilder& builder, DialogInfo& dialog) {
  runStep([&] {
    FrameInfo frame = messageFrame(builder);
    PanelInfo panel = messagePanel(builder, names::common_panel);
    appendPictureAndMessage(panel, builder, false)
        .appendErrorMessageText(ID(builder.detailsId, names::common_details), builder.detailsId,
                                builder.errorCodeId);
    frame.appendPanelInfo(panel);
    dialog.appendFrameInfo(frame);
  });
}

// Uses fixed item names instead of the builder's messageId and detailsId, and appends no picture,
// so kind and imageItemName have no effect on this screen.
void addProxyScreen(const CommonDialogBuilder& builder, DialogInfo& dialog) {
  runStep([&] {
    FrameInfo frame = messageFrame(builder);
    PanelInfo panel = messagePanel(builder, names::proxy_authentication_panel);
    // One choice for each state of the check box, unchecked first, both without a rule.
    const PanelInfo::Choices saveChoices = {{flowui::names::uncheck, noRule()},
                                            {flowui::names::check, noRule()}};
    // The message is a dynamic text: its placeholder "$proxysever" is mapped to the name
    // proxy_authentication_server_address, not to a fixed address.
    panel
        .appendDynamicText(ID(names::proxy_authentication_message), names::proxy_authentication_first_message,
                           {{names::proxysever_placeholder, names::proxy_authentication_server_address}},
                           noRule())
        .appendTextCtrl(ID(names::proxy_authentication_userid), L"", 256, noRule(), false)
        .appendTextCtrl(ID(names::proxy_authentication_password), L"", 256, noRule(), false)
        .appendCheckBox(ID(names::proxy_authentication_save_information), saveChoices, noRule());
    frame.appendPanelInfo(panel);
    dialog.appendFrameInfo(frame);
  });
}

// Selects the button panel's layout as well as which buttons are declared and in what order; the
// two must agree.
enum class ButtonRow { One, Two, TwoReversed };

// Takes the builder by non-const reference because it releases the controller factory from it. A
// second call with the same builder would pass a null factory.
void addButtonRow(CommonDialogBuilder& builder, DialogInfo& dialog, ButtonRow row) {
  runStep([&] {
    // The last branch stands for TwoReversed, so a new ButtonRow value would silently get the
    // reversed layout unless it is added here.
    const wchar_t* xrcName = row == ButtonRow::One   ? names::common_one_button_panel
                             : row == ButtonRow::Two ? names::common_two_button_panel
                                                     : names::common_two_button_taborder_reverse_panel;
    // The frame is made before the factory is released: if this throws, the builder still owns the
    // factory and frees it.
    FrameInfo frame(names::common_sub_frame, builder.dialogId,
                    new FlowFrameViewFactory(names::common_sub_frame));
    // The dialog's controller lives on the button panel.
    PanelInfo panel(ID(builder.dialogId, xrcName), builder.container, builder.controllerFactory.release(),
                    builder.wording);
    // The test for an empty default keeps a button with an empty id from matching an empty
    // defaultButtonId. With the default "cancel_no", "cancel_yes" gives false and "cancel_no"
    // gives true.
    const auto isDefault = [&](const std::wstring& id) {
      return !builder.defaultButtonId.empty() && id == builder.defaultButtonId;
    };
    // A lone button closes the dialog through closingId. In a two-button row the positive button
    // is a push button with a callback instead, and no closing id is attached to it.
    const auto positive = [&] {
      if (row == ButtonRow::One) {
        panel.appendClosingButton(ID(builder.positiveButtonId, names::positive_button), builder.closingId,
                                  isDefault(builder.positiveButtonId));
      } else {
        panel.appendPushButtonWithCallback(ID(builder.positiveButtonId, names::positive_button), noRule(),
                                           isDefault(builder.positiveButtonId));
      }
    };
    // The negative button is declared as a closing button in both two-button rows, with the same
    // closingId that the dialog was declared with.
    const auto negative = [&] {
      panel.appendClosingButton(ID(builder.negativeButtonId, names::negative_button), builder.closingId,
                                isDefault(builder.negativeButtonId));
    };
    // The declaration order follows the layout with the reversed tab order: negative first, then
    // positive.
    if (row == ButtonRow::TwoReversed) {
      negative();
      positive();
    } else {
      positive();
      // A one-button row ends here without a negative button, so negativeButtonId may stay empty.
      if (row == ButtonRow::Two) negative();
    }
    frame.appendPanelInfo(panel);
    dialog.appendFrameInfo(frame);
  });
}

// Selects the step that fills the main frame; the choice is independent of the button row.
enum class MessageScreen { Details, ErrorText, Proxy };

// Declares one common dialog from the filled builder; the fallback when an input is missing.
DialogInfo declareCommonDialog(CommonDialogBuilder builder, MessageScreen screen, ButtonRow row) {
  DialogInfo result = flowui::g_errorDialogInfo;
  // The builder is held by value, so this early return also frees a factory it holds.
  if (!builder.container || !builder.wording || !builder.controllerFactory) return result;
  result = declareDialog(builder);
  // The message step runs before the button step, so the main frame is appended ahead of the sub
  // frame.
  switch (screen) {
    case MessageScreen::Details:
      addMessageScreenWithDetails(builder, result);
      break;
    case MessageScreen::ErrorText:
      addMessageScreenWithErrorText(builder, result);
      break;
    case MessageScreen::Proxy:
      addProxyScreen(builder, result);
      break;
  }
  // Runs even if the message step failed, in which case the dialog can still get its buttons.
  addButtonRow(builder, result, row);
  return result;
}

// The raw factory pointer goes into the unique_ptr first; from then on the builder owns it, and
// callers must not delete it.
CommonDialogBuilder startBuilder(std::shared_ptr<flowui::ViewModelContainer> container,
                                 std::shared_ptr<LangDB> wording, flowui::PanelControllerFactory* factory) {
  CommonDialogBuilder builder;
  builder.controllerFactory.reset(factory);
  builder.container = std::move(container);
  builder.wording = std::move(wording);
  return builder;
}

}  // namespace

// "No" is the default button and is declared first. "Yes" gets the callback, while "No" closes the
// dialog.
DialogInfo createCancelDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                  std::shared_ptr<LangDB> wording,
                                  flowui::PanelControllerFactory* controllerFactory) {
  CommonDialogBuilder builder = startBuilder(std::move(container), std::move(wording), controllerFactory);
  builder.dialogId = names::cancel_dialog;
  builder.closingId = names::cancel_closing;
  builder.messageId = L"cancel_message";
  builder.positiveButtonId = names::cancel_yes;
  builder.negativeButtonId = names::cancel_no;
  builder.defaultButtonId = names::cancel_no;
  builder.kind = 3;
  return declareCommonDialog(std::move(builder), MessageScreen::Details, ButtonRow::TwoReversed);
}

// The caller chooses the picture. With kind 2 and an empty imageItemName the picture item is named
// "latest_tessaband_caution".
DialogInfo createLatestVersionDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                         std::shared_ptr<LangDB> wording,
                                         flowui::PanelControllerFactory* controllerFactory, std::int32_t kind,
                                         const std::wstring& imageItemName) {
  CommonDialogBuilder builder = startBuilder(std::move(container), std::move(wording), controllerFactory);
  builder.dialogId = names::latest_tessaband;
  builder.closingId = names::latest_tessaband_closing;
  builder.messageId = L"latest_tessaband_message";
  builder.detailsId = L"latest_tessaband_details";
  builder.imageItemName = imageItemName;
  builder.positiveButtonId = names::latest_tessaband_ok_btn;
  builder.defaultButtonId = names::latest_tessaband_ok_btn;
  builder.kind = kind;
  return declareCommonDialog(std::move(builder), MessageScreen::Details, ButtonRow::One);
}

// The caller chooses the default button by passing the id of "yes" or "no"; any other value leaves
// both buttons without the default mark. The picture item's name is derived from the kind, as
// imageItemName is not set.
DialogInfo createForcedUpdateDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                        std::shared_ptr<LangDB> wording,
                                        flowui::PanelControllerFactory* controllerFactory, std::int32_t kind,
                                        const std::wstring& defaultButtonId) {
  CommonDialogBuilder builder = startBuilder(std::move(container), std::move(wording), controllerFactory);
  builder.dialogId = names::forcibly_update_program;
  builder.closingId = names::forcibly_update_program_closing;
  builder.messageId = L"forcibly_update_program_message";
  builder.detailsId = L"forcibly_update_program_details";
  builder.positiveButtonId = names::forcibly_update_program_yes_btn;
  builder.negativeButtonId = names::forcibly_update_program_no_btn;
  builder.defaultButtonId = defaultButtonId;
  builder.kind = kind;
  return declareCommonDialog(std::move(builder), MessageScreen::Details, ButtonRow::Two);
}

// Kind 1 makes the picture item "try_again_error_error", which is distinct from the error code
// item "try_again_error_error_code". Retry is the default and has the callback; cancel closes.
DialogInfo createTryAgainErrorDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                         std::shared_ptr<LangDB> wording,
                                         flowui::PanelControllerFactory* controllerFactory) {
  CommonDialogBuilder builder = startBuilder(std::move(container), std::move(wording), controllerFactory);
  builder.dialogId = names::try_again_error;
  builder.closingId = names::try_again_error_closing;
  builder.messageId = L"try_again_error_message";
  builder.detailsId = names::try_again_error_details;
  builder.errorCodeId = names::try_again_error_error_code;
  builder.positiveButtonId = names::try_again_error_retry;
  builder.negativeButtonId = names::try_again_error_cancel;
  builder.defaultButtonId = names::try_again_error_retry;
  builder.kind = 1;
  return declareCommonDialog(std::move(builder), MessageScreen::ErrorText, ButtonRow::Two);
}

// The counterpart without a retry: same error text screen, but a single OK button that closes the
// dialog, so no negative id is set.
DialogInfo createCantTryAgainErrorDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                             std::shared_ptr<LangDB> wording,
                                             flowui::PanelControllerFactory* controllerFactory) {
  CommonDialogBuilder builder = startBuilder(std::move(container), std::move(wording), controllerFactory);
  builder.dialogId = names::cant_try_again_error;
  builder.closingId = names::cant_try_again_error_closing;
  builder.messageId = L"cant_try_again_error_message";
  builder.detailsId = names::cant_try_again_error_details;
  builder.errorCodeId = names::cant_try_again_error_error_code;
  builder.positiveButtonId = names::cant_try_again_error_ok;
  builder.defaultButtonId = names::cant_try_again_error_ok;
  builder.kind = 1;
  return declareCommonDialog(std::move(builder), MessageScreen::ErrorText, ButtonRow::One);
}

// Sets no message or details id, since the proxy screen brings its own item names.
DialogInfo createProxyAuthenticationDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                               std::shared_ptr<LangDB> wording,
                                               flowui::PanelControllerFactory* controllerFactory) {
  CommonDialogBuilder builder = startBuilder(std::move(container), std::move(wording), controllerFactory);
  builder.dialogId = names::proxy_authentication_dialog;
  builder.closingId = names::proxy_authentication_closing;
  builder.positiveButtonId = names::proxy_authentication_ok;
  builder.negativeButtonId = names::proxy_authentication_cancel;
  builder.defaultButtonId = names::proxy_authentication_ok;
  builder.kind = 0;
  return declareCommonDialog(std::move(builder), MessageScreen::Proxy, ButtonRow::Two);
}

// The values must equal the dialogId set by the matching create function, or a lookup would name a
// dialog that is not declared. The local static is initialised once even with several threads, and
// the reference stays valid until the program's static objects are destroyed.
const ErrorScreenMap& getErrorScreenMap() {
  static const ErrorScreenMap map = {
      {L"proxy_authentication_required", names::proxy_authentication_dialog},
      {L"cant_connect_network", names::try_again_error},
  };
  return map;
}

}  // namespace tessaband::helmswardn
