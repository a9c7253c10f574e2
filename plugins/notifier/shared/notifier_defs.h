#pragma once
// What the notifier and the programs that ask it share: the plug-in's name, its resources, the data
// keys of their requests and replies, the notification types and the event kinds.
#include <cstdint>

namespace tessaband::pandrelo {

inline constexpr const wchar_t kPluginName[] = L"mtessntf";
// The notifier runs as its users, one instance per user's session; root runs it only for the
// service's install, update and uninstall steps, in the same folders.
inline constexpr bool kRunsAsItsUsers = true;

namespace resource {
inline constexpr const wchar_t update[] = L"/notification/update/";
inline constexpr const wchar_t updatabledriver[] = L"/notification/updatabledriver/";
inline constexpr const wchar_t proxy[] = L"/notification/proxy/";
}  // namespace resource

namespace key {
// The notifications.
inline constexpr const wchar_t notification_type[] = L"key_notification_type";
inline constexpr const wchar_t notification_event[] = L"key_notification_event";
inline constexpr const wchar_t executable_file_path[] = L"key_executable_file_path";
inline constexpr const wchar_t arguments[] = L"key_arguments";
inline constexpr const wchar_t processid[] = L"key_processid";
// The proxy-credential request.
inline constexpr const wchar_t proxy_url[] = L"key_proxy_url";
inline constexpr const wchar_t proxy_auth_first_try[] = L"key_proxy_auth_first_try";
inline constexpr const wchar_t last_proxy_user_id[] = L"key_last_proxy_user_id";
inline constexpr const wchar_t last_need_proxy_registration[] = L"key_last_need_proxy_registration";
inline constexpr const wchar_t proxy_request_function[] = L"key_proxy_request_function";
// Its reply.
inline constexpr const wchar_t result_logonusename[] = L"key_result_logonusename";
inline constexpr const wchar_t result_proxy_user_id[] = L"key_result_proxy_user_id";
inline constexpr const wchar_t result_proxy_encrypted_password[] = L"key_result_proxy_encrypted_password";
inline constexpr const wchar_t result_need_proxy_registration[] = L"key_result_need_proxy_registration";
}  // namespace key

// The values of "key_proxy_request_function": which function needs the proxy.
inline constexpr const wchar_t proxy_request_function_auto_update[] =
    L"key_proxy_request_function_auto_update";
inline constexpr const wchar_t proxy_request_function_updatable_driver[] =
    L"key_proxy_request_function_updatable_driver";
inline constexpr const wchar_t proxy_request_function_log_transmission[] =
    L"key_proxy_request_function_log_transmission";

// "key_notification_type".
namespace notification_type {
inline constexpr std::int64_t exist_update = 0;
inline constexpr std::int64_t done_update = 1;
inline constexpr std::int64_t updatable_driver = 2;
}  // namespace notification_type

// "key_notification_event": the kind of a NotificationEvent.
namespace event_kind {
inline constexpr std::int32_t execute_process = 0;
}  // namespace event_kind

// The codes and texts of the notifier's error answers (domain: MessageError::makeDomain(kPluginName)).
namespace error {
inline constexpr std::uint16_t request_key_not_exists = 1;
inline constexpr const wchar_t request_key_not_exists_text[] = L"request_key_not_exists_error";
inline constexpr std::uint16_t gui_mainloop_not_started = 2;
inline constexpr const wchar_t gui_mainloop_not_started_text[] = L"gui_mainloop_not_started_error";
inline constexpr std::uint16_t gui_already_launched = 3;
inline constexpr const wchar_t gui_already_launched_text[] = L"gui_already_launched";
inline constexpr std::uint16_t get_proxy = 4;
inline constexpr const wchar_t get_proxy_text[] = L"get_proxy_error";
inline constexpr std::uint16_t null_object = 6;
inline constexpr const wchar_t factory_is_null_text[] = L"factory is Null";
inline constexpr const wchar_t icon_factory_is_null_text[] = L"icon_factory is Null";
inline constexpr const wchar_t dialog_factory_is_null_text[] = L"dialog_factory is Null";
inline constexpr const wchar_t dummy_dialog_is_null_text[] = L"m_dummy_dialog is Null";
inline constexpr std::uint16_t unspecified = 65535;  // -1 as a 16-bit code
inline constexpr const wchar_t unspecified_text[] = L"unspecified_error";
}  // namespace error

}  // namespace tessaband::pandrelo
