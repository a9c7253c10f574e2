#pragma once
// The windows and pauses of this machine's programs, when the machine says them:
// $TESSABAND_ROOT/etc/timing.json, owned by root with mode 0644 (every program reads it, only root
// writes it), a JSON object of whole milliseconds:
//
//   {"delivery_window_ms": 3000, "send_pause_ms": 0}
//
// A value that is not given keeps the program's own. The file is meant for test machines: a test
// gives the waits it does not test a length of seconds and the pauses zero. Without the file
// every program keeps its own values; a file that is refused (a link, another owner, writable by
// group or others, not JSON, an unknown key, a value out of its range) is written as one "[Error]"
// line and every program keeps its own values as well.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaband {

// The keys, with what each one sets. Windows take 1 ms to one hour; pauses 0 to one minute.
namespace timing_key {
// The service: how long a request for a plug-in whose process has not become ready is held
// before it is answered 5007 (a window; the program's: 46 s).
inline constexpr const char kDeliveryWindow[] = "delivery_window_ms";
// The service: the pause between two of the 45 readiness tests of an install, update or
// uninstall run (a window, as 45 of them; the program's: 1000 ms).
inline constexpr const char kReadyPollInterval[] = "ready_poll_interval_ms";
// The service: how long a stop waits for the plug-in's answer (a window; the program's: 45 s).
inline constexpr const char kStopWait[] = "stop_wait_ms";
// The service: the pause of a sending channel between two deliveries (a pause; 50 ms).
inline constexpr const char kSendPause[] = "send_pause_ms";
// The plug-in framework: how long the launch announcement and the stop notice wait for the
// service's answer (a window; the program's: 45 s).
inline constexpr const char kAnnouncementWait[] = "announcement_wait_ms";
// The plug-in framework: the pause of a handling thread between two messages (a pause; 50 ms).
inline constexpr const char kHandlingPause[] = "handling_pause_ms";
// mtessman: how long a run started for a request waits for it (a window; the program's: 60 s).
inline constexpr const char kRequestWait[] = "request_wait_ms";
// The screens: the delay of a screen change (a pause; the program's: 200 ms).
inline constexpr const char kScreenChangeDelay[] = "screen_change_delay_ms";
// The network-access screen: the delay before its controller hears of a change (a pause; 500 ms).
inline constexpr const char kNetworkScreenDelay[] = "network_screen_delay_ms";
}  // namespace timing_key

struct InstanceTiming {
  std::optional<std::chrono::milliseconds> deliveryWindow;
  std::optional<std::chrono::milliseconds> readyPollInterval;
  std::optional<std::chrono::milliseconds> stopWait;
  std::optional<std::chrono::milliseconds> sendPause;
  std::optional<std::chrono::milliseconds> announcementWait;
  std::optional<std::chrono::milliseconds> handlingPause;
  std::optional<std::chrono::milliseconds> requestWait;
  std::optional<std::chrono::milliseconds> screenChangeDelay;
  std::optional<std::chrono::milliseconds> networkScreenDelay;

  // $TESSABAND_ROOT/etc/timing.json.
  static std::filesystem::path path();

  // Reads the file now. Missing: nothing set, no line. Refused: nothing set, one "[Error]" line
  // that names the file and why.
  static InstanceTiming load();

  // The machine's, read once per process (at the first call).
  static const InstanceTiming& machine();

  // Reads a text of the file's form; false with the reason in `why` when it is refused (then
  // `out` is left as it was).
  static bool parse(const std::string& text, InstanceTiming& out, std::string& why);
};

}  // namespace tessaband
