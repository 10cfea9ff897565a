// The playlist subcommand: a request composed into one playlist, then sent
// to its one destination (printed on a dry run, the queue, a stored
// playlist, an M3U file) and confirmed.

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <utility>

#include "velmix/commands/commands.h"
#include "velmix/compose/compose.h"
#include "velmix/compose/deliver.h"
#include "velmix/compose/output.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/options/distance.h"
#include "velmix/output.h"
#include "velmo/core/log.h"
#include "velmo/playlist/timbre_order.h"

namespace velmix {
namespace {

// The combinations that make no sense, refused before anything is loaded.
Result<void> check_shape_options(const PlaylistArgs& args) {
  const bool radio = !args.from_artist.empty() || !args.from_album.empty() || !args.from_genre.empty();
  for (const auto& [option, names] :
       {std::pair{"--from-artist", &args.from_artist}, std::pair{"--from-album", &args.from_album},
        std::pair{"--from-genre", &args.from_genre}}) {
    for (const std::string& name : *names) {
      if (name.empty()) return error(fmt::format("{} needs a name, not an empty text.", option));
    }
  }
  if (radio && (!args.to.empty() || args.album)) {
    return error(
        "--from-artist, --from-album and --from-genre make a mix: they cannot be combined with --to or "
        "--album-playlist.");
  }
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

// The request the arguments make; the ordering reads the seed flag each
// time the library applies it.
ComposeRequest make_request(const PlaylistArgs& args, std::size_t length, const velmo::DistanceMetricBuilder& distance,
                            velmo::PlaylistRules rules) {
  ComposeRequest request;
  request.from_songs = args.from_songs;
  request.from_queue = args.from_queue;
  request.from_playlist = args.from_playlist;
  request.from_artists = args.from_artist;
  request.from_albums = args.from_album;
  request.from_genres = args.from_genre;
  request.to = args.to;
  request.album = args.album;
  request.number_songs = length;
  request.distance = &distance;
  request.normalise = distance_named(args.distance) == Distance::Cosine;
  request.ordering =
      args.seed ? velmo::PlaylistOrdering(velmo::song_to_song) : velmo::PlaylistOrdering(velmo::closest_to_songs);
  request.deduplicate = !args.no_dedup;
  request.for_queue = !args.save && !args.m3u;
  request.keep_current_queue = args.keep_queue;
  request.rules = std::move(rules);
  // Song to song goes on from its own last song: it must not see excluded ones.
  request.prefilter = args.seed;
  return request;
}

// The song the queued ones follow, for the confirmation.
std::optional<velmo::LibrarySong> song_before(MPDLibrary& library, const Composition& playlist) {
  if (playlist.first_is_current && !playlist.songs.empty()) return playlist.songs.front().song;
  if (!playlist.current) return std::nullopt;
  auto stored = library.mpd_to_velmo_song(*playlist.current);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

Result<void> make_and_send(MPDLibrary& library, const PlaylistArgs& args, const ComposeRequest& request) {
  auto mpd = library.lock_mpd();
  std::optional<bool> playlist_exists;
  if (args.save) {
    auto exists = check_stored_playlist(*mpd, *args.save, args.replace);
    if (!exists) return std::unexpected(std::move(exists.error()));
    playlist_exists = *exists;
  }
  // What the run reports on standard output must reach it: checked before
  // anything changes.
  if (args.dry_run || args.json || (args.m3u && *args.m3u == "-")) {
    if (auto ok = check_stdout_writable(); !ok) return ok;
  }
  auto playlist = compose(library, *mpd, request);
  if (!playlist) return std::unexpected(std::move(playlist.error()));

  if (args.dry_run) return print_all(args.json ? json_lines(playlist->songs) : path_lines(playlist->songs));
  std::vector<ComposedSong> sent;
  if (args.save) {
    auto saved = deliver_to_stored_playlist(*mpd, *playlist, *args.save, *playlist_exists);
    if (!saved) return std::unexpected(std::move(saved.error()));
    sent = std::move(*saved);
    confirm(saved_line(sent.size(), *args.save));
  } else if (args.m3u) {
    const auto& base = library.library().config().mpd_base_path;
    if (auto ok = write_m3u(*args.m3u, m3u_text(playlist->songs, base)); !ok) return ok;
    if (*args.m3u != "-") confirm(written_line(playlist->songs.size(), args.m3u->string()));
    return {};
  } else {
    auto queued = deliver_to_queue(*mpd, *playlist, {args.keep_queue, args.play});
    if (!queued) return std::unexpected(std::move(queued.error()));
    sent = std::move(*queued);
    const bool at_end = playlist->append && args.keep_queue && playlist->current;
    confirm(queued_line(sent.size(), song_before(library, *playlist), at_end));
  }
  if (args.json) return print_all(json_lines(sent));
  return {};
}

}  // namespace

// The similarity the playlist compares songs by: the option, else the
// configuration's "similarity", else the features. With timbre, the
// stored models, loaded once.
Result<std::shared_ptr<const velmo::TimbreOrder>> timbre_order(MPDLibrary& library, const PlaylistArgs& args) {
  std::string name = "features";
  const auto& keys = library.library().config().other_keys;
  if (auto it = keys.find("similarity"); it != keys.end()) {
    if (!it->is_string()) return error("The configuration's \"similarity\" must be 'features' or 'timbre'.");
    name = it->get<std::string>();
  }
  if (args.similarity) name = *args.similarity;
  if (name == "features") return std::shared_ptr<const velmo::TimbreOrder>();
  if (name != "timbre") return error("Please choose a similarity, between 'features' and 'timbre'.");
  if (args.album) {
    return error("--album-playlist orders albums by their features: it cannot be combined with --similarity timbre.");
  }
  if (!args.to.empty()) {
    return error(
        "--to makes its path through the 20 features: it cannot be combined with --similarity timbre (use "
        "--similarity features).");
  }
  auto stored = library.library().timbre_models();
  if (!stored) return std::unexpected(from_velmo(stored.error()));
  return std::make_shared<const velmo::TimbreOrder>(std::move(*stored));
}

// After a timbre playlist: one warning for the songs it could not measure.
void warn_without_timbre(const velmo::TimbreOrder& order) {
  auto& log = velmo::logger("velmix");
  if (order.seeds_without_model() > 0) {
    log.warn(
        "The song the playlist starts from has no timbre model, so no song could be chosen by timbre. "
        "`velmix update --timbre` adds it.");
  }
  if (order.left_out() > 0) {
    log.warn("{} song(s) without a timbre model were left out. `velmix update --timbre` adds them.", order.left_out());
  }
}

Result<void> handle_playlist(const ConfigPath& config_path, const PlaylistArgs& args) {
  auto length =
      parse_option_number("PLAYLIST_LENGTH", args.playlist_length, 0, std::numeric_limits<std::size_t>::max());
  if (!length) return std::unexpected(std::move(length.error()));
  if (auto ok = check_shape_options(args); !ok) return ok;
  auto rule_options = parse_rule_options(args.rules);
  if (!rule_options) return std::unexpected(std::move(rule_options.error()));

  auto library = MPDLibrary::from_config_path(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  auto rules = rules_in_force(library->library().config(), *rule_options);
  if (!rules) return std::unexpected(std::move(rules.error()));

  const velmo::DistanceMetricBuilder* distance = &velmo::euclidean_builder();
  if (!args.album) {
    const auto metric = distance_named(args.distance);
    if (!metric) return error("Please choose a distance name, between 'euclidean' and 'cosine'.");
    if (*metric == Distance::Cosine) distance = &velmo::cosine_builder();
  }
  auto timbre = timbre_order(*library, args);
  if (!timbre) return std::unexpected(std::move(timbre.error()));
  ComposeRequest request = make_request(args, *length, *distance, std::move(*rules));
  if (*timbre) {
    // Measured by timbre; the deduplication still compares the features.
    request.ordering = [order = *timbre, follow = args.seed](const std::vector<velmo::LibrarySong>& seeds,
                                                             velmo::SongCandidates candidates,
                                                             const velmo::DistanceMetricBuilder&) {
      return order->order(seeds, std::move(candidates), follow);
    };
  }
  auto sent = make_and_send(*library, args, request);
  if (*timbre) warn_without_timbre(**timbre);
  return sent;
}

}  // namespace velmix
