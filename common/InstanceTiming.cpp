/*
 * Turns the machine's timing settings file into a complete set of durations. One table pairs each
 * key with the member it sets, and both the constructor and the parser walk it, so defaults, names
 * and ranges have a single source. load() joins the path, the restricted read and the parse, and
 * machine() keeps its first result for the whole process.
 */
#include "common/InstanceTiming.h"

#include <nlohmann/json.hpp>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "platform/machine.h"
#include "platform/protected_file.h"

namespace tessaband {

// The constructor sets the members through this table alone, so a member without a row would hold
// an indeterminate value. A new duration needs its TimingKey, its member and a row together.
const std::vector<InstanceTiming::Entry>& InstanceTiming::entries() {
  static const std::vector<Entry> table = {
      {&timing_key::kDeliveryWindow, &InstanceTiming::deliveryWindow},
      {&timing_key::kReadyPollInterval, &InstanceTiming::readyPollInterval},
      {&timing_key::kStopWait, &InstanceTiming::stopWait},
      {&timing_key::kSendPause, &InstanceTiming::sendPause},
      {&timing_key::kAnnouncementWait, &InstanceTiming::announcementWait},
      {&timing_key::kHandlingPause, &InstanceTiming::handlingPause},
      {&timing_key::kRequestWait, &InstanceTiming::requestWait},
      {&timing_key::kScreenChangeDelay, &InstanceTiming::screenChangeDelay},
      {&timing_key::kNetworkScreenDelay, &InstanceTiming::networkScreenDelay},
  };
  return table;
}

InstanceTiming::InstanceTiming() {
  for (const Entry& entry : entries()) this->*(entry.value) = entry.key->product;
}

std::filesystem::path InstanceTiming::path() { return platform::machineRoot() / "etc" / "timing.json"; }

bool InstanceTiming::parse(const std::string& text, InstanceTiming& out, std::string& why) {
  std::string deep;
  const nlohmann::json json = BoundedJson::parse(text, &deep);
  if (!json.is_object()) {
    why = deep.empty() ? "is not a JSON object" : "is " + deep;
    return false;
  }
  // Values gather in a fresh record, so a refusal at a later key does not leave earlier ones in
  // `out`.
  InstanceTiming read;
  for (const auto& [name, value] : json.items()) {
    const Entry* entry = nullptr;
    for (const Entry& e : entries())
      if (name == e.key->name) entry = &e;
    if (entry == nullptr) {
      why = "has the unknown key \"" + name + "\"";
      return false;
    }
    const std::int64_t least = entry->key->least.count();
    const std::int64_t most = entry->key->most.count();
    // The type test runs first, so a string or 50.0 never reaches the numeric reads. An unsigned
    // value is compared before it is narrowed to signed. For send_pause_ms, 0 and 60000 pass while
    // -1 and 60001 are refused.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(most)) ||
        value.get<std::int64_t>() < least || value.get<std::int64_t>() > most) {
      why = "gives \"" + name + "\" no whole number of milliseconds from " + std::to_string(least) + " to " +
            std::to_string(most);
      return false;
    }
    read.*(entry->value) = std::chrono::milliseconds(value.get<std::int64_t>());
  }
  out = read;
  return true;
}

InstanceTiming InstanceTiming::load() {
  const std::filesystem::path file = path();
  InstanceTiming timing;
  std::error_code ec;
  // The status is that of the entry itself, so a dangling link counts as present and goes on to
  // the reader instead of passing as a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return timing;
  std::string text;
  std::string why;
  if (!platform::readRootOnlyFile(file, text, why) || !parse(text, timing, why)) {
    TB_LOG_ERROR(L"timing settings " << logging::widen(file.string()) << L" " << logging::widen(why)
                                     << L": the programs' own values hold.");
    return InstanceTiming();
  }
  return timing;
}

const InstanceTiming& InstanceTiming::machine() {
  // Initialized once even when several threads make the first call; a later edit of the file
  // reaches only processes that have not called this yet.
  static const InstanceTiming timing = load();
  return timing;
}

}  // namespace tessaband
