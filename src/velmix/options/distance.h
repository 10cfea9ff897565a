#pragma once
// The names of the distance metrics, as `playlist --distance`, `autoqueue
// --distance` and the configuration's "autoqueue" object write them.

#include <optional>
#include <string_view>

namespace velmix {

enum class Distance { Euclidean, Cosine };

// "euclidean" or "cosine", exactly (letter case counts); none for any
// other text. Each caller words its own error.
inline std::optional<Distance> distance_named(std::string_view name) {
  if (name == "euclidean") return Distance::Euclidean;
  if (name == "cosine") return Distance::Cosine;
  return std::nullopt;
}

}  // namespace velmix
