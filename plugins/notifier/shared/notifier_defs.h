#pragma once
// What the notifier and the programs that ask it share: the plug-in's name, its resources, the data
// keys of their requests and replies, the notification types and the event kinds.
#include <cstdint>

namespace tessaband::pandrelo {

inline constexpr const wchar_t kPluginName[] = L"mtessntf";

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

// The value of "key_proxy_request_function" when the automatic update asks.
inline constexpr const wchar_t proxy_request_function_auto_update[] =
    L"key_proxy_request_function_auto_update";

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

}  // namespace tessaband::pandrelo
