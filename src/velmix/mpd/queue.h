#pragma once
// Queueing playlists in MPD's queue: a song playlist from the current song
// (or a given one), or an album playlist from the current song's album.
//
// Both operations hold the MPD lock from start to end and call into the
// library meanwhile; they run on the main thread. Every song is mapped to
// its MPD path before the queue changes, so a song that cannot be mapped
// leaves the queue as it was; the first failing MPD command ends them, and
// what was already changed in MPD stays.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmix/error.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace velmix {

// The text of the random-mode warning (target "velmix").
inline constexpr const char* RANDOM_MODE_WARNING =
    "Random mode is enabled for MPD, you might want to turn it off to get the most out of your playlist.";

// Leaves only the song at queue position `pos` in the queue, at position 0:
// the songs before it go, then, if anything is still after it, everything
// after it. Called under the MPD lock.
Result<void> trim_queue_to(MpdClient& mpd, unsigned pos);

// The song playing, with its queue position; "No song is currently playing"
// when there is none.
Result<MpdSong> playing_song(MpdClient& mpd);

// The error for a starting song that MPD has and the database has not;
// `which` names it as the user knows it ("The song playing").
Error not_in_database(std::string_view which, const MpdSong& song);

// The rules a queued playlist keeps.
struct QueueRules {
  velmo::PlaylistRules rules;
  // The ordering measures each song from the one it produced before (song
  // to song): its candidates are rid of the excluded songs before it starts.
  bool filter_candidates = false;
};

// The library's songs of the MPD songs, in order, for their tags: MPD sends
// the client no artist tags. A song the library does not hold counts as one
// without any. Called under the MPD lock.
Result<std::vector<velmo::Song>> library_tags(MPDLibrary& library, std::span<const MpdSong> songs);
// library_tags of the `reach` songs of MPD's queue before position `end`
// (at most the queue's length), oldest first.
Result<std::vector<velmo::Song>> queued_tags_before(MPDLibrary& library, MpdClient& mpd, std::size_t end,
                                                    std::size_t reach);

// A song playlist of the library queued after the current song.
//
// The seed is song_path when given (taken as it is when it contains the base
// path's text, else joined under the base path), else the current song.
// number_songs counts the given song, but not the current one: with a
// song_path N songs are taken and appended to the queue (that song first);
// without, the current song and the N songs after it, which are inserted
// right after the current song. Unless keep_current_queue, the queue is first
// trimmed to the current song. A dry run prints the library paths of the
// taken songs, one per line on standard output, and changes nothing.
// Fails before computing anything when no song is current.
//
// The rules apply to the songs after the seed (velmo/playlist/rules.h), with
// the queue's songs before the new ones counting for the gaps (read from MPD
// only when a gap is set); when the exclusions leave fewer songs than asked,
// a warning says how many each rule left out.
Result<void> queue_from_song(MPDLibrary& library, const std::optional<std::string>& song_path, std::size_t number_songs,
                             const velmo::DistanceMetricBuilder& distance, const velmo::PlaylistOrdering& ordering,
                             bool deduplicate, bool dry_run, bool keep_current_queue, const QueueRules& rules = {});

// The current song's album and number_albums further albums, queued after
// the current song: with keep_current_queue the playlist from its first song
// of another album is inserted after the current album's run in the queue;
// without, the queue is trimmed to the current song and the playlist from the
// current song's track number on (1 when absent or not a number) follows it.
// A track number past the end of the playlist queues nothing after the
// current song and says so in a warning. A dry run prints the library paths
// that would be queued and changes nothing.
//
// Of the rules, the exclusions apply: the further albums are made of the
// songs they keep (an album they empty is no album, and the next one takes
// its place); the current album stays whole. Spacing and variety play no
// part in an album playlist.
Result<void> queue_from_current_album(MPDLibrary& library, std::size_t number_albums, bool dry_run,
                                      bool keep_current_queue, const velmo::PlaylistRules& rules = {});

// The steps the song playlists share with other ways of queueing them.
namespace detail {
// Keeps what is left of a taken playlist alive until the process ends,
// where the system takes its memory back at once (far quicker than freeing
// a large library song by song).
void keep_playlist_until_exit(velmo::SongIteratorPtr rest);
}  // namespace detail

}  // namespace velmix
