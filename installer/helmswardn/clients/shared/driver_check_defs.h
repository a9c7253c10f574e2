#pragma once
// What the driver-check module "mtessaxa" and its client (GaskoAPI) share: the module's plug-in
// name, its one resource and the data keys of its answers. The client, the stand-in and the tests
// include it; it includes nothing of the project.
namespace tessaband::gasko {

inline constexpr const wchar_t kModuleName[] = L"mtessaxa";

// No leading "/": the message adds one at both ends ("/notify_updatable_driver_check/result/").
inline constexpr const wchar_t kResource[] = L"notify_updatable_driver_check/result";

namespace data_key {
inline constexpr const wchar_t exist_updatable_driver[] = L"key_exist_updatable_driver";
inline constexpr const wchar_t processid[] = L"key_processid";
}  // namespace data_key

}  // namespace tessaband::gasko
