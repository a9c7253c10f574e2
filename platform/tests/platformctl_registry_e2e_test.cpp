// platformctl registry, run as a real program on a test machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "testsupport/machine_root.h"

namespace reg = tessaband::platform::registry;

namespace {

// Runs the platformctl binary as a child process and compares the exit code and output of its
// registry sub-commands with a table. The rows share one MachineRoot and run from top to bottom,
// so a get, list or delete row relies on the set rows above it. Exit code 0 calls for the exact
// output, while 1 (request refused) and 2 (wrong usage) are matched by the start of the error
// line. After the table, the tool writes one more value and the registry library reads it back in
// this process, which ties the command line to the stored bytes.
const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";

// Puts the program path and the word registry before the given arguments, so {"get"} runs as
// platformctl registry get. An empty list leaves just those two words, which is how the missing
// sub-command row is made.
tessaband::test::ProcessResult ctl(std::vector<std::string> args) {
  args.insert(args.begin(), {kCtl, "registry"});
  return tessaband::test::runProcess(args);
}

}  // namespace

// List prints sub-keys first and then values in the order they were set, so a new set row above it
// changes its expected text. Output is normalized: 0xFFFFFFFF comes back as 4294967295 and "00
// 0A,ff:10" as 000aff10. Hive aliases and letter case do not matter for lookup.
TEST(PlatformctlRegistry, SetGetListDelete) {
  tessaband::test::MachineRoot machine;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // exact output, or the start of the error line for exit codes 1 and 2
  } cases[] = {
      {{"set", "HKLM\\SOFTWARE\\Test", "Name", "--type", "REG_SZ", "héllo wörld"}, 0, ""},
      {{"get", "HKEY_LOCAL_MACHINE\\software\\TEST", "name"}, 0, "REG_SZ\théllo wörld\n"},
      {{"set", "HKLM\\SOFTWARE\\Test", "Path", "--type", "reg_expand_sz", "%ROOT%\\x"}, 0, ""},
      {{"set", "HKLM\\SOFTWARE\\Test", "Count", "--type", "REG_DWORD", "0xFFFFFFFF"}, 0, ""},
      {{"get", "HKLM\\SOFTWARE\\Test", "Count"}, 0, "REG_DWORD\t4294967295\n"},
      {{"set", "HKLM\\SOFTWARE\\Test", "Big", "--type", "REG_QWORD", "18446744073709551615"}, 0, ""},
      {{"set", "HKLM\\SOFTWARE\\Test", "Blob", "--type", "REG_BINARY", "00 0A,ff:10"}, 0, ""},
      {{"get", "HKLM\\SOFTWARE\\Test", "Blob"}, 0, "REG_BINARY\t000aff10\n"},
      {{"set", "HKLM\\SOFTWARE\\Test", "Flag", "--type", "REG_NONE", "01"}, 0, ""},
      {{"set", "HKLM\\SOFTWARE\\Test", "List", "--type", "REG_MULTI_SZ", "a", "b c"}, 0, ""},
      {{"set", "HKLM\\SOFTWARE\\Test", "", "--type", "REG_SZ", "default"}, 0, ""},
      {{"get", "HKLM\\SOFTWARE\\Test"}, 0, "REG_SZ\tdefault\n"},
      {{"set", "HKLM\\SOFTWARE\\Test\\Sub", "x", "--type", "REG_DWORD", "1"}, 0, ""},
      {{"list", "HKLM\\SOFTWARE\\Test"},
       0,
       "key\tSub\n"
       "value\tName\tREG_SZ\théllo wörld\n"
       "value\tPath\tREG_EXPAND_SZ\t%ROOT%\\x\n"
       "value\tCount\tREG_DWORD\t4294967295\n"
       "value\tBig\tREG_QWORD\t18446744073709551615\n"
       "value\tBlob\tREG_BINARY\t000aff10\n"
       "value\tFlag\tREG_NONE\t01\n"
       "value\tList\tREG_MULTI_SZ\ta\tb c\n"
       "value\t\tREG_SZ\tdefault\n"},
      {{"delete", "HKLM\\SOFTWARE\\Test", "flag"}, 0, ""},
      {{"get", "HKLM\\SOFTWARE\\Test", "Flag"}, 1, "platformctl: value 'Flag' not found"},
      {{"delete", "HKLM\\SOFTWARE\\Test"}, 0, ""},
      {{"list", "HKLM\\SOFTWARE"}, 0, ""},
      // errors
      {{"get", "HKXX\\SOFTWARE", "a"}, 1, "platformctl: unknown hive 'HKXX'"},
      {{"get", "HKLM\\SOFTWARE\\Missing", "a"}, 1, "platformctl: key 'HKLM\\SOFTWARE\\Missing' not found"},
      {{"list", "HKLM\\Missing"}, 1, "platformctl: key 'HKLM\\Missing' not found"},
      {{"delete", "HKLM\\Missing"}, 1, "platformctl: key 'HKLM\\Missing' not found"},
      {{"delete", "HKLM"}, 1, "platformctl: refusing to delete the root key"},
      {{"set", "HKLM\\A", "v", "--type", "REG_LINK", "x"}, 1, "platformctl: unknown type 'REG_LINK'"},
      {{"set", "HKLM\\A", "v", "--type", "REG_DWORD", "4294967296"},
       1,
       "platformctl: bad data for REG_DWORD"},
      {{"set", "HKLM\\A", "v", "--type", "REG_DWORD", "12abc"}, 1, "platformctl: bad data for REG_DWORD"},
      {{"set", "HKLM\\A", "v", "--type", "REG_BINARY", "0g"}, 1, "platformctl: bad data for REG_BINARY"},
      {{"set", "HKLM\\A", "v", "--type", "REG_BINARY", "0 1"}, 1, "platformctl: bad data for REG_BINARY"},
      {{"set", "HKLM\\A\\\\B", "v", "--type", "REG_NONE", ""}, 1, "platformctl: invalid name"},
      // usage
      {{}, 2, "platformctl: registry: missing sub-command"},
      {{"frob"}, 2, "platformctl: registry: unknown sub-command 'frob'"},
      {{"get"}, 2, "platformctl: registry get: wrong number of arguments"},
      {{"set", "HKLM\\A", "v", "REG_SZ", "x"}, 2, "platformctl: registry set: expected"},
      {{"set", "HKLM\\A", "v", "--type", "REG_SZ", "x", "y"},
       2,
       "platformctl: registry set: REG_SZ takes exactly one"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    auto r = ctl(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.output;
    // For errors, rfind with start position 0 can match at the very beginning alone: it gives 0
    // for a matching prefix and npos otherwise, so text after the prefix is free to change.
    if (c.exitCode == 0)
      EXPECT_EQ(r.output, c.output) << line;
    else
      EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << line << "\n" << r.output;
  }
  // What platformctl wrote is what the programs read.
  auto r = ctl({"set", "HKCU\\Software\\X", "s", "--type", "REG_SZ", "abc"});
  // Stops here on failure, since the read below would only report a missing value.
  ASSERT_EQ(r.exitCode, 0) << r.output;
  reg::Value v;
  ASSERT_EQ(reg::getValue(reg::Hive::CurrentUser, "Software\\X", "s", v), reg::Status::Ok);
  // Strings are stored as two bytes per letter, low byte first, with no closing zero: "abc" gives
  // six bytes.
  EXPECT_EQ(v.data, (std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0}));
}
