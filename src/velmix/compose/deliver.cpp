// The playlist into MPD's queue or a stored playlist.

#include "velmix/compose/deliver.h"

#include <fmt/format.h>

#include <algorithm>

#include "velmo/core/text.h"

namespace velmix {
namespace {

// The songs on offer, the playlist's first, then each replacement asked
// for; the edit names the ones it took by their place here.
struct Offer {
  // Index k in this vector is the number edit_queue and write_stored_playlist report back in
  // Taken, so songs may be appended here but not removed or reordered.
  std::vector<ComposedSong> songs;
  // The paths of the first songs alone. A replacement's path is handed back by the callback
  // instead, so this list stays unchanged while an edit reads it.
  std::vector<std::string> files;
  Replacement replacement;

  // Copies the span's songs, so the span need not outlive the constructor. Without playlist.more,
  // `replacement` stays an empty function and no substitute can be asked for.
  Offer(Composition& playlist, std::span<const ComposedSong> first) : songs(first.begin(), first.end()) {
    for (const auto& song : songs) files.push_back(song.file);
    if (!playlist.more) return;
    // The callback holds `this` and a reference to the playlist: both must stay in place for as
    // long as the edit may call it.
    replacement = [this, &playlist]() -> std::optional<std::string> {
      auto song = playlist.more();
      if (!song) return std::nullopt;
      // Appended before its path is returned, which gives the song the next index: after 3 first
      // songs, the first replacement is song 3.
      songs.push_back(std::move(*song));
      return songs.back().file;
    };
  }
  // A copy's callback would still append to the original's songs. Deleting the copy constructor
  // also leaves the type without an implicit move.
  Offer(const Offer&) = delete;

  // Turns the edit's indices back into songs, in the order the edit lists them. With 3 first
  // songs, {0, 2, 3} gives the first, the third and the first replacement.
  std::vector<ComposedSong> taken(const Taken& taken) const {
    std::vector<ComposedSong> out;
    for (std::size_t k : taken.offered) out.push_back(songs[k]);
    return out;
  }
};

// MPD's refusal of stored playlists, in words that say what to do.
Error stored_playlists_error(Error mpd_error) {
  // Told apart by the wording of MPD's message alone; a message without this word gets the general
  // error below. Both keep MPD's own error as the cause.
  if (mpd_error.message.find("disabled") != std::string::npos) {
    return Error(
               "MPD keeps no stored playlists: its configuration names no playlist_directory. Add one to mpd.conf, "
               "restart MPD, and try again.")
        .caused_by(mpd_error);
  }
  return Error("MPD's stored playlists could not be read").caused_by(mpd_error);
}

std::string songs_count(std::size_t count) { return fmt::format("{} song{}", count, count == 1 ? "" : "s"); }

}  // namespace

Result<std::vector<ComposedSong>> deliver_to_queue(MpdClient& mpd, Composition& playlist, const QueueOptions& options) {
  Offer offer(playlist, playlist.queued());
  QueuePlacement placement;
  placement.where = playlist.append ? QueuePlacement::Where::AtEnd : QueuePlacement::Where::AfterCurrent;
  // Without a current song, or with one that has no position, the placement carries no position.
  placement.current = playlist.current ? playlist.current->pos : std::nullopt;
  placement.run = playlist.run;
  placement.keep = options.keep_current_queue;
  placement.play = options.play;
  auto taken = edit_queue(mpd, offer.files, placement, offer.replacement);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return offer.taken(*taken);
}

Result<bool> check_stored_playlist(MpdClient& mpd, const std::string& name, bool replace) {
  auto names = mpd.list_playlists();
  if (!names) return std::unexpected(stored_playlists_error(std::move(names.error())));
  const bool exists = std::ranges::find(*names, name) != names->end();
  // With `replace`, an existing name is no error: the function then returns true, in the sense of
  // the `exists` that deliver_to_stored_playlist passes on.
  if (exists && !replace) {
    return error(fmt::format("MPD has a stored playlist named {} already: add --replace to overwrite it.",
                             velmo::path_to_quoted(name)));
  }
  return exists;
}

Result<std::vector<ComposedSong>> deliver_to_stored_playlist(MpdClient& mpd, Composition& playlist,
                                                             const std::string& name, bool exists) {
  // Offers playlist.songs, where deliver_to_queue offers the result of queued().
  Offer offer(playlist, playlist.songs);
  auto taken = write_stored_playlist(mpd, name, exists, offer.files, offer.replacement);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return offer.taken(*taken);
}

// `at_end` is tested first, so a song given in `after` goes unmentioned when the playlist was
// appended.
std::string queued_line(std::size_t count, const std::optional<velmo::LibrarySong>& after, bool at_end) {
  if (at_end) return fmt::format("Queued {} at the end of the queue.", songs_count(count));
  if (!after) return fmt::format("Queued {}.", songs_count(count));
  const velmo::Song& song = after->song;
  const std::string title = song.title ? *song.title : song.path.filename().string();
  if (!song.artist) return fmt::format("Queued {} after '{}'.", songs_count(count), velmo::printable(title));
  return fmt::format("Queued {} after '{}' by {}.", songs_count(count), velmo::printable(title),
                     velmo::printable(*song.artist));
}

std::string saved_line(std::size_t count, const std::string& name) {
  return fmt::format("Saved {} to the stored playlist {}.", songs_count(count), velmo::printable(name));
}

std::string written_line(std::size_t count, const std::string& file) {
  return fmt::format("Wrote {} to {}.", songs_count(count), velmo::printable(file));
}

}  // namespace velmix
