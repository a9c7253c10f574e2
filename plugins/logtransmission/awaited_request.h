#pragma once
// The plug-in's one awaited request: sends a request and blocks until its final answer, for at
// most `silenceLimit` without any answer. Every Accept and Progress starts the silence anew; a
// Complete ends the wait with true, an Error with false. A request that cannot be sent answers
// false at once; a wait that ran into the limit answers false with an "[Error]" line, and an
// answer that comes later changes nothing.
//
// The callbacks log "Trace::In" / "Trace::Out" + " Send: " + method word + `logTag` + " @" and
// the callback's name ("onAccepted", "onCompleted", "onError").
#include <chrono>
#include <string>

#include "messaging/Message.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::lidra {

inline constexpr std::chrono::milliseconds kDefaultSilenceLimit = std::chrono::minutes(10);

bool sendAndAwaitFinalAnswer(plugin::PluginFramework& framework, const plugin::Message& request,
                             const std::wstring& logTag, std::chrono::milliseconds silenceLimit);

}  // namespace tessaband::lidra
