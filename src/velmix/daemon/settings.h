#pragma once
// The settings `velmix autoqueue` runs with, once the configuration file's
// "autoqueue" object and the command line are merged over the defaults.

#include <chrono>
#include <cstddef>

namespace velmix {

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

}  // namespace velmix
