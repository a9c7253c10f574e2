#pragma once
// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and "=" padding, no line
// breaks: the form in which encrypted proxy passwords travel between the processes.
#include <cstdint>
#include <string>
#include <vector>

namespace Base64Utl {

// Empty for empty input; otherwise four characters for every three bytes, the last group padded
// with "=".
std::string encode(const std::vector<std::uint8_t>& bytes);

// Decodes the text up to its first "=" (or all of it). Any other character outside the alphabet,
// every byte above 127 included, fails the decode and leaves `bytes` untouched. Of the last group,
// n mod 4 == 2 keeps one byte and n mod 4 == 3 keeps two (n: the characters before the "=").
bool decode(const std::string& text, std::vector<std::uint8_t>& bytes);

}  // namespace Base64Utl
