// The error description's text form, the error screen of each message and the change that opens it.
#include <gtest/gtest.h>

#include <string>

#include "installer/helmswardn/screens/ChangeScreenInfo.h"

namespace tessaband::helmswardn {
namespace {

// Checks how an error description travels as one text to the error screen that shows it.
// SubDialogEventData writes its four fields in a fixed order, result code, message, error code and
// cancel message, and its constructor from a text reads them back in that order. errorScreenIdOf
// picks the screen from the message alone, and createErrorScreenChange joins both: the screen
// becomes the target and the text becomes the parameter. This helper compares all four fields, so
// a field that slips into its neighbour's place is noticed.
void expectFields(const SubDialogEventData& data, const std::wstring& resultCode,
                  const std::wstring& errorMessage, const std::wstring& errorCode,
                  const std::wstring& cancelMessage) {
  EXPECT_EQ(data.resultCode, resultCode);
  EXPECT_EQ(data.errorMessage, errorMessage);
  EXPECT_EQ(data.errorCode, errorCode);
  EXPECT_EQ(data.cancelMessage, cancelMessage);
}

TEST(SubDialogEventDataTest, RoundTrip) {
  const SubDialogEventData data(L"check_update_fail", L"cant_connect_network", L"1004",
                                L"check_update_cancel_message");
  const std::wstring text = data.toString();
  // Every field is followed by a separator, the last one too, so four fields give four
  // backslashes; each is doubled here only by the C++ literal.
  EXPECT_EQ(text, L"check_update_fail\\cant_connect_network\\1004\\check_update_cancel_message\\");
  expectFields(SubDialogEventData(text), L"check_update_fail", L"cant_connect_network", L"1004",
               L"check_update_cancel_message");
  EXPECT_EQ(SubDialogEventData::separator, L'\\');
}

TEST(SubDialogEventDataTest, TextsReadFieldByField) {
  struct Case {
    std::wstring text;
    // The expected fields in the order of the text; fields the text does not reach are expected to
    // be empty, not an error.
    std::wstring fields[4];
  };
  const Case cases[] = {
      {L"", {L"", L"", L"", L""}},
      {L"\\\\\\\\", {L"", L"", L"", L""}},
      {L"a", {L"a", L"", L"", L""}},  // a missing separator ends the last field
      {L"a\\b\\", {L"a", L"b", L"", L""}},
      {L"a\\\\c\\d\\", {L"a", L"", L"c", L"d"}},
      {L"a\\b\\c\\d\\e\\", {L"a", L"b", L"c", L"d"}},  // more than four: the rest is ignored
  };
  for (const auto& c : cases) {
    // The trace names only the length. The second and the fourth text both have 4 characters, so
    // the compared values tell those two apart.
    SCOPED_TRACE(testing::Message() << "text of " << c.text.size() << " characters");
    expectFields(SubDialogEventData(c.text), c.fields[0], c.fields[1], c.fields[2], c.fields[3]);
  }
}

TEST(SubDialogEventDataTest, SeparatorsAndLineBreaksAreDroppedFromFields) {
  // A code text of the download module holding a backslash would otherwise shift every field after
  // it, and a line break would cut the parameter where the window view splits its payloads.
  const SubDialogEventData data(L"check\\_update_fail", L"cant_connect\nnetwork", L"10\r\n04",
                                L"check_update_cancel_message\\");
  // The result code loses its inner backslash, and "10\r\n04" loses both line break characters and
  // becomes "1004". The cancel message's own trailing backslash goes as well, leaving just the one
  // that ends the field.
  const std::wstring text = data.toString();
  EXPECT_EQ(text, L"check_update_fail\\cant_connectnetwork\\1004\\check_update_cancel_message\\");
  EXPECT_EQ(text.find(L'\n'), std::wstring::npos);
  // Reading back gives the cleaned fields, not the ones passed in: what was dropped cannot be
  // recovered from the text.
  expectFields(SubDialogEventData(text), L"check_update_fail", L"cant_connectnetwork", L"1004",
               L"check_update_cancel_message");
}

TEST(ErrorScreenTest, ScreenOfEachMessage) {
  EXPECT_EQ(errorScreenIdOf(L"proxy_authentication_required"), L"proxy_authentication_dialog");
  EXPECT_EQ(errorScreenIdOf(L"cant_connect_network"), L"try_again_error");
  EXPECT_EQ(errorScreenIdOf(L"unspecified_error"), L"cant_try_again_error");
  EXPECT_EQ(errorScreenIdOf(L"server_is_need_update_version"), L"cant_try_again_error");
  // An empty message gets the same screen as the unspecified error, so a caller still has a dialog
  // to open.
  EXPECT_EQ(errorScreenIdOf(L""), L"cant_try_again_error");
}

TEST(ErrorScreenTest, ChangeCarriesTheErrorDescription) {
  struct Case {
    error::ErrorDetails details;
    std::wstring screen;
    std::wstring parameter;
  };
  // In the second case the parameter carries 12029 from the code, while the later arguments "1"
  // and "detail" appear nowhere in it. The unspecified error brings its own code, 1000.
  const Case cases[] = {
      {error::ErrorDetails(error::Code(L"407"), error::message::proxy_authentication_required(), L"407", L""),
       L"proxy_authentication_dialog",
       L"set_autoupdate_setting_fail\\proxy_authentication_required\\407\\set_autoupdate_setting_cancel_"
       L"message\\"},
      {error::ErrorDetails(error::Code(L"12029"), error::message::cant_connect_network(), L"1", L"detail"),
       L"try_again_error",
       L"set_autoupdate_setting_fail\\cant_connect_network\\12029\\set_autoupdate_setting_cancel_message\\"},
      {error::ErrorDetails::unspecifiedError(), L"cant_try_again_error",
       L"set_autoupdate_setting_fail\\unspecified_error\\1000\\set_autoupdate_setting_cancel_message\\"},
  };
  for (const auto& c : cases) {
    const auto change = createErrorScreenChange(result::code::set_autoupdate_setting_fail(), c.details,
                                                L"set_autoupdate_setting_cancel_message");
    // Stops before the dereferences below if no change was created.
    ASSERT_TRUE(change);
    EXPECT_EQ(change->target, c.screen);
    EXPECT_EQ(change->kind, ChangeScreenInfo::Transition);
    EXPECT_EQ(change->parameter, c.parameter);
  }
}

}  // namespace
}  // namespace tessaband::helmswardn
