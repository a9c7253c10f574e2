#pragma once
// What the delayed-execution plug-in and its clients share: the plug-in's name, the resources it
// serves, the data keys of their requests and the codes of its error answers.
#include <cstdint>

namespace tessaband::tumbe {

inline constexpr const wchar_t kPluginName[] = L"mtessdly";

namespace resource {
inline constexpr const wchar_t registration[] = L"/resource_registration_of_launching_process_request/";
inline constexpr const wchar_t execution[] = L"/resource_executing_registered_request/";
inline constexpr const wchar_t unregistration[] = L"/resource_unregistration_of_request/";
}  // namespace resource

namespace key {
inline constexpr const wchar_t request_id[] = L"key_request_id";
inline constexpr const wchar_t executable_file_path[] = L"key_executable_file_path";
inline constexpr const wchar_t arguments[] = L"key_arguments";
inline constexpr const wchar_t processid[] = L"key_processid";
}  // namespace key

namespace error {
inline constexpr std::uint16_t request_key_not_exists = 1;
inline constexpr std::uint16_t reserve_launching_process = 2;
inline constexpr std::uint16_t request_check = 3;
// Built as -1; travels as the unsigned 16-bit 65535.
inline constexpr std::uint16_t unspecified = static_cast<std::uint16_t>(-1);

inline constexpr const wchar_t request_key_not_exists_text[] = L"request_key_not_exists_error";
inline constexpr const wchar_t reserve_launching_process_text[] = L"reserve_launching_process_error";
inline constexpr const wchar_t unspecified_text[] = L"unspecified_error";
inline constexpr const wchar_t request_id_empty[] = L"request_id.empty()";
inline constexpr const wchar_t executable_file_path_empty[] = L"executable_file_path.empty()";
inline constexpr const wchar_t processid_zero[] = L"processid == 0";
}  // namespace error

}  // namespace tessaband::tumbe
