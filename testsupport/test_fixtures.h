#pragma once
// The ctest fixtures that make host state for the tests (cmake/TessabandTesting.cmake): a test is
// given TB_TEST_FIXTURES, the fixtures its folder's tessaband_add_tests names it for
// ("TestAccounts,StagedTree", empty for none). A helper that uses what a fixture makes asks for the
// fixture first (requireFixture), so that a test that uses it without being named fails at once and
// on every machine, not only on one where the accounts or the staged trees were never made. A
// program run by hand (no TB_TEST_FIXTURES) uses what the last test run made.
// Header only.
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tessaband::test {

// Throws std::runtime_error, naming the fixture and where the test is to be named (`argument` of
// tessaband_add_tests), when the running test was not given the fixture.
inline void requireFixture(const std::string& fixture, const std::string& argument) {
  const char* given = std::getenv("TB_TEST_FIXTURES");
  if (!given) return;
  if ((std::string(",") + given + ",").find("," + fixture + ",") != std::string::npos) return;
  throw std::runtime_error("this test uses what the ctest fixture " + fixture +
                           " makes without requiring it: name its program in " + argument +
                           " of its folder's tessaband_add_tests");
}

}  // namespace tessaband::test
