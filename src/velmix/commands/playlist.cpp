// The playlist subcommand: a song or album playlist queued in MPD.

#include "velmix/commands/commands.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/mpd/queue.h"
#include "velmix/number.h"

namespace velmix {

Result<void> handle_playlist(const ConfigPath& config_path, const PlaylistArgs& args) {
  auto length = parse_unsigned<std::size_t>(args.playlist_length);
  if (!length) return error("Playlist number must be a valid number.");

  auto library = MPDLibrary::from_config_path(config_path);
  if (!library) return std::unexpected(std::move(library.error()));

  if (args.album) return queue_from_current_album(*library, *length, args.dry_run, args.keep_queue);

  const velmo::DistanceMetricBuilder* distance = nullptr;
  if (args.distance == "euclidean") {
    distance = &velmo::euclidean_builder();
  } else if (args.distance == "cosine") {
    distance = &velmo::cosine_builder();
  } else {
    return error("Please choose a distance name, between 'euclidean' and 'cosine'.");
  }

  // Reads the seed flag each time the library applies it.
  velmo::PlaylistOrdering ordering = [&args](const std::vector<velmo::LibrarySong>& seeds,
                                             std::vector<velmo::LibrarySong> candidates,
                                             const velmo::DistanceMetricBuilder& builder) -> velmo::SongIteratorPtr {
    if (args.seed) return velmo::song_to_song(seeds, std::move(candidates), builder);
    return velmo::closest_to_songs(seeds, std::move(candidates), builder);
  };
  return queue_from_song(*library, args.from_song, *length, *distance, ordering, !args.no_dedup, args.dry_run,
                         args.keep_queue);
}

}  // namespace velmix
