// The playlist subcommand: a song or album playlist queued in MPD.

#include <limits>

#include "velmix/commands/commands.h"
#include "velmix/commands/playlist_output.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/mpd/queue.h"
#include "velmix/mpd/shapes.h"
#include "velmix/number.h"
#include "velmix/output.h"

namespace velmix {
namespace {

// Whether any option beyond the single-seed playlist is given: without
// one, the playlist is made and queued exactly as it always was.
bool shaped(const PlaylistArgs& args) {
  return args.from_songs.size() > 1 || args.from_queue || args.from_playlist || !args.to.empty() || args.json ||
         args.save || args.replace || args.m3u;
}

// The combinations that make no sense, refused before anything is loaded.
Result<void> check_shape_options(const PlaylistArgs& args) {
  if (!args.to.empty()) {
    if (args.seed) return error("--to makes a path of its own: it cannot be combined with --seed-song.");
    if (args.album) return error("--to makes a path of songs: it cannot be combined with --album-playlist.");
    if (args.from_songs.size() > 1 || args.from_queue || args.from_playlist) {
      return error(
          "A path starts from one song: with --to, give --from-song at most once, and neither --from-queue nor "
          "--from-playlist.");
    }
  }
  if (args.album && (args.from_queue || args.from_playlist || args.json || args.save || args.m3u)) {
    return error(
        "--album-playlist makes its playlist from the current album: it cannot be combined with --from-queue, "
        "--from-playlist, --json, --save or --m3u.");
  }
  if (args.replace && !args.save)
    return error("--replace overwrites the stored playlist --save names: give --save too.");
  if (args.save && args.save->empty()) return error("--save needs the name of the stored playlist to write.");
  if (args.from_playlist && args.from_playlist->empty()) {
    return error("--from-playlist needs the name of a stored playlist.");
  }
  if (args.json && args.m3u && *args.m3u == "-") {
    return error("--json and --m3u - would both write to standard output: give --m3u a file, or leave out --json.");
  }
  if (args.m3u && args.m3u->empty()) return error("--m3u needs a file to write, or - for standard output.");
  return {};
}

// The shaped playlist made, sent where the options say, and printed.
Result<void> shaped_playlist(MPDLibrary& library, const PlaylistArgs& args, std::size_t length,
                             const velmo::DistanceMetricBuilder& distance, velmo::PlaylistOrdering ordering,
                             const QueueRules& rules) {
  ShapeRequest request;
  request.from_songs = args.from_songs;
  request.from_queue = args.from_queue;
  request.from_playlist = args.from_playlist;
  request.to = args.to;
  request.number_songs = length;
  request.distance = &distance;
  request.normalise = args.distance == "cosine";
  request.ordering = std::move(ordering);
  request.deduplicate = !args.no_dedup;
  request.dry_run = args.dry_run;
  request.keep_current_queue = args.keep_queue;
  request.save = args.save;
  request.replace = args.replace;
  request.to_queue = !args.save && !args.m3u;
  request.rules = rules.rules;
  request.prefilter = rules.filter_candidates;
  auto made = make_shaped_playlist(library, request);
  if (!made) return std::unexpected(std::move(made.error()));

  std::span<const ShapedSong> songs(made->songs);
  if (args.m3u && !args.dry_run) {
    const auto& base = library.library().config().mpd_base_path;
    if (auto ok = write_file_atomically(*args.m3u, m3u_text(songs, base)); !ok) return ok;
  }
  if (args.dry_run) return print_all(args.json ? json_lines(songs) : path_lines(songs));
  if (!args.json) return {};
  // What was queued: the current song was in the queue already.
  if (request.to_queue && made->first_is_current && !songs.empty()) songs = songs.subspan(1);
  return print_all(json_lines(songs));
}

}  // namespace

Result<void> handle_playlist(const ConfigPath& config_path, const PlaylistArgs& args) {
  auto length =
      parse_option_number("PLAYLIST_LENGTH", args.playlist_length, 0, std::numeric_limits<std::size_t>::max());
  if (!length) return std::unexpected(std::move(length.error()));
  if (auto ok = check_shape_options(args); !ok) return ok;
  auto rule_options = parse_rule_options(args.rules);
  if (!rule_options) return std::unexpected(std::move(rule_options.error()));

  auto library = MPDLibrary::from_config_path(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  auto rules = rules_in_force(library->library().config().rules, *rule_options);
  if (!rules) return std::unexpected(std::move(rules.error()));

  if (args.album) return queue_from_current_album(*library, *length, args.dry_run, args.keep_queue, *rules);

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
                                             velmo::SongCandidates candidates,
                                             const velmo::DistanceMetricBuilder& builder) -> velmo::SongIteratorPtr {
    if (args.seed) return velmo::song_to_song(seeds, std::move(candidates), builder);
    return velmo::closest_to_songs(seeds, std::move(candidates), builder);
  };
  // Song to song goes on from its own last song: it must not see excluded ones.
  const QueueRules queue_rules{std::move(*rules), args.seed};
  if (shaped(args)) return shaped_playlist(*library, args, *length, *distance, std::move(ordering), queue_rules);
  return queue_from_song(*library, args.from_song, *length, *distance, ordering, !args.no_dedup, args.dry_run,
                         args.keep_queue, queue_rules);
}

}  // namespace velmix
