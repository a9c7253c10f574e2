#pragma once
// Where the programs that this plug-in starts may live: the product's install tree (the folder
// above the plug-in's own folder) and the shared data folder, and nowhere else.
#include <string>

namespace tessaband::tumbe {

// The product's install tree: the folder above the folder of the running program.
std::wstring installRoot();

// The shared data folder of the product.
std::wstring sharedDataFolder();

// The program path lies inside the install tree or the shared data folder and passes the one
// trusted-path check (absolute, canonical, a root-owned regular file in root-owned folders that
// nobody else may write). On refusal `why` says what failed.
// `root` stands for the install tree when it is not empty.
bool isAllowedProgramPath(const std::wstring& path, std::string& why, const std::wstring& root = std::wstring());

}  // namespace tessaband::tumbe
