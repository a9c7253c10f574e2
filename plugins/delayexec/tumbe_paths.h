#pragma once
// Where the programs that this plug-in starts may live: the program folders of the product's install
// tree (the folder above the plug-in's own folder) and the shared data folder, and nowhere else.
#include <string>

namespace tessaband::tumbe {

// The product's install tree: the folder above the folder of the running program.
std::wstring installRoot();

// The shared data folder of the product.
std::wstring sharedDataFolder();

// The program path passes the one trusted-path check (absolute, canonical, a root-owned regular
// file in root-owned folders that nobody else may write) and lies in the shared data folder or in
// a program folder of the install tree: a folder right below the tree's top or right below its
// modules/ folder that holds a plugin.json (a plug-in's, a module's or the main program's), never
// bin/ (the platform's tool), service/ or modules/ itself.
// On refusal `why` says what failed. `root` stands for the install tree when it is not empty.
bool isAllowedProgramPath(const std::wstring& path, std::string& why,
                          const std::wstring& root = std::wstring());

}  // namespace tessaband::tumbe
