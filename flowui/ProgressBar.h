#pragma once
// A progress bar over a text model: "stop" empties it, "running" pulses it (an indeterminate run),
// "completed" fills it, and a decimal number (leading white space and a sign allowed, read up to the
// first character that is no digit) sets the position, limited to 0 to 100. Any other text, or a
// number outside 32 bits, leaves the bar as it is.
//
// The bar is the window of the XRC name, found by window name, when it is a ProgressBarImpl; a
// plain gauge or a window of another class counts as missing. Its range becomes 100.
#include <memory>
#include <optional>
#include <string>

#include "flowui/Component.h"

namespace tessaband::flowui {

class ProgressBar : public StringComponent {
 public:
  static constexpr int kRange = 100;

  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model);

  using StringComponent::StringComponent;

  // The bar's advance duration (0: every position at once) and its range.
  void bind(wxWindow* window) override;
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  void applyColor(wxWindow* window, const std::string& xrcNameUtf8) override;

  // The number at the start of the text, when there is one that fits in 32 bits.
  static std::optional<int> readPosition(const std::wstring& value);

  int getDuration() const { return m_duration; }

 protected:
  // The position follows from the model's value; a running bar moves at every refresh.
  std::optional<std::wstring> refreshState() override;

 private:
  int m_duration = 0;
};

}  // namespace tessaband::flowui
