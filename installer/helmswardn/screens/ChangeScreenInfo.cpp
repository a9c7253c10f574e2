/*
 * Turns a failed operation into the screen change that opens its error dialog.
 * createErrorScreenChange picks the dialog by the error's message id and packs what it shows into
 * one string, the change's parameter; the constructor from text takes such a string apart again.
 * Writer and reader rely on the same field order and separator, so they must change together.
 */
#include "installer/helmswardn/screens/ChangeScreenInfo.h"

#include <utility>

#include "installer/helmswardn/screens/common/CommonDialogs.h"

namespace tessaband::helmswardn {

namespace {

const wchar_t* const kDefaultErrorScreen = L"cant_try_again_error";

// The field without separators and line breaks.
std::wstring cleanField(const std::wstring& field) {
  std::wstring clean;
  clean.reserve(field.size());
  for (const wchar_t c : field) {
    if (c == SubDialogEventData::separator || c == L'\n' || c == L'\r') continue;
    clean.push_back(c);
  }
  return clean;
}

}  // namespace

SubDialogEventData::SubDialogEventData(std::wstring resultCode_, std::wstring errorMessage_,
                                       std::wstring errorCode_, std::wstring cancelMessage_)
    : resultCode(std::move(resultCode_)),
      errorMessage(std::move(errorMessage_)),
      errorCode(std::move(errorCode_)),
      cancelMessage(std::move(cancelMessage_)) {}

SubDialogEventData::SubDialogEventData(const std::wstring& text) {
  std::wstring* const fields[] = {&resultCode, &errorMessage, &errorCode, &cancelMessage};
  std::size_t start = 0;
  for (std::wstring* field : fields) {
    if (start >= text.size()) break;
    const std::size_t end = text.find(separator, start);
    *field = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Without a further separator the rest of the text is this field, and start moves to the end
    // to stop the loop. Text after a fourth separator is ignored.
    start = end == std::wstring::npos ? text.size() : end + 1;
  }
}

std::wstring SubDialogEventData::toString() const {
  std::wstring text;
  for (const std::wstring* field : {&resultCode, &errorMessage, &errorCode, &cancelMessage}) {
    // C:\tmp is written as C:tmp; a kept backslash would end the field early and shift the later
    // ones by one.
    text += cleanField(*field);
    text.push_back(separator);
  }
  return text;
}

std::wstring errorScreenIdOf(const std::wstring& errorMessageId) {
  const auto& screens = getErrorScreenMap();
  const auto it = screens.find(errorMessageId);
  return it == screens.end() ? std::wstring(kDefaultErrorScreen) : it->second;
}

std::shared_ptr<ChangeScreenInfo> createErrorScreenChange(const result::Code& resultCode,
                                                          const error::ErrorDetails& details,
                                                          const std::wstring& cancelMessage) {
  // The screen is looked up with this id as it stands, while the parameter carries it cleaned.
  const std::wstring messageId = details.message().id();
  // The code, and what caused the failure when it is known: the screen shows both beside the message.
  std::wstring code = details.code().text();
  if (!details.cause().empty()) code += L": " + details.cause();
  const SubDialogEventData data(resultCode.text(), messageId, code, cancelMessage);
  return std::make_shared<ChangeScreenInfo>(errorScreenIdOf(messageId), ChangeScreenInfo::Transition,
                                            data.toString());
}

}  // namespace tessaband::helmswardn
