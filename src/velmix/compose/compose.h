#pragma once
// One playlist request (seeds, stops, an album, rules, an ordering, a
// length) made into one playlist: the songs in order, each with the path
// MPD knows it by, all worked out before anything is changed. Where the
// playlist goes (the queue, a stored playlist, a file, standard output) is
// chosen afterwards, by the destinations (deliver.h), which know nothing
// of how the songs were picked.
//
// compose() runs under the MPD lock, on the thread that holds it, and
// calls into the library meanwhile; it changes nothing in MPD.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/error.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace velmix {

// The text of the random-mode warning (target "velmix").
inline constexpr const char* RANDOM_MODE_WARNING =
    "Random mode is enabled for MPD, you might want to turn it off to get the most out of your playlist.";

struct ComposeRequest {
  // Seeds: song paths as --from-song takes them (containing the base path's
  // text: as they are; else under the base path), every song of the queue,
  // every song of a stored playlist. None of them: the current song.
  std::vector<std::string> from_songs;
  bool from_queue = false;
  std::optional<std::string> from_playlist;
  // Radio seeds: every analysed song of these artists (or album artists),
  // album titles and genres, matched as the exclusions match them. They
  // stay candidates like any other song, and none of them leads.
  std::vector<std::string> from_artists;
  std::vector<std::string> from_albums;
  std::vector<std::string> from_genres;
  // With stops, a path from the start (the first from-song, else the
  // current song) through each stop in turn, ending at the last one.
  std::vector<std::string> to;
  // The current song's album and number_songs further albums instead.
  bool album = false;
  std::size_t number_songs = 0;
  const velmo::DistanceMetricBuilder* distance = nullptr;
  // Path steps aim along the normalised vectors (for the cosine distance).
  bool normalise = false;
  // How a mix orders the candidates from the seeds.
  velmo::PlaylistOrdering ordering;
  bool deduplicate = true;
  // The playlist goes into the queue (else into a stored playlist or a
  // file): the queue's songs before the new ones count for the gaps, and
  // MPD's random mode is warned about.
  bool for_queue = true;
  // The queue's other songs stay; the current song and those after it are
  // no candidates then.
  bool keep_current_queue = false;
  // The playlist rules: the seeds and stops pass as they are.
  velmo::PlaylistRules rules;
  // The ordering measures each song from the one before it (song to song):
  // it sees only the candidates the exclusions keep.
  bool prefilter = false;
};

// Whether the request has radio seeds.
bool has_tag_seeds(const ComposeRequest& request);

struct ComposedSong {
  velmo::LibrarySong song;
  std::string file;  // as MPD knows it
  // To the seed set (the mean of the distances to each seed), or for a
  // path to the point its step aimed at; 0 in an album playlist.
  float distance = 0.0f;
};

struct Composition {
  std::vector<ComposedSong> songs;  // in playlist order
  // The first song is the current one, which stays where it is in the
  // queue rather than being queued again.
  bool first_is_current = false;
  // The song playing (or paused) when the playlist was made.
  std::optional<MpdSong> current;
  // Where the songs go in the queue: after the current song's run of this
  // many songs, or appended at the end.
  bool append = false;
  unsigned run = 1;
  // The next candidate the playlist would have had, mapped, for a song MPD
  // refuses; empty when the shape has none (a path, an album).
  std::function<std::optional<ComposedSong>()> more;

  // The songs that go into the queue: all but a current first one.
  std::span<const ComposedSong> queued() const {
    std::span<const ComposedSong> all(songs);
    return first_is_current && !all.empty() ? all.subspan(1) : all;
  }
};

// The playlist a request makes. Number of songs: a mix has number_songs,
// counting the first from-song when from-songs are its only seeds (that
// song comes first, as with one seed), plus the current song first when it
// is the seed; no other seed is repeated. A path has the start, up to
// number_songs steps shared among its legs and each stop. An album
// playlist has the current song, then the rest of its album and the
// further albums (see compose_album).
//
// A current song is needed when it is the seed, the start or the album;
// explicit seeds need nothing playing. A playlist shorter than asked says
// so in a warning, with how many songs each rule left out.
Result<Composition> compose(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request);

// The error for a starting song that MPD has and the database has not;
// `which` names it as the user knows it ("The song playing").
Error not_in_database(std::string_view which, const MpdSong& song);

// Keeps what is left of a taken playlist alive until the process ends,
// where the system takes its memory back at once (far quicker than freeing
// a large library song by song).
void keep_playlist_until_exit(velmo::SongIteratorPtr rest);

// Frees what keep_playlist_until_exit kept, for a process that makes
// playlists for as long as it runs (the web server). Called under the MPD
// lock, once no Composition made before is used any more.
void free_kept_playlists();

}  // namespace velmix
