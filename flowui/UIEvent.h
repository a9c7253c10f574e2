#pragma once
// The event record of a panel and the window message that a dialog window forwards to the
// controller of its current panel. Both are immutable once made and travel as shared pointers.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaband::flowui {

class UIEvent {
 public:
  // Event type codes.
  enum Type : std::uint32_t {
    VALUE = 0,                    // a control's value changed, or a popup result (item id = result)
    CLICK = 1,                    // click on a push button
    PRE_SHOW = 2,                 // the panel is about to be shown; value = transition parameter
    POST_SHOW = 3,                // the panel has been shown
    HIDE = 4,                     // the panel has been hidden
    MODEL_NOTIFICATION = 5,       // the panel's models changed
    CONTROLLER_NOTIFICATION = 6,  // the controller asked to be notified
    CLOSING = 7,                  // the user asked to close the dialog
    TRANSITION_COMPLETE = 8,      // a transition or popup has completed
  };

  UIEvent(std::wstring itemId, std::uint32_t type, std::wstring value = std::wstring(),
          std::vector<std::wstring> values = {})
      : m_itemId(std::move(itemId)), m_type(type), m_value(std::move(value)), m_values(std::move(values)) {}

  // The item the event is about, the panel name for panel events, or a popup's result text.
  const std::wstring m_itemId;
  const std::uint32_t m_type;
  // The event's text value: a pre-show event's parameter, a control's value.
  const std::wstring m_value;
  // Texts that some components send with their value; empty for panel events.
  const std::vector<std::wstring> m_values;
};

using UIEventPtr = std::shared_ptr<const UIEvent>;

// A Windows message that a dialog window received (always the device-change message) with its
// two parameters as received.
class MSWindowProcEvent {
 public:
  MSWindowProcEvent(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam)
      : m_message(message), m_wParam(wParam), m_lParam(lParam) {}

  const std::uint32_t m_message;
  const std::uint64_t m_wParam;
  const std::uint64_t m_lParam;
};

using MSWindowProcEventPtr = std::shared_ptr<const MSWindowProcEvent>;

}  // namespace tessaband::flowui
