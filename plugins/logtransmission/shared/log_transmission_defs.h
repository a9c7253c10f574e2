#pragma once
// What the log-transmission plug-in "mtesslog" and its clients share: the plug-in's name (also the
// name of its temporary folder), the resources it serves and the data keys of their requests, and its upload
// request to the download module. The plug-in, the main program's client (LidraAPI), the stand-in and the
// tests include it; of the project it includes only the download module's names.
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"

namespace tessaband::lidra {

inline constexpr const wchar_t kPluginName[] = L"mtesslog";

// As the client writes them; a message and a handler table normalise them
// ("/log_transmission_participate/").
namespace resource {
inline constexpr const wchar_t participate[] = L"/log_transmission_participate";
inline constexpr const wchar_t install_type[] = L"/resource_log_transmission_tessaband_install_type";
}  // namespace resource

namespace data_key {
// Bool: whether the user takes part in log transmission.
inline constexpr const wchar_t participate[] = L"log_transmission_participate";
// Integer: how the product was installed (0 ordinary, 1 from CD, 2 by a driver installer).
inline constexpr const wchar_t install_type[] = L"tessaband_install_type";
}  // namespace data_key

// The upload: POST "/send_log_transmission" to the own user's "mtessaxb" with the strings
// "log_transmission_file_path" and "proxy_url".
namespace upload {
inline constexpr const auto& kModuleName = sorvo::kModuleName;
inline constexpr const wchar_t kResource[] = L"/send_log_transmission";
inline constexpr const wchar_t kFilePathKey[] = L"log_transmission_file_path";
inline constexpr const wchar_t kProxyUrlKey[] = L"proxy_url";
inline constexpr const wchar_t kLogTag[] = L"resource_send_log_transmission";
}  // namespace upload

}  // namespace tessaband::lidra
