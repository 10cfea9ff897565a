#pragma once
// The listing of analysed songs: the song rows, then one plain scan of the
// feature table assembled in memory by song id, both in one read
// transaction. The features statement of the pair walked in step
// (records.h) costs a lookup of the feature row and one of the song for
// every index entry: two million of each at 100,000 songs, about three
// times the scan. In a large library the scan is shared out by rowid
// ranges over read-only connections of its own, one thread each, which
// see the same database as the listing's connection and scan while it
// reads the song rows. Internal to velmo_library.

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
inline constexpr std::string_view LISTED_IDS = "select id from song where analyzed = true and version = ? order by id";
inline constexpr std::string_view SCAN_FEATURES = "select song_id, feature_index, feature from feature";
// One share of the scan; parameters: the first and the last rowid.
inline constexpr std::string_view SCAN_FEATURE_RANGE =
    "select song_id, feature_index, feature from feature where rowid between ? and ?";
// The values of one song in the order of the pair's features statement,
// for a song whose rows the scan cannot place by index alone.
inline constexpr std::string_view SONG_FEATURES =
    "select feature from feature where song_id = ? order by feature_index";

// Whether a listed song is kept, from its path as stored; null keeps all.
using KeepPath = std::function<bool(std::string_view path)>;

// Keeps the songs whose path text (invalid UTF-8 replaced) is not one of
// `paths`, which must outlive the result.
KeepPath keep_except(const std::unordered_set<std::string>& paths);

// How far the feature scan is shared out. It stays on the listing's own
// connection with fewer analysed songs than `from_songs` (starting threads
// and connections costs more than it saves there), with one reader, and
// wherever the other connections could see another database: the file in
// WAL mode, the listing's connection inside a transaction of its caller
// (its changes are its own), a reader that cannot begin at once (a writer
// is about to commit), a database that is no file.
struct ScanSharing {
  std::size_t readers;  // connections scanning at most, the listing's own included
  int64_t from_songs;
};
// min(cores, 4) readers from 20,000 songs.
ScanSharing default_sharing();

// The songs, values and errors of songs_from_statement(LIST_SONGS,
// LIST_FEATURES, {version}, keep) (the songs a `keep` refuses are checked
// all the same), as songs or as candidates; the same however the scan is
// shared out.
Result<std::vector<LibrarySong>> list_analyzed_songs(Connection& connection, int64_t version, const KeepPath& keep,
                                                     const ScanSharing& sharing = default_sharing());
Result<SongCandidates> list_analyzed_candidates(Connection& connection, int64_t version, const KeepPath& keep,
                                                const ScanSharing& sharing = default_sharing());

}  // namespace velmo::detail
