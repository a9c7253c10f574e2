// The HTTP error vocabulary: the text form of the download module's error details and the
// bad-request error of the request handlers, against hand-written texts.
#include <gtest/gtest.h>

#include "installer/helmswardn/sorvo/HTTPError.h"
#include "messaging/MessageError.h"
#include "testsupport/log_capture.h"

namespace {
// The pointer is never read: its initializer registers the environment before main() starts the
// tests, and googletest then owns the object, so nothing here may delete it. The name has to match
// the one given to LogCapture::enable() and the "[Error][httperrortest]" tag counted below.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"httperrortest"));
}  // namespace

using tessaband::http_client::error::HTTPErrorDetails;
using tessaband::test::LogCapture;

TEST(HTTPErrorDetailsTest, TextFormTable) {
  const struct {
    const wchar_t* text;
    const wchar_t* kind;
    const wchar_t* code;
    const wchar_t* details;
    const wchar_t* written;
  } cases[] = {
      {L"k\nc\nd\n", L"k", L"c", L"d", L"k\nc\nd\n"},
      {L"k\nc", L"k", L"c", L"", L"k\nc\n\n"},  // no details
      {L"proxy\n407\nhttp://p:8080\nsecond line\n", L"proxy", L"407", L"http://p:8080",
       L"proxy\n407\nhttp://p:8080\n"},  // details cut at a newline
      {L"one line of free text", L"one line of free text", L"", L"", L"one line of free text\n\n\n"},
      {L"", L"", L"", L"", L"\n\n\n"},
  };
  for (const auto& c : cases) {
    // The text is split at newlines into three fields, missing ones stay empty, and toString()
    // ends each field with a newline. So "k\nc" has no details and is written as "k\nc\n\n".
    const HTTPErrorDetails details(c.text);
    EXPECT_EQ(details.getKind(), c.kind) << c.text;
    EXPECT_EQ(details.getCode(), c.code) << c.text;
    EXPECT_EQ(details.getDetails(), c.details) << c.text;
    EXPECT_EQ(details.toString(), c.written) << c.text;
  }
  // Three letters and three newlines make 6, although the input had only two newlines.
  EXPECT_EQ(HTTPErrorDetails(L"a\nb\nc").toString().size(), 6u);
  // A default object carries a kind of its own, unlike one made from an empty text.
  EXPECT_EQ(HTTPErrorDetails().toString(), L"not_need_details\n\n\n");
}

TEST(HTTPErrorTest, BadRequestIsLoggedAndThrown) {
  LogCapture::enable(L"httperrortest");
  EXPECT_EQ(tessaband::http_client::throwContentsBlock(400),
            L"\n/*--HTTP_ERROR_THROW--\n * status_code  = 400\n  --HTTP_ERROR_THROW--*/");
  // Taken after the direct call above, so that only what the throw logs is counted.
  const std::size_t mark = LogCapture::mark();
  try {
    tessaband::http_client::throwBadRequestError();
    FAIL() << "no throw";
  } catch (const tessaband::plugin::MessageError& e) {
    EXPECT_EQ(e.getDomain(), tessaband::plugin::MessageError::makeDomain(L"http_client"));
    EXPECT_EQ(e.getDomain(), tessaband::http_client::errorDomain());
    EXPECT_EQ(e.getCode(), 400);
    EXPECT_EQ(e.getDetails(), L"");
  }
  const std::string log = LogCapture::since(mark);
  EXPECT_EQ(tessaband::test::countOf(log, "[Error][httperrortest]"), 1u) << log;
  // The search stops before the line number, so moving code inside HTTPError.cpp does not break
  // it.
  EXPECT_NE(log.find("[tessaband::http_client::LOG_THROW_CONTENTS() in HTTPError.cpp, line "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("]\n/*--HTTP_ERROR_THROW--\n * status_code  = 400\n  --HTTP_ERROR_THROW--*/\n"),
            std::string::npos)
      << log;
}
