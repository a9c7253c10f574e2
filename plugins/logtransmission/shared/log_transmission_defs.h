#pragma once
// What the log-transmission plug-in "mtesslog" and its clients share: the plug-in's name (also the
// name of its temporary folder), the resources it serves and the data keys of their requests. The
// plug-in, the main program's client (LidraAPI), the stand-in and the tests include it; it
// includes nothing of the project.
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

}  // namespace tessaband::lidra
