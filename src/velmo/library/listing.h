#pragma once
// The listing of analysed songs: the song rows, then one plain scan of the
// feature table assembled in memory by song id, both in one read
// transaction. The features statement of the pair walked in step
// (records.h) costs a lookup of the feature row and one of the song for
// every index entry: two million of each at 100,000 songs, about three
// times the scan. Internal to velmo_library.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmo/core/song_candidates.h"
#include "velmo/library/library.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

// The rows the listing reads; the first two take the features version.
inline constexpr std::string_view COUNT_ANALYZED = "select count(*) from song where analyzed = true and version = ?";
inline constexpr std::string_view SCAN_FEATURES = "select song_id, feature_index, feature from feature";
// The values of one song in the order of the pair's features statement,
// for a song whose rows the scan cannot place by index alone.
inline constexpr std::string_view SONG_FEATURES =
    "select feature from feature where song_id = ? order by feature_index";

// Whether a listed song is kept, from its path as stored; null keeps all.
using KeepPath = std::function<bool(std::string_view path)>;

// Keeps the songs whose path text (invalid UTF-8 replaced) is not one of
// `paths`, which must outlive the result.
KeepPath keep_except(const std::unordered_set<std::string>& paths);

// The songs, values and errors of songs_from_statement(LIST_SONGS,
// LIST_FEATURES, {version}, keep) (the songs a `keep` refuses are checked
// all the same), as songs or as candidates.
Result<std::vector<LibrarySong>> list_analyzed_songs(Connection& connection, int64_t version, const KeepPath& keep);
Result<SongCandidates> list_analyzed_candidates(Connection& connection, int64_t version, const KeepPath& keep);

}  // namespace velmo::detail
