#pragma once
// The settings of `velmix autoqueue`: the command line's, over the
// configuration file's "autoqueue" object, over the defaults.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velmix/commands/commands.h"
#include "velmix/error.h"

namespace velmix {

// The command line as given: an option not given is absent.
struct AutoqueueArgs {
  std::optional<std::string> ahead;
  std::optional<std::string> debounce;
  std::optional<std::string> history;
  std::optional<std::string> history_songs;
  std::optional<std::string> distance;
  bool follow_last = false;
  bool play = false;
  bool no_analyze = false;
  bool force = false;
  // The playlist rule options, over the configuration's "rules".
  RuleArgs rules{};
};

// How the service measures how close two songs are, as `velmix playlist
// --distance` does.
enum class AutoqueueDistance { Euclidean, Cosine };

struct AutoqueueSettings {
  std::size_t ahead = 3;
  std::chrono::milliseconds debounce{1000};
  std::chrono::seconds history{8 * 3600};
  std::size_t history_songs = 200;
  AutoqueueDistance distance = AutoqueueDistance::Euclidean;
  bool follow_last = false;
  bool play = false;
  bool analyze = true;
  bool force = false;

  bool operator==(const AutoqueueSettings&) const = default;
};

// The settings from the file's object (keys "ahead", "debounce" in seconds,
// "history" in hours, "history_songs", "distance" ("euclidean" or
// "cosine"), "follow_last", "play", "no_analyze"; others are ignored), then the command line over them. A value of the
// wrong type or out of range is an error naming its key or option.
Result<AutoqueueSettings> resolve_settings(const std::optional<nlohmann::json>& file, const AutoqueueArgs& args);

}  // namespace velmix
