#pragma once
// Windows-style command lines: one string that the receiving program splits into words.
//
// Splitting rules (those of the C runtime's argument parser):
//   - words are separated by blanks and tabs outside double quotes; leading and trailing blanks are
//     ignored;
//   - a double quote starts or ends a quoted part, which may contain blanks; a quoted part can
//     make an empty word ("");
//   - 2n backslashes followed by a double quote give n backslashes and the quote acts as above;
//     2n+1 backslashes followed by a double quote give n backslashes and a literal double quote;
//     backslashes not followed by a double quote are literal;
//   - inside a quoted part, two double quotes in a row give one literal double quote and the
//     quoted part goes on.
// The program-name form treats its first word as the system does a program path: quotes only
// delimit it and backslashes are always literal (so "C:\Program Files\" stays intact).
//
// quoteArgument is the inverse: splitCommandLine(quoteArgument(a)) == {a} for every a, and
// joining quoted arguments with blanks gives back the vector.
#include <string>
#include <vector>

namespace tessaband::platform {

std::vector<std::wstring> splitCommandLine(const std::wstring& line);
std::vector<std::string> splitCommandLine(const std::string& line);

// The first word by the program-path rule, the rest as above.
std::vector<std::wstring> splitCommandLineWithProgram(const std::wstring& line);
std::vector<std::string> splitCommandLineWithProgram(const std::string& line);

// The argument unchanged when it is not empty and has no blank, tab, newline, vertical tab or
// double quote; otherwise enclosed in double quotes with quotes and the backslashes before them
// (and before the closing quote) escaped.
std::wstring quoteArgument(const std::wstring& argument);
std::string quoteArgument(const std::string& argument);

// The quoted arguments joined by single blanks.
std::wstring joinCommandLine(const std::vector<std::wstring>& arguments);
std::string joinCommandLine(const std::vector<std::string>& arguments);

}  // namespace tessaband::platform
