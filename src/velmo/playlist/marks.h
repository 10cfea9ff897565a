#pragma once
// What the listener has said of songs, as other players keep it: a rating
// and a like. The rules read them (see PlaylistRules); where they come from
// is the caller's business.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmo {

// The highest rating: a player's 5 stars are 10.
inline constexpr int MAX_RATING = 10;
// The rating an unrated song counts as where a weight needs one.
inline constexpr int UNRATED_WEIGHT_RATING = 5;

struct SongMarks {
  std::optional<uint8_t> rating{};  // 0 to MAX_RATING
  std::optional<uint8_t> like{};    // 0 dislike, 1 neutral, 2 like

  bool operator==(const SongMarks&) const = default;
};

// The marks of the songs that have any, by the path the library stores each
// song under.
using SongMarksByPath = std::unordered_map<std::string, SongMarks>;

}  // namespace velmo
