#include "common/InstanceTiming.h"

#include <nlohmann/json.hpp>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "platform/machine.h"
#include "platform/protected_file.h"

namespace tessaband {

namespace {

using Field = std::optional<std::chrono::milliseconds> InstanceTiming::*;

constexpr std::int64_t kLongestWindowMs = 3600 * 1000;
constexpr std::int64_t kLongestPauseMs = 60 * 1000;

struct Key {
  const char* name;
  Field field;
  std::int64_t least;
  std::int64_t most;
};

constexpr Key kKeys[] = {
    {timing_key::kDeliveryWindow, &InstanceTiming::deliveryWindow, 1, kLongestWindowMs},
    {timing_key::kReadyPollInterval, &InstanceTiming::readyPollInterval, 1, kLongestWindowMs},
    {timing_key::kStopWait, &InstanceTiming::stopWait, 1, kLongestWindowMs},
    {timing_key::kSendPause, &InstanceTiming::sendPause, 0, kLongestPauseMs},
    {timing_key::kAnnouncementWait, &InstanceTiming::announcementWait, 1, kLongestWindowMs},
    {timing_key::kHandlingPause, &InstanceTiming::handlingPause, 0, kLongestPauseMs},
    {timing_key::kRequestWait, &InstanceTiming::requestWait, 1, kLongestWindowMs},
    {timing_key::kScreenChangeDelay, &InstanceTiming::screenChangeDelay, 0, kLongestPauseMs},
    {timing_key::kNetworkScreenDelay, &InstanceTiming::networkScreenDelay, 0, kLongestPauseMs},
};

}  // namespace

std::filesystem::path InstanceTiming::path() { return platform::machineRoot() / "etc" / "timing.json"; }

bool InstanceTiming::parse(const std::string& text, InstanceTiming& out, std::string& why) {
  std::string deep;
  const nlohmann::json json = BoundedJson::parse(text, &deep);
  if (!json.is_object()) {
    why = deep.empty() ? "is not a JSON object" : "is " + deep;
    return false;
  }
  InstanceTiming read;
  for (const auto& [name, value] : json.items()) {
    const Key* key = nullptr;
    for (const Key& k : kKeys)
      if (name == k.name) key = &k;
    if (key == nullptr) {
      why = "has the unknown key \"" + name + "\"";
      return false;
    }
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(key->most)) ||
        value.get<std::int64_t>() < key->least || value.get<std::int64_t>() > key->most) {
      why = "gives \"" + name + "\" no whole number of milliseconds from " + std::to_string(key->least) +
            " to " + std::to_string(key->most);
      return false;
    }
    read.*(key->field) = std::chrono::milliseconds(value.get<std::int64_t>());
  }
  out = read;
  return true;
}

InstanceTiming InstanceTiming::load() {
  const std::filesystem::path file = path();
  InstanceTiming timing;
  std::error_code ec;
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
  static const InstanceTiming timing = load();
  return timing;
}

}  // namespace tessaband
