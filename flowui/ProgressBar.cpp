/*
 * Shows the text of a string model on a gauge. After bind has given the bar its range and
 * duration, update reads the model afresh and empties, pulses, fills or places the bar. Both look
 * the control up by name at every call, so this code keeps no window pointer that could go stale.
 * A running bar needs repeated updates to keep moving, which is why refreshState treats that one
 * value apart.
 */
#include "flowui/ProgressBar.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/StringUtl.h"
#include "flowui/CustomControls.h"
#include "flowui/UIConstants.h"

namespace tessaband::flowui {

std::shared_ptr<Component> ProgressBar::create(const std::wstring& xrcName, const std::wstring& name,
                                               std::shared_ptr<LangDB> wording,
                                               std::shared_ptr<StringModel> model) {
  return createChecked<ProgressBar>(xrcName, name, std::move(wording), std::move(model));
}

// "42%" gives 42 and "-5" gives -5. "abc" gives nothing, because strtol then leaves end at the
// start of the text.
std::optional<int> ProgressBar::readPosition(const std::wstring& value) {
  const std::string text = StringUtl::toUtf8(value);
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call would
  // reject a good number.
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  // long has 64 bits here: the number must also fit the 32 bits of a position.
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<int>(number);
}

void ProgressBar::bind(wxWindow* window) {
  try {
    auto* bar = dynamic_cast<ProgressBarImpl*>(findControl(window, m_xrcNameUtf8));
    if (!bar) return;
    bar->setDuration(m_duration);
    if (bar->GetRange() != kRange) bar->SetRange(kRange);
  } catch (...) {
  }
}

void ProgressBar::update(wxWindow* window) {
  try {
    auto* bar = dynamic_cast<ProgressBarImpl*>(findControl(window, m_xrcNameUtf8));
    if (!bar) return;
    std::wstring value;
    if (!m_model->getString(value)) return;
    if (value == names::stop) {
      bar->SetValue(0);
    } else if (value == names::running) {
      bar->Pulse();
    } else if (value == names::completed) {
      bar->SetValue(bar->GetRange());
    } else if (const auto position = readPosition(value)) {
      // 150 becomes 100 and -5 becomes 0 with the usual range. The inner max keeps the upper bound
      // from falling below the lower one, which std::clamp requires.
      bar->SetValue(std::clamp(*position, 0, std::max(0, bar->GetRange())));
    }
  } catch (...) {
  }
}

std::optional<std::wstring> ProgressBar::refreshState() {
  std::wstring value;
  // No state is returned for a running bar, since its text stays the same while the bar still has
  // to move.
  if (m_model->getString(value) && value == names::running) return std::nullopt;
  return commonRefreshState();
}

void ProgressBar::onPreShow(wxWindow* /*window*/) {}

void ProgressBar::onPostShow(wxWindow* /*window*/) {}

void ProgressBar::onHide(wxWindow* /*window*/) {}

void ProgressBar::applyColor(wxWindow* /*window*/, const std::string& /*xrcNameUtf8*/) {}

}  // namespace tessaband::flowui
