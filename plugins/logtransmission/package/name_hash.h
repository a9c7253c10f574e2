#pragma once
// The name hash that stands for a printer's or a user's folder name in the log package: FNV-1a
// (64 bit) over the name's UTF-16LE bytes, folded with h ^ (h >> 32), written as an unsigned
// decimal number. "abc" gives 14899682271984839752.
#include <cstdint>
#include <string>

namespace tessaband::lidra {

std::uint64_t nameHashValue(const std::wstring& name);
std::wstring hashName(const std::wstring& name);

}  // namespace tessaband::lidra
