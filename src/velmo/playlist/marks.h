#pragma once
// What the listener has said of songs, as other players keep it: a rating
// and a like. The rules read them (see PlaylistRules); where they come from
// is the caller's business.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Paths looked up as they are held, without making a string of each.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
};

// The marks of the songs that have any, by the path the library stores each
// song under.
using SongMarksByPath = std::unordered_map<std::string, SongMarks, PathHash, std::equal_to<>>;

// How much more likely a song is to be drawn among the closest under
// --prefer-rated: 2^(rating / 2), so that each star (two points) doubles its
// chance, scaled by 100 and rounded to keep the draws exact; an unrated song
// weighs as a 5. A 10 is 32 times as likely as a 0, and a 0 stays possible.
inline constexpr uint32_t RATING_WEIGHTS[MAX_RATING + 1] = {100, 141, 200, 283, 400, 566, 800, 1131, 1600, 2263, 3200};
inline uint32_t rating_weight(const SongMarks* marks) {
  const int rating = marks && marks->rating ? *marks->rating : UNRATED_WEIGHT_RATING;
  return RATING_WEIGHTS[rating > MAX_RATING ? MAX_RATING : rating];
}

}  // namespace velmo
