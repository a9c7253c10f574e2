#pragma once
// The build tree that the running test program belongs to, where the tests write their machines
// and screenshots: found from the program's own place, not from where it was compiled, so that a
// copied or moved build tree writes into itself.
#include <filesystem>

namespace tessaband::test {

// The nearest folder above the running program that holds "CMakeCache.txt"; the tree the program
// was built in when there is none (a program copied out of every build tree).
std::filesystem::path buildTree();

}  // namespace tessaband::test
