// Album playlists: the current song's album and the albums closest to it.

#include <algorithm>
#include <memory>

#include "velmix/compose/compose.h"
#include "velmix/compose/marks.h"
#include "velmix/compose/seeds.h"
#include "velmix/mpd/mapping.h"
#include "velmix/number.h"
#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"
#include "velmo/playlist/album.h"

namespace velmix {
namespace {

bool is_album_tag(std::string_view name) { return velmo::equals_ignoring_case(name, "album"); }

bool has_album(const MpdSong& song, const std::string& album) {
  return std::ranges::any_of(song.tags,
                             [&](const auto& tag) { return is_album_tag(tag.first) && tag.second == album; });
}

}  // namespace

// The current song's album and number_songs further albums, to follow the
// current song: keeping the queue, the playlist from its first song of
// another album, placed after the current album's run in the queue;
// without, the playlist from the current song's track number on (1 when
// absent or not a number). A track number past the end of the playlist
// gives no songs and says so in a warning.
//
// Of the rules, the exclusions apply: the further albums are made of the
// songs they keep (an album they empty is no album, and the next one takes
// its place); the current album stays whole. Spacing and variety play no
// part in an album playlist.
Result<Composition> compose_album(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                                  const MpdSong& current) {
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  auto stored = library.mpd_to_velmo_song(current);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(not_in_database("The song playing", current));
  if (!(*stored)->song.album) {
    return provider_failure("The current song does not have any album information.");
  }
  const std::string album = *(*stored)->song.album;

  std::shared_ptr<const velmo::SongMarksByPath> marks;
  if (request.rules.uses_marks()) {
    auto read = marks_for_rules(mpd, base, request.rules);
    if (!read) return std::unexpected(std::move(read.error()));
    marks = std::move(*read);
  }
  const velmo::Exclusions exclusions(request.rules, base, std::move(marks));
  auto playlist =
      lift(velmo::album_playlist_with_rules(library.library(), album, request.number_songs, exclusions, nullptr));
  if (!playlist) return std::unexpected(std::move(playlist.error()));

  Composition out;
  out.current = current;
  // Where the songs to queue begin in the playlist, and (keeping the queue)
  // how many songs of the current album are queued from the current one on.
  std::size_t start = 0;
  if (request.keep_current_queue) {
    auto tail = mpd.playlist_info_from(*current.pos);
    if (!tail) return std::unexpected(std::move(tail.error()));
    auto run_end = std::ranges::find_if_not(*tail, [&](const MpdSong& song) { return has_album(song, album); });
    out.run = static_cast<unsigned>(run_end - tail->begin());
    auto other =
        std::ranges::find_if(*playlist, [&](const velmo::LibrarySong& song) { return song.song.album != album; });
    if (other == playlist->end()) {
      return provider_failure("Could not find current album in playlist");
    }
    start = static_cast<std::size_t>(other - playlist->begin());
  } else {
    start = 1;
    if (const auto& track = (*stored)->song.track_number) {
      if (auto number = parse_unsigned<std::size_t>(*track)) start = *number;
    }
    if (start > playlist->size()) {
      velmo::logger("velmix").warn(
          "The current song's track number {} is past the end of the album playlist ({} songs): nothing is "
          "queued after it.",
          start, playlist->size());
      start = playlist->size();
    }
  }
  for (std::size_t k = start; k < playlist->size(); ++k) {
    auto file = velmo_song_to_mpd((*playlist)[k], base);
    if (!file) return std::unexpected(std::move(file.error()));
    out.songs.push_back(ComposedSong{std::move((*playlist)[k]), std::move(file->file), 0.0f});
  }
  return out;
}

}  // namespace velmix
