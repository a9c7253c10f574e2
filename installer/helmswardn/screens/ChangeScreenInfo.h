#pragma once
// How the screens change screens later or towards an error dialog: a screen change kept for later
// (ChangeScreenInfo), the description of an error that a screen hands to the error dialog it opens
// (SubDialogEventData, in a text form that travels as the dialog's transition parameter), and the
// change that opens the error dialog fitting an error.
#include <cstdint>
#include <memory>
#include <string>

#include "installer/helmswardn/model/HelmswardnError.h"

namespace tessaband::helmswardn {

// A screen change: open `target` (kind Transition), close the popup that holds the panel and open
// `target` (ClosePopupAndTransition), or close that popup with the result `target` (ClosePopup).
class ChangeScreenInfo {
 public:
  enum Kind : std::uint32_t {
    Transition = 0,
    ClosePopupAndTransition = 1,
    ClosePopup = 2,
  };

  ChangeScreenInfo(std::wstring target_, std::uint32_t kind_, std::wstring parameter_ = std::wstring())
      : target(std::move(target_)), kind(kind_), parameter(std::move(parameter_)) {}
  virtual ~ChangeScreenInfo() = default;

  std::wstring target;
  std::uint32_t kind;
  std::wstring parameter;
};

// What an error dialog shows: the failed operation's result id (its main message), the error's
// message id (the details), the error code's text, and the question the cancel dialog asks when the
// user closes the error dialog. Text form: the four fields in this order, each followed by the
// separator.
class SubDialogEventData {
 public:
  static constexpr wchar_t separator = L'\\';

  SubDialogEventData(std::wstring resultCode_, std::wstring errorMessage_, std::wstring errorCode_,
                     std::wstring cancelMessage_);
  // Reads the four fields in order, each up to the next separator; a missing field stays empty.
  explicit SubDialogEventData(const std::wstring& text);
  virtual ~SubDialogEventData() = default;

  // The text form. A field cannot hold the separator or a line break (the window view cuts a
  // parameter at a line break): both are dropped from the fields, so the form always holds exactly
  // four separators and reads back into the same four fields.
  std::wstring toString() const;

  std::wstring resultCode;
  std::wstring errorMessage;
  std::wstring errorCode;
  std::wstring cancelMessage;
};

// The error dialog that reports an error message id: the error screens map's entry, else
// "cant_try_again_error".
std::wstring errorScreenIdOf(const std::wstring& errorMessageId);

// A Transition to errorScreenIdOf(the details' message) whose parameter is the text form of
// (the result's id, the details' message id, the details' code text followed by ": " and the cause
// when the details have one, cancelMessage).
std::shared_ptr<ChangeScreenInfo> createErrorScreenChange(const result::Code& resultCode,
                                                          const error::ErrorDetails& details,
                                                          const std::wstring& cancelMessage);

}  // namespace tessaband::helmswardn
