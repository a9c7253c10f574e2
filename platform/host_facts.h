#pragma once
// Facts about the host that the log package reports, and the two machine settings its probes
// need. Both settings live in HKLM "SOFTWARE\Tessaband\Platform" beside "AdministratorsGroup":
//   "CupsServer"      REG_SZ: the CUPS server the printer inventory asks (a host name or the path of
//                     a Unix socket); empty or missing means libcups' own default.
//   "ProfilesFolder"  REG_SZ: the folder holding the users' home folders; default "/home".
// Nothing here logs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaband::platform::host {

inline constexpr const char kPlatformSettingsKey[] = "SOFTWARE\\Tessaband\\Platform";
inline constexpr const char kCupsServerValue[] = "CupsServer";
inline constexpr const char kProfilesFolderValue[] = "ProfilesFolder";
inline constexpr const char kDefaultProfilesFolder[] = "/home";

// The configured CUPS server, empty for libcups' default.
std::string cupsServerSetting();
// The configured profiles folder, "/home" when none (or an empty one) is set.
std::filesystem::path profilesFolder();

// Major and minor number of the running kernel's release (uname: "6.1.0-18-amd64" gives {6, 1}).
std::optional<std::pair<unsigned, unsigned>> kernelVersion();
// The same from a release text; nullopt when it does not start with "<digits>.<digits>".
std::optional<std::pair<unsigned, unsigned>> parseKernelRelease(std::string_view release);

// The number of processors online (sysconf _SC_NPROCESSORS_ONLN); nullopt when unknown.
std::optional<unsigned long> onlineProcessorCount();

// Converts text of a named character set (an iconv name such as "ISO-8859-1", "CP1252",
// "SHIFT_JIS") to UTF-8. Nullopt for an unknown set or bytes that are invalid in it.
std::optional<std::string> convertToUtf8(std::string_view bytes, const std::string& charset);

}  // namespace tessaband::platform::host
