#pragma once
// What the download module "mtessaxb" and its clients share: the module's plug-in name (also the
// name of its data folder), the resources it serves and the data keys of their requests and
// answers. The client (SorvoAPI), the helpers that find the module's files, the stand-in and the
// tests include it; it includes nothing of the project.
namespace tessaband::sorvo {

inline constexpr const wchar_t kModuleName[] = L"mtessaxb";
// The module runs as its users as well as root, each instance in the same folders.
inline constexpr bool kRunsAsItsUsers = true;

// As the client writes them; a message and a handler table normalise them ("/refresh/").
namespace resource {
inline constexpr const wchar_t refresh[] = L"/refresh";
inline constexpr const wchar_t soft_info[] = L"/soft/info";
inline constexpr const wchar_t soft_object[] = L"/soft/object";
inline constexpr const wchar_t soft_object_request[] = L"/soft/object/request";
inline constexpr const wchar_t auto_update_check[] = L"/soft/info/auto_update_check";
inline constexpr const wchar_t auto_update_check_result[] = L"/soft/info/auto_update_check/result";
inline constexpr const wchar_t proxy_auth[] = L"/proxy_auth";
inline constexpr const wchar_t notify_driver_update_check[] = L"/soft/info/notify_driver_update_check";
}  // namespace resource

namespace data_key {
inline constexpr const wchar_t proxy_url[] = L"proxy_url";
inline constexpr const wchar_t soft_id[] = L"soft_id";
inline constexpr const wchar_t key_driver_update_notify[] = L"key_driver_update_notify";
inline constexpr const wchar_t output_file_path[] = L"output_file_path";
inline constexpr const wchar_t key_dl_uuid[] = L"key_dl_uuid";
inline constexpr const wchar_t proxy_userid[] = L"proxy_userid";
inline constexpr const wchar_t proxy_encrypted_pass[] = L"proxy_encrypted__pass";
inline constexpr const wchar_t proxy_reg[] = L"proxy_reg";
// The progress keys begin with a space, as the module writes them.
inline constexpr const wchar_t downloaded_bytes[] = L" downloaded_bytes";
inline constexpr const wchar_t download_bytes[] = L" download_bytes";
inline constexpr const wchar_t info_list[] = L"info_list";
// The streams of a software-information answer.
inline constexpr const wchar_t info[] = L"info";
inline constexpr const wchar_t ext_list[] = L"ext_list";
}  // namespace data_key

}  // namespace tessaband::sorvo
