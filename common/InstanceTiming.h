#pragma once
// The windows and pauses of this machine's programs: the product's own lengths, and those the
// machine says in $TESSABAND_ROOT/etc/timing.json, owned by root with mode 0644 (every program
// reads it, only root writes it), a JSON object of whole milliseconds:
//
//   {"delivery_window_ms": 3000, "send_pause_ms": 0}
//
// A value that is not given keeps the product's. The file is meant for test machines: a test gives
// the waits it does not test a length of seconds and the pauses zero. Without the file every
// program keeps the product's values; a file that is refused (a link, another owner, writable by
// group or others, not JSON, an unknown key, a value out of its range) is written as one "[Error]"
// line and every program keeps the product's values as well.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaband {

// One window or pause: its key in the file, the product's length, and the lengths the file may
// give it (both ends taken).
struct TimingKey {
  const char* name;
  std::chrono::milliseconds product;
  std::chrono::milliseconds least;
  std::chrono::milliseconds most;
};

// The table of the keys. A window takes 1 ms to one hour, a pause 0 to one minute.
namespace timing_key {
inline constexpr std::chrono::milliseconds kLongestWindow = std::chrono::hours(1);
inline constexpr std::chrono::milliseconds kLongestPause = std::chrono::minutes(1);
constexpr TimingKey window(const char* name, std::chrono::milliseconds product) {
  return {name, product, std::chrono::milliseconds(1), kLongestWindow};
}
constexpr TimingKey pause(const char* name, std::chrono::milliseconds product) {
  return {name, product, std::chrono::milliseconds(0), kLongestPause};
}

// The service: how long a request for a plug-in whose process has not become ready is held
// before it is answered 5007.
inline constexpr TimingKey kDeliveryWindow = window("delivery_window_ms", std::chrono::seconds(46));
// The service: the pause between two of the 45 readiness tests of an install, update or
// uninstall run (a window, as 45 of them).
inline constexpr TimingKey kReadyPollInterval = window("ready_poll_interval_ms", std::chrono::seconds(1));
// The service: how long a stop waits for the plug-in's answer.
inline constexpr TimingKey kStopWait = window("stop_wait_ms", std::chrono::seconds(45));
// The service: the pause of a sending channel between two deliveries.
inline constexpr TimingKey kSendPause = pause("send_pause_ms", std::chrono::milliseconds(50));
// The plug-in framework: how long the launch announcement and the stop notice wait for the
// service's answer.
inline constexpr TimingKey kAnnouncementWait = window("announcement_wait_ms", std::chrono::seconds(45));
// The plug-in framework: the pause of a handling thread between two messages.
inline constexpr TimingKey kHandlingPause = pause("handling_pause_ms", std::chrono::milliseconds(50));
// mtessman: how long a run started for a request waits for it (the service gives up on a request
// for a process that has not announced itself well before that).
inline constexpr TimingKey kRequestWait = window("request_wait_ms", std::chrono::seconds(60));
// mtessman's and the notifier's screens: the delay of a screen change (the program hands it to
// the UI framework).
inline constexpr TimingKey kScreenChangeDelay =
    pause("screen_change_delay_ms", std::chrono::milliseconds(200));
// The network-access screen: the delay before its controller hears of a change.
inline constexpr TimingKey kNetworkScreenDelay =
    pause("network_screen_delay_ms", std::chrono::milliseconds(500));
}  // namespace timing_key

struct InstanceTiming {
  // Every value the product's.
  InstanceTiming();

  std::chrono::milliseconds deliveryWindow;
  std::chrono::milliseconds readyPollInterval;
  std::chrono::milliseconds stopWait;
  std::chrono::milliseconds sendPause;
  std::chrono::milliseconds announcementWait;
  std::chrono::milliseconds handlingPause;
  std::chrono::milliseconds requestWait;
  std::chrono::milliseconds screenChangeDelay;
  std::chrono::milliseconds networkScreenDelay;

  // Every key of the file, each with the value above that it sets.
  struct Entry {
    const TimingKey* key;
    std::chrono::milliseconds InstanceTiming::*value;
  };
  static const std::vector<Entry>& entries();

  // $TESSABAND_ROOT/etc/timing.json.
  static std::filesystem::path path();

  // Reads the file now. Missing: the product's values, no line. Refused: the product's values, one
  // "[Error]" line that names the file and why.
  static InstanceTiming load();

  // The machine's, read once per process (at the first call).
  static const InstanceTiming& machine();

  // Reads a text of the file's form over the product's values; false with the reason in `why` when
  // it is refused (then `out` is left as it was).
  static bool parse(const std::string& text, InstanceTiming& out, std::string& why);
};

}  // namespace tessaband
