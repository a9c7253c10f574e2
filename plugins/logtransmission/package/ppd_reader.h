#pragma once
// The few keywords of a PPD file that stand for a queue's driver information: "*Manufacturer"
// (the maker) and "*FileVersion" (four numbers, missing ones 0: "1.2" is 1.2.0.0). Quoted values
// may hold <hex> substrings; texts are converted from the file's "*LanguageEncoding" (ISOLatin1
// when it declares none).
#include <string>

#include "plugins/logtransmission/package/probes.h"

namespace tessaband::lidra {

DriverInfo readPpdDriverInfo(const std::string& ppd);

// "1.2.3.4" as four 16-bit parts, most significant first; a missing or unreadable part is 0.
std::uint64_t parseFileVersion(const std::string& text);

}  // namespace tessaband::lidra
