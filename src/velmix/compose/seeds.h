#pragma once
// The parts of a request that come from MPD and the library before a
// playlist is made: the seeds' and stops' paths and stored songs, and the
// queue's songs that stand before the new ones. Called under the MPD lock.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmix/compose/compose.h"
#include "velmo/playlist/rules.h"

namespace velmix {

// A path as --from-song and --to take it: containing the base path's text
// it is used as it is, else it is joined under the base path.
std::string given_path(const std::filesystem::path& base, const std::string& text);

// The seed paths in order, each once: the from-songs, the queue's songs,
// the stored playlist's songs; the current song when none is asked for
// (radio seeds are asked for too: see tag_seeds).
Result<std::vector<std::string>> seed_paths(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                                            const std::optional<MpdSong>& current);

// The names of radio seeds, each matched as an exclusion of it would be,
// the paths under `base`.
struct TagNames {
  const std::vector<std::string>& artists;
  const std::vector<std::string>& albums;
  const std::vector<std::string>& genres;
  const std::filesystem::path& base;
};
// The indices below `count` that one of the names matches (by `match`, the
// exclusions of that one name against the song at an index), in order. A
// name that matches none is the error, naming it and its option and ending
// "there is nothing to <purpose>".
Result<std::vector<std::size_t>> songs_of_tags(const TagNames& names, std::size_t count,
                                               const std::function<bool(const velmo::Exclusions&, std::size_t)>& match,
                                               std::string_view purpose);

// The radio seeds among the candidates, by index in their order: each song
// that one of the request's artists, albums or genres matches. A name that
// matches no candidate is the error, naming it and its option.
Result<std::vector<std::size_t>> tag_seeds(const ComposeRequest& request, const velmo::SongCandidates& candidates,
                                           const std::filesystem::path& base);

// The stored songs of the paths, in order; the first path not in the
// library is the error.
Result<std::vector<velmo::LibrarySong>> stored_songs(MPDLibrary& library, const std::vector<std::string>& paths);

// The library's songs of the MPD songs, in order, for their tags: MPD sends
// the client no artist tags. A song the library does not hold counts as one
// without any.
Result<std::vector<velmo::Song>> library_tags(MPDLibrary& library, std::span<const MpdSong> songs);

// library_tags of the `reach` songs of MPD's queue before position `end`
// (at most the queue's length), oldest first.
Result<std::vector<velmo::Song>> queued_tags_before(MPDLibrary& library, MpdClient& mpd, std::size_t end,
                                                    std::size_t reach);

// The library paths of the queue's songs that are still to play: from the
// current song on, or the whole queue when no song is current.
Result<std::unordered_set<std::string>> songs_to_come(MPDLibrary& library, MpdClient& mpd,
                                                      const std::optional<MpdSong>& current);

}  // namespace velmix
