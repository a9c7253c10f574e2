// The engine's error vocabulary against values written down by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "installer/helmswardn/model/HelmswardnError.h"
#include "testsupport/log_capture.h"

namespace {
// Pins how ErrorDetails and Code turn code texts and module numbers into message ids, API errors,
// number texts and log blocks. Records are built directly, from a module answer or from a
// filesystem exception, then read back through their getters. Tests share no records, only the log
// capture, whose environment is registered here during static initialisation, before the tests
// run; GoogleTest then owns and deletes it.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"errortest"));
}  // namespace

using namespace tessaband::helmswardn;
using error::Code;
using error::ErrorDetails;
using tessaband::http_client::error::HTTPErrorDetails;
using tessaband::test::LogCapture;

// Only the exact text 0 means no error. Every other row, the empty code included, falls back to
// unspecified_error, and a record built from the code must agree with the static lookup.
TEST(ErrorCodesTest, CodeToMessageTable) {
  const struct {
    const wchar_t* code;
    const wchar_t* message;
  } cases[] = {{L"0", L"no_error"},
               {L"1000", L"unspecified_error"},
               {L"1007", L"unspecified_error"},
               {L"1008", L"unspecified_error"},
               {L"2005", L"unspecified_error"},
               {L"", L"unspecified_error"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorDetails::toMessageFromCode(Code(c.code)).id(), c.message) << c.code;
    const ErrorDetails record(Code(c.code), L"d");
    EXPECT_EQ(record.message().id(), c.message) << c.code;
    // The code is wrapped in a wstring because comparing two wchar_t pointers would compare
    // addresses, not text.
    EXPECT_EQ(record.sorvoErrorNumber(), std::wstring(c.code) == L"0" ? L"200" : L"1000") << c.code;
  }
  // 1000 before 2000 holds in numeric order too; only the next pair, decided by '1' against '9',
  // proves that codes are compared as text.
  EXPECT_TRUE(Code(L"1000") < Code(L"2000"));
  EXPECT_TRUE(Code(L"10") < Code(L"9"));  // text order
}

TEST(ErrorCodesTest, ModuleNumberToMessageTable) {
  const struct {
    std::uint16_t number;
    const wchar_t* message;
  } cases[] = {{200, L"no_error"},
               {304, L"no_error"},
               {407, L"proxy_authentication_required"},
               {500, L"service_unavailable"},
               {1002, L"cant_connect_network"},
               {2000, L"server_is_need_update_version"},
               {2001, L"server_is_not_supported_version"},
               {3000, L"no_error"},
               {599, L"unspecified_error"}};
  // The HTTP details are left empty, so the number alone has to select the message; 599 has no
  // entry and takes the fallback.
  for (const auto& c : cases)
    EXPECT_EQ(ErrorDetails::toErrorMessageFromSorvo(c.number, HTTPErrorDetails()).id(), c.message)
        << c.number;
}

TEST(ErrorCodesTest, ApiErrorAndModuleNumber) {
  LogCapture::enable(L"errortest");
  // Text logged before this mark is left out, so the counts below cover just the three conversions
  // that follow.
  const std::size_t mark = LogCapture::mark();
  EXPECT_EQ(ErrorDetails::toAPIError(Code(L"0")), 0);
  EXPECT_EQ(ErrorDetails::toAPIError(Code(L"1004")), 1000);
  EXPECT_EQ(ErrorDetails::toAPIError(Code(L"")), 1000);
  const std::string log = LogCapture::since(mark);
  EXPECT_NE(
      log.find("[tessaband::helmswardn::error::ErrorDetails::toAPIError() in HelmswardnError.cpp, line "),
      std::string::npos)
      << log;
  // The leading bracket keeps api_error_code lines from matching, since they contain error_code as
  // well; the newline stops a longer number from matching.
  EXPECT_NE(log.find("]error_code=1004\n"), std::string::npos) << log;
  // Two of the three conversions, 1004 and the empty code, end at 1000; code 0 gives the single 0.
  EXPECT_EQ(tessaband::test::countOf(log, "]api_error_code=1000\n"), 2u) << log;
  EXPECT_EQ(tessaband::test::countOf(log, "]api_error_code=0\n"), 1u) << log;

  // The number text is parsed into 16 bits: +407 gives 407 and 65535 still fits, while 65536, 40x
  // and an empty text fall back to 1000.
  const struct {
    ErrorDetails record;
    std::uint16_t expected;
  } cases[] = {
      {ErrorDetails::noError(), 200},
      {ErrorDetails(Code(L"1004"), L"setup.exe is not exists"), 1000},
      {ErrorDetails(Code(L""), error::message::unspecified_error(), L"+407", L""), 407},
      {ErrorDetails(Code(L""), error::message::unspecified_error(), L"40x", L""), 1000},
      {ErrorDetails(Code(L""), error::message::unspecified_error(), L"65536", L""), 1000},
      {ErrorDetails(Code(L""), error::message::unspecified_error(), L"65535", L""), 65535},
      {ErrorDetails(Code(L""), error::message::unspecified_error(), L"", L""), 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.record.getSorvoErrorCode(), c.expected) << c.record.sorvoErrorNumber();
}

TEST(ErrorCodesTest, RecordOfTheDownloadModule) {
  // The text splits at newlines into kind, code and details. The empty second line is why the code
  // is empty, while details() still returns the text unsplit.
  const ErrorDetails proxy = ErrorDetails::fromSorvoError(407, HTTPErrorDetails(L"proxy\n\nhttp://p:8080\n"));
  EXPECT_EQ(proxy.code().text(), L"");  // the module sent no code of its own
  EXPECT_EQ(proxy.message().id(), L"proxy_authentication_required");
  EXPECT_EQ(proxy.getSorvoErrorCode(), 407);
  EXPECT_EQ(proxy.details(), L"proxy\n\nhttp://p:8080\n");
  EXPECT_EQ(proxy.getHTTPErrorDetails().getDetails(), L"http://p:8080");
  EXPECT_EQ(ErrorDetails::toAPIError(proxy.code()), 1000);

  const ErrorDetails withCode = ErrorDetails::fromSorvoError(2000, HTTPErrorDetails(L"k\n0\n"));
  EXPECT_EQ(withCode.code().text(), L"0");  // the Code comes from the module's text, not the number
  // The message follows the number 2000 even though the code is 0, which on its own would mean
  // no_error.
  EXPECT_EQ(withCode.message().id(), L"server_is_need_update_version");

  // Text without a newline becomes the kind as a whole and leaves the code and details empty.
  const ErrorDetails freeText(Code(L"1000"), L"getExtInfoZipPath() is failed");
  EXPECT_EQ(freeText.getHTTPErrorDetails().getKind(), L"getExtInfoZipPath() is failed");
  EXPECT_EQ(freeText.getHTTPErrorDetails().getCode(), L"");
  EXPECT_EQ(freeText.getHTTPErrorDetails().getDetails(), L"");
}

TEST(ErrorCodesTest, FilesystemErrorsAndResults) {
  // ENOENT is 2, which is expected as code 2002 and as generic:2 in the text.
  const std::filesystem::filesystem_error missing("cannot open", std::filesystem::path("/x"),
                                                  std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(Code::fromFilesystemError(missing).text(), L"2002");
  // The wording of what() belongs to the standard library, so the expected text takes it from the
  // exception itself.
  EXPECT_EQ(ErrorDetails::toFilesystemErrorText(missing),
            L"boost::filesystem_error code=generic:2 what=" + StringUtl::fromUtf8(missing.what()));
  EXPECT_EQ(ErrorDetails(Code::fromFilesystemError(missing), L"").message().id(), L"unspecified_error");

  EXPECT_TRUE(result::code::succes().isSuccess());
  // The success text is spelled with one final s and matched exactly, so the usual spelling counts
  // as a failure.
  EXPECT_TRUE(result::Code(L"succes").isSuccess());
  EXPECT_FALSE(result::Code(L"success").isSuccess());
  EXPECT_FALSE(result::code::check_update_fail().isSuccess());
  EXPECT_TRUE(Code(L"0").isNoError());
  EXPECT_FALSE(Code(L"00").isNoError());
}

TEST(ErrorCodesTest, InternalErrorBlock) {
  // The block holds only code and message: the detail path=/x must not appear. It opens with a
  // newline and ends without one.
  EXPECT_EQ(
      ErrorDetails(Code(L"1004"), L"path=/x").output_log(),
      L"\n/*--InternalError--\n * code\t\t= 1004\n * message\t\t= unspecified_error\n  --InternalError--*/");
  EXPECT_EQ(ErrorDetails::noError().output_log(),
            L"\n/*--InternalError--\n * code\t\t= 0\n * message\t\t= no_error\n  --InternalError--*/");
}
