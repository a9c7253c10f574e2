#pragma once
// What the notifier "mtessntf" and the programs that speak to it share: its plug-in name. The
// notifier and the programs that send to it include it; it includes nothing of the project.
namespace tessaband::pandrelo {

inline constexpr const wchar_t kPluginName[] = L"mtessntf";

}  // namespace tessaband::pandrelo
