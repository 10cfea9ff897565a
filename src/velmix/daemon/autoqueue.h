#pragma once
// `velmix autoqueue`: the service that keeps MPD's queue from running dry.
// It runs in the foreground on the calling (main) thread until SIGTERM or
// SIGINT, in one loop that waits on MPD's idle events, its signals and its
// timers together (see service.cpp).

#include <filesystem>
#include <optional>

#include "velmix/daemon/settings.h"
#include "velmix/error.h"

namespace velmix {

// The channel the service subscribes to: one service per MPD, and the
// messages "pause", "resume" and "status" sent to it.
inline constexpr const char* AUTOQUEUE_CHANNEL = "velmix-autoqueue";

// Runs the service; returns once a signal ended it (success) or when it
// cannot start: a bad configuration or setting, the library or history not
// readable, or another service already subscribed to the channel (unless
// forced). MPD not being up is no error: it waits for it.
Result<void> handle_autoqueue(const std::optional<std::filesystem::path>& config_path, const AutoqueueArgs& args);

}  // namespace velmix
