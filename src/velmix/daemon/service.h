#pragma once
// The autoqueue service, the loop that keeps MPD's queue from running dry.
// It runs in the foreground on the calling (main) thread until SIGTERM or
// SIGINT, in one loop that waits on MPD's idle events, its signals and its
// timers together (see loop.h).

#include <functional>

#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmix/options/settings.h"
#include "velmo/playlist/rules.h"

namespace velmix {

// The channel the service subscribes to: one service per MPD, and the
// messages "pause", "resume" and "status" sent to it.
inline constexpr const char* AUTOQUEUE_CHANNEL = "velmix-autoqueue";

// What the service runs on: the library, its settings and the rules in force.
struct ServiceSetup {
  AppLibrary library;
  AutoqueueSettings settings;
  velmo::PlaylistRules rules;
};

// Reads the configuration, the library and the rules afresh: at start and
// on each SIGHUP.
using SetupLoader = std::function<Result<ServiceSetup>()>;

// Runs the service; returns once a signal ended it (success) or when it
// cannot start: a bad configuration or setting, the library not readable,
// or another service answering on the channel (unless forced). MPD not
// being up is no error: it waits for it.
Result<void> run_service(SetupLoader load);

}  // namespace velmix
