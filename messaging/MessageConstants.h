#pragma once
// Fixed names and limits of the messaging core, shared by every program.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessaband::plugin::constants {

// Every receive queue is named this prefix followed by its owner's actor id
// ("marvu_tsb__mtesskrn", "marvu_tsb__mtessntf__alice").
inline constexpr const wchar_t kQueueNamePrefix[] = L"marvu_tsb__";

// The reverse-domain prefix of every message-error domain, and the framework's component word.
inline constexpr const wchar_t kErrorDomainPrefix[] = L"com.marvu.tessaband.";
inline constexpr const wchar_t kFrameworkDomainComponent[] = L"pluginframework";

// Keys of the message map on the wire.
namespace wire {
inline constexpr const char kTo[] = "to";
inline constexpr const char kFrom[] = "from";
inline constexpr const char kPlugin[] = "plugin";
inline constexpr const char kUser[] = "user";
inline constexpr const char kRequestId[] = "request_id";
inline constexpr const char kMethod[] = "method";
inline constexpr const char kResource[] = "resource";
inline constexpr const char kResponse[] = "response";
inline constexpr const char kData[] = "data";
inline constexpr const char kType[] = "type";
inline constexpr const char kProgress[] = "progress";
inline constexpr const char kError[] = "error";
inline constexpr const char kDomain[] = "domain";
inline constexpr const char kCode[] = "code";
inline constexpr const char kDetails[] = "details";

// Leading byte of a string and of a data-stream value.
inline constexpr std::uint8_t kStringTag = 0x01;
inline constexpr std::uint8_t kStreamTag = 0x02;

// Size of the packing buffer at start (it grows as needed).
inline constexpr std::size_t kInitialPackBuffer = 8192;

// Decoding limits: a message never exceeds one queue message, so no text, map or array may be
// longer than that, and containers nest at most kMaxDepth deep.
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxContainerEntries = 4096;
inline constexpr std::size_t kMaxDepth = 32;
}  // namespace wire

}  // namespace tessaband::plugin::constants

namespace tessaband::msg_queue::constants {

// Every queue keeps this many waiting messages of at most this many bytes.
inline constexpr std::size_t kMaxMessages = 1024;
inline constexpr std::size_t kMaxMessageSize = 4096;

// A full queue is tried this many times, with this pause between two attempts (so at most
// 400 ms of waiting before a send gives up).
inline constexpr int kSendAttempts = 5;
inline constexpr std::chrono::milliseconds kSendRetryInterval{100};
// The longest a send, once first in its sender's line, waits while its queue keeps freeing room
// that other processes' messages take.
inline constexpr std::chrono::milliseconds kSendContendedLimit{10000};

// Modes of an end point's socket: writable by every account (the service's), or by its owner
// (and root) only.
inline constexpr unsigned kModeEveryone = 0666;
inline constexpr unsigned kModeOwnerOnly = 0600;

}  // namespace tessaband::msg_queue::constants
