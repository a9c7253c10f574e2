#include "flowui/UIConstants.h"

#include <typeinfo>

#include "programhelpers/ModuleUtl.h"

namespace tessaband::flowui {

namespace {

std::wstring commonXrcPath() {
  const std::wstring directory = ModuleUtl::getExecutableDirectory();
  return directory.empty() ? std::wstring() : directory + L"/common.xrc";
}

// The dialog-shown lock is a state of the GUI thread, which alone takes and releases it; no thread
// ever waits for it, so it is the flag alone (other threads read it).
std::atomic<bool> g_dialogShownFlag{false};

}  // namespace

bool isAppliedColor(const std::shared_ptr<const ComponentColor>& color) {
  if (!color) return false;
  const ComponentColor& object = *color;
  return typeid(object) == typeid(ComponentColor);
}

const ComponentColorTable g_componentColorTable = {
    {names::selected, ComponentColor(51, 153, 255)},
    {names::disabled, ComponentColor(192, 192, 192)},
};

const ComponentColor g_maskColor(255, 0, 255);

const std::map<std::int32_t, std::wstring> g_messageDialogKindNames = {
    {1, L"error"},
    {2, L"caution"},
    {3, L"information"},
};

const std::wstring g_commonXrcPath = commonXrcPath();

std::atomic<int> g_isNotJapanese{1};

void takeDialogShownLock() { g_dialogShownFlag.store(true); }

void releaseDialogShownLock() { g_dialogShownFlag.store(false); }

bool isDialogShownLockHeld() { return g_dialogShownFlag.load(); }

}  // namespace tessaband::flowui
