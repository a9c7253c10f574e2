#pragma once
// What the log-transmission plug-in "mtesslog" and its peers speak: the plug-in's name, the two
// resources it serves with their data keys, and its upload request to the download module.
namespace tessaband::lidra {

inline constexpr const wchar_t kPluginName[] = L"mtesslog";

namespace resource {
// POST, bool "log_transmission_participate".
inline constexpr const wchar_t participate[] = L"/log_transmission_participate";
// POST, integer "tessaband_install_type" (0 ordinary, 1 from CD, 2 by a driver installer).
inline constexpr const wchar_t install_type[] = L"/resource_log_transmission_tessaband_install_type";
}  // namespace resource

namespace data_key {
inline constexpr const wchar_t participate[] = L"log_transmission_participate";
inline constexpr const wchar_t install_type[] = L"tessaband_install_type";
}  // namespace data_key

// The upload: POST "/send_log_transmission" to the own user's "mtessaxb" with the strings
// "log_transmission_file_path" and "proxy_url".
namespace upload {
inline constexpr const wchar_t kModuleName[] = L"mtessaxb";
inline constexpr const wchar_t kResource[] = L"/send_log_transmission";
inline constexpr const wchar_t kFilePathKey[] = L"log_transmission_file_path";
inline constexpr const wchar_t kProxyUrlKey[] = L"proxy_url";
inline constexpr const wchar_t kLogTag[] = L"resource_send_log_transmission";
}  // namespace upload

}  // namespace tessaband::lidra
