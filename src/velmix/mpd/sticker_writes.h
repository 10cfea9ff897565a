#pragma once
// The stickers the autoqueue service writes for other clients to read: how
// often and when each song was played and skipped, under the names MPD
// clients share (playCount, skipCount, lastPlayed, lastSkipped; counts as
// whole numbers, times as Unix seconds). It never writes any other
// sticker, the listener's rating and like least of all.

#include <cstdint>
#include <string_view>

#include "velmix/error.h"
#include "velmix/mpd/client.h"

namespace velmix {

inline constexpr std::string_view STICKER_PLAY_COUNT = "playCount";
inline constexpr std::string_view STICKER_SKIP_COUNT = "skipCount";
inline constexpr std::string_view STICKER_LAST_PLAYED = "lastPlayed";
inline constexpr std::string_view STICKER_LAST_SKIPPED = "lastSkipped";

// Counts a play heard (skipped false) or a skip of the song at `when` (Unix
// seconds): its playCount or skipCount one more, its lastPlayed or
// lastSkipped set to `when`. With "sticker inc" where MPD has it, else a
// get and a set (a count that is no whole number starts again from 0).
Result<void> count_play_sticker(MpdClient& mpd, std::string_view file, bool skipped, int64_t when);

}  // namespace velmix
