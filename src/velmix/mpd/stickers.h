#pragma once
// The listener's marks of songs as MPD's clients share them, in MPD's
// sticker database: "rating" (0 to 10; a client's 5 stars are 10) and
// "like" (0 dislike, 1 neutral, 2 like). Read only; velmix never writes
// either of them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmix/error.h"
#include "velmix/mpd/client.h"
#include "velmo/playlist/marks.h"

namespace velmix {

inline constexpr const char* RATING_STICKER = "rating";
inline constexpr const char* LIKE_STICKER = "like";

// What MPD's stickers say of the library's songs.
struct StickerMarks {
  // The marks of every song that has a rating or a like, by library path.
  velmo::SongMarksByPath songs;
  // Why there are none: MPD refused to read stickers (it has no sticker
  // database), in MPD's words. None when they were read.
  std::optional<std::string> unavailable;
  // Values that are no rating or like (out of range, not a whole number),
  // left out.
  std::size_t ignored = 0;
};

// Reads every song's rating and like, one "sticker find" per name, the MPD
// paths taken below `base` as the library stores songs (mpd_library_path).
// A refusal by MPD is no error: `unavailable` says it. Only a connection
// that fails is an error.
Result<StickerMarks> read_sticker_marks(MpdClient& mpd, const std::filesystem::path& base);

// The marks the rules read (velmo::RulesContext::marks): read_sticker_marks
// shared, or null when MPD keeps no stickers, which is said at info level
// (target "velmix") unless `quiet` (a holder that said it once already).
// Values that are no marks are said at debug level.
Result<std::shared_ptr<const velmo::SongMarksByPath>> marks_for_rules(MpdClient& mpd, const std::filesystem::path& base,
                                                                      bool quiet = false);

// A sticker's value as a mark from 0 to `most`: a whole decimal number,
// spaces around it aside; none otherwise.
std::optional<uint8_t> parse_mark(std::string_view value, int most);

}  // namespace velmix
