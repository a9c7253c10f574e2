#pragma once
// The six common dialogs of the main dialog, all on the layout "common_dialog": a message screen
// (picture, message, details or error text; or the proxy credentials) above a button row. Each
// function fills a CommonDialogBuilder with its dialog's names and runs the shared steps.
//
// Every function takes over the controller factory, whatever it returns: the factory goes to the
// dialog's button panel, or is freed when no button panel gets it (a missing input, a failed step).
// A missing container, wording source or factory gives a copy of flowui::g_errorDialogInfo and
// declares nothing. A step that fails ends quietly; the dialog keeps what came before it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/StringUtl.h"
#include "flowui/Declarations.h"
#include "flowui/PanelController.h"
#include "flowui/ViewModel.h"

class LangDB;

namespace tessaband::helmswardn {

namespace names {
// The layout's names, shared by every common dialog.
inline constexpr const wchar_t* common_main_frame = L"common_main_frame";
inline constexpr const wchar_t* common_sub_frame = L"common_sub_frame";
inline constexpr const wchar_t* common_panel = L"common_panel";
inline constexpr const wchar_t* proxy_authentication_panel = L"proxy_authentication_panel";
inline constexpr const wchar_t* common_one_button_panel = L"common_one_button_panel";
inline constexpr const wchar_t* common_two_button_panel = L"common_two_button_panel";
inline constexpr const wchar_t* common_two_button_taborder_reverse_panel =
    L"common_two_button_taborder_reverse_panel";
inline constexpr const wchar_t* common_image = L"common_image";
inline constexpr const wchar_t* common_message = L"common_message";
inline constexpr const wchar_t* common_details = L"common_details";
inline constexpr const wchar_t* positive_button = L"positive_button";
inline constexpr const wchar_t* negative_button = L"negative_button";

// The dialogs and the items their controllers address.
inline constexpr const wchar_t* cancel_dialog = L"cancel_dialog";
inline constexpr const wchar_t* cancel_closing = L"cancel_closing";
inline constexpr const wchar_t* cancel_yes = L"cancel_yes";
inline constexpr const wchar_t* cancel_no = L"cancel_no";
inline constexpr const wchar_t* latest_tessaband = L"latest_tessaband";
inline constexpr const wchar_t* latest_tessaband_closing = L"latest_tessaband_closing";
inline constexpr const wchar_t* latest_tessaband_ok_btn = L"latest_tessaband_ok_btn";
inline constexpr const wchar_t* forcibly_update_program = L"forcibly_update_program";
inline constexpr const wchar_t* forcibly_update_program_closing = L"forcibly_update_program_closing";
inline constexpr const wchar_t* forcibly_update_program_yes_btn = L"forcibly_update_program_yes_btn";
inline constexpr const wchar_t* forcibly_update_program_no_btn = L"forcibly_update_program_no_btn";
inline constexpr const wchar_t* try_again_error = L"try_again_error";
inline constexpr const wchar_t* try_again_error_closing = L"try_again_error_closing";
inline constexpr const wchar_t* try_again_error_details = L"try_again_error_details";
inline constexpr const wchar_t* try_again_error_error_code = L"try_again_error_error_code";
inline constexpr const wchar_t* try_again_error_retry = L"try_again_error_retry";
inline constexpr const wchar_t* try_again_error_cancel = L"try_again_error_cancel";
inline constexpr const wchar_t* cant_try_again_error = L"cant_try_again_error";
inline constexpr const wchar_t* cant_try_again_error_closing = L"cant_try_again_error_closing";
inline constexpr const wchar_t* cant_try_again_error_details = L"cant_try_again_error_details";
inline constexpr const wchar_t* cant_try_again_error_error_code = L"cant_try_again_error_error_code";
inline constexpr const wchar_t* cant_try_again_error_ok = L"cant_try_again_error_ok";
inline constexpr const wchar_t* proxy_authentication_dialog = L"proxy_authentication_dialog";
inline constexpr const wchar_t* proxy_authentication_closing = L"proxy_authentication_closing";
inline constexpr const wchar_t* proxy_authentication_ok = L"proxy_authentication_ok";
inline constexpr const wchar_t* proxy_authentication_cancel = L"proxy_authentication_cancel";
inline constexpr const wchar_t* proxy_authentication_message = L"proxy_authentication_message";
inline constexpr const wchar_t* proxy_authentication_first_message = L"proxy_authentication_first_message";
inline constexpr const wchar_t* proxy_authentication_server_address = L"proxy_authentication_server_address";
inline constexpr const wchar_t* proxy_authentication_userid = L"proxy_authentication_userid";
inline constexpr const wchar_t* proxy_authentication_password = L"proxy_authentication_password";
inline constexpr const wchar_t* proxy_authentication_save_information =
    L"proxy_authentication_save_information";
// The placeholder of the proxy message that the server address fills (spelled so in the wording).
inline constexpr const wchar_t* proxysever_placeholder = L"$proxysever";
}  // namespace names

// The names of one common dialog while it is declared.
struct CommonDialogBuilder {
  std::shared_ptr<flowui::ViewModelContainer> container;
  std::shared_ptr<LangDB> wording;
  // Goes to the button panel's declaration.
  std::unique_ptr<flowui::PanelControllerFactory> controllerFactory;
  std::wstring dialogId;  // the dialog and both its panels
  std::wstring closingId;
  std::wstring messageId;    // item name and wording id
  std::wstring detailsId;    // item name and wording id; empty: no details item
  std::wstring errorCodeId;  // the error text's detail item; only the error dialogs have one
  // The picture item's name; empty: the dialog id, "_" and the picture name of the kind.
  std::wstring imageItemName;
  std::wstring positiveButtonId;
  std::wstring negativeButtonId;  // empty in one-button dialogs
  std::wstring defaultButtonId;   // empty: no default button
  // The picture: 1 "error", 2 "caution", 3 "information"; any other kind has none.
  std::int32_t kind = 0;
};

flowui::DialogInfo createCancelDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                          std::shared_ptr<LangDB> wording,
                                          flowui::PanelControllerFactory* controllerFactory);
flowui::DialogInfo createLatestVersionDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                                 std::shared_ptr<LangDB> wording,
                                                 flowui::PanelControllerFactory* controllerFactory,
                                                 std::int32_t kind, const std::wstring& imageItemName);
flowui::DialogInfo createForcedUpdateDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                                std::shared_ptr<LangDB> wording,
                                                flowui::PanelControllerFactory* controllerFactory,
                                                std::int32_t kind, const std::wstring& defaultButtonId);
flowui::DialogInfo createTryAgainErrorDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                                 std::shared_ptr<LangDB> wording,
                                                 flowui::PanelControllerFactory* controllerFactory);
flowui::DialogInfo createCantTryAgainErrorDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                                     std::shared_ptr<LangDB> wording,
                                                     flowui::PanelControllerFactory* controllerFactory);
flowui::DialogInfo createProxyAuthenticationDialogInfo(std::shared_ptr<flowui::ViewModelContainer> container,
                                                       std::shared_ptr<LangDB> wording,
                                                       flowui::PanelControllerFactory* controllerFactory);

using ErrorScreenMap = std::map<std::wstring, std::wstring, StringUtl::Utf16Less>;
// The dialog that reports an error message, by the message's id: "proxy_authentication_required"
// -> "proxy_authentication_dialog", "cant_connect_network" -> "try_again_error". Other messages
// have no entry; the controllers then use their own default. Made once, at first use; read-only.
const ErrorScreenMap& getErrorScreenMap();

}  // namespace tessaband::helmswardn
