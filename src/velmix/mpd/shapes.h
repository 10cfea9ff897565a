#pragma once
// Song playlists of any shape for MPD: grown from several seeds (given
// songs, the queue, a stored playlist) or walked as a path to given songs,
// and sent to the queue, to a stored playlist, or only handed back.
//
// The operation holds the MPD lock from start to end and calls into the
// library meanwhile; it runs on the main thread. Every check (seeds and
// stops in the library, songs mapped to MPD paths, a stored playlist's name
// free) is made before MPD is changed; a failing MPD command part-way
// through leaves what was already changed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmix/error.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace velmix {

// What the playlist is made of and where it goes.
struct ShapeRequest {
  // Seeds: song paths as --from-song takes them (containing the base path's
  // text: as they are; else under the base path), every song of the queue,
  // every song of a stored playlist. None of them: the current song.
  std::vector<std::string> from_songs;
  bool from_queue = false;
  std::optional<std::string> from_playlist;
  // With stops, a path from the start (the first from-song, else the
  // current song) through each stop in turn, ending at the last one.
  std::vector<std::string> to;
  std::size_t number_songs = 0;
  const velmo::DistanceMetricBuilder* distance = nullptr;
  // Path steps aim along the normalised vectors (for the cosine distance).
  bool normalise = false;
  // How a mix orders the candidates from the seeds.
  velmo::PlaylistOrdering ordering;
  bool deduplicate = true;
  bool dry_run = false;
  bool keep_current_queue = false;
  // Into this stored playlist instead of the queue; an existing one only
  // with replace (cleared first).
  std::optional<std::string> save;
  bool replace = false;
  // Whether the queue is the destination (else the songs are only handed back).
  bool to_queue = true;
  // The playlist rules: the seeds and stops pass as they are; the queue's
  // songs before the new ones count for the gaps.
  velmo::PlaylistRules rules;
  // The ordering measures each song from the one before it (song to song):
  // it sees only the candidates the exclusions keep.
  bool prefilter = false;
};

struct ShapedSong {
  velmo::LibrarySong song;
  std::string file;  // as MPD knows it
  // To the seed set (the mean of the distances to each seed), or for a
  // path to the point its step aimed at.
  float distance = 0.0f;
};

// A song as scripts read it, keys in this order: "file" (the path as MPD
// knows it), "path" (the library path), "title", "artist", "album" (null
// when the tag is absent), "duration" (seconds, a number) and "distance"
// (a number; null when it is not one). Invalid UTF-8 in any text is
// replaced by U+FFFD.
nlohmann::ordered_json song_json(const velmo::LibrarySong& song, std::string_view file, float distance);

struct ShapedPlaylist {
  std::vector<ShapedSong> songs;  // in playlist order
  // Whether the first song is the current one, which stays where it is in
  // the queue rather than being queued again.
  bool first_is_current = false;
};

// The playlist a request makes. Number of songs: a mix has number_songs,
// counting the first from-song when from-songs are its only seeds (that
// song comes first, as with one seed), plus the current song first when it
// is the seed; no other seed is repeated. A path has the start, up to
// number_songs steps shared among its legs and each stop.
//
// Queue (to_queue, not a dry run): unless keep_current_queue, the queue is
// trimmed to the current song; with from-songs the songs are appended,
// else inserted right after the current song, which keeps playing. A
// stored playlist (save, not a dry run) gets every song. A current song is
// needed when the queue is the destination, on a dry run, and when it is
// the seed or the start.
Result<ShapedPlaylist> make_shaped_playlist(MPDLibrary& library, const ShapeRequest& request);

}  // namespace velmix
