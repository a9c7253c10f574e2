#pragma once
// The install trees that `cmake --install` stages from this build for the tests, once per test run
// before the first test that uses them (the ctest fixture "StagedTree", testsupport/stage_tree.cmake;
// such a test is named in STAGED of its folder's tessaband_add_tests):
//
//   <build>/staged/product   the product's install: cmake --install BUILD --prefix <that>
//   <build>/staged/demo      the component "demo" alone: the download-module stand-in in
//                            modules/mtessaxb/, the main job's tools in bin/
//
// The tests' machines copy the product's programs, folders and tools from there
// (testsupport/product_machine.h), so that what a test runs is laid out as the install lays it out.
// A test program run by hand (not through ctest) finds the trees of the last test run; running
// `ctest -R StagedTree` stages them anew.
// Header only; test programs only (they get TB_BINARY_DIR).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "testsupport/test_fixtures.h"

namespace tessaband::test {

// Both ask for the fixture StagedTree (testsupport/test_fixtures.h).
inline std::filesystem::path stagedProductTree() {
  requireFixture("StagedTree", "STAGED");
  return std::filesystem::path(TB_BINARY_DIR) / "staged" / "product";
}
inline std::filesystem::path stagedDemoTree() {
  requireFixture("StagedTree", "STAGED");
  return std::filesystem::path(TB_BINARY_DIR) / "staged" / "demo";
}

// `relative` below a staged tree; throws when the tree does not hold it (nothing staged it).
inline std::filesystem::path stagedEntry(const std::filesystem::path& tree,
                                         const std::filesystem::path& relative) {
  std::error_code ec;
  const std::filesystem::path entry = tree / relative;
  if (!std::filesystem::exists(std::filesystem::symlink_status(entry, ec)))
    throw std::runtime_error(entry.string() +
                             " is missing: the staged install tree is made by the ctest fixture StagedTree "
                             "(ctest -R StagedTree)");
  return entry;
}

}  // namespace tessaband::test
