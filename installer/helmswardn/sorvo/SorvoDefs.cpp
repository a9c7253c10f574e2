/*
 * Holds the lookup data that turns server key names into record keys, and the fixed list of
 * one-character values. Each table is built in a function-local static on the first call, which
 * C++ guards against concurrent first use, and later calls return a reference to the same object.
 * The value lookups compute positions in one ordered list, so the build order and the offsets must
 * change together.
 */
#include "installer/helmswardn/sorvo/SorvoDefs.h"

#include <stdexcept>

namespace tessaband::sorvo {

const KeyMap& basicSoftInfoKeyMap() {
  static const KeyMap table{
      {"softwareId", key::software_id},
      {"version", key::version},
      {"publishStatus", key::publish_status},
      {"publishDatetime", key::publish_datetime},
      {"fileSize", key::object_size},
      {"url1", "basic_soft_info_url"},
      {"url2", "object_url"},
      {"url3", "ext_soft_info_url"},
  };
  return table;
}

const KeyMap& extSoftInfoKeyMap() {
  static const KeyMap table{
      {"softwareId", key::software_id},
      {"domain", key::domain},
      {"version", key::version},
      {"publishStatus", key::publish_status},
      {"publishDatetime", key::publish_datetime},
      {"fileSize", key::object_size},
      {"eulaDisplayFlag", "need_eula"},
      {"userRegistFlag", "user_regist_flag"},
  };
  return table;
}

const KeyMap& extraInfoNameKeyMap() {
  static const KeyMap table{
      {"softwareNameList", key::soft_type},   {"softKeyOsCodeList", key::os},
      {"softKeyPnpNameList", key::pnp_name},  {"softKeyBrandList", key::brand},
      {"softKeyLanguageList", key::language}, {"softKeyDownloaderList", key::target_soft},
  };
  return table;
}

// Leads to the same six record keys as the table by list name: "00004" and "softKeyBrandList" both
// give key::brand. A key added to one table usually belongs in the other.
const KeyMap& extraInfoCodeKeyMap() {
  static const KeyMap table{
      {"00001", key::soft_type}, {"00004", key::brand},    {"00005", key::language},
      {"10002", key::os},        {"10003", key::pnp_name}, {"00006", key::target_soft},
  };
  return table;
}

const std::vector<ExtraInfoValue>& ExtraInfoValue::constants() {
  static const std::vector<ExtraInfoValue> values = [] {
    // The order fixes the positions that of() computes: digits at 0-9, capitals at 10-35, small
    // letters at 36-61.
    std::vector<ExtraInfoValue> all;
    for (wchar_t c = L'0'; c <= L'9'; ++c) all.emplace_back(std::wstring(1, c));
    for (wchar_t c = L'A'; c <= L'Z'; ++c) all.emplace_back(std::wstring(1, c));
    for (wchar_t c = L'a'; c <= L'z'; ++c) all.emplace_back(std::wstring(1, c));
    // Must stay last, at position 62, because none() takes back().
    all.emplace_back(std::wstring());
    return all;
  }();
  return values;
}

const ExtraInfoValue& ExtraInfoValue::of(wchar_t character) {
  const auto& all = constants();
  if (character >= L'0' && character <= L'9') return all[character - L'0'];
  // 'C' gives 10 + 2 = 12; in the next range 'b' gives 36 + 1 = 37.
  if (character >= L'A' && character <= L'Z') return all[10 + (character - L'A')];
  if (character >= L'a' && character <= L'z') return all[36 + (character - L'a')];
  throw std::out_of_range("no extra-information value for this character");
}

const ExtraInfoValue& ExtraInfoValue::none() { return constants().back(); }

}  // namespace tessaband::sorvo
