// The playlist arguments made into one request.

#include "velmix/compose/request.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "velmix/options/distance.h"
#include "velmix/options/similarity.h"

namespace velmix {

// Checks the playlist arguments against each other and turns them into one ComposeRequest.
// check_shape_options looks at the arguments alone, without MPD or the library, and returns the
// first conflict it meets. timbre_order needs the library's configuration to settle which
// similarity applies, and adds the conflicts that exist only under timbre. make_request cannot
// fail and checks nothing itself, so refused combinations have to be stopped by the other two
// before it runs.
Result<void> check_shape_options(const PlaylistArgs& args) {
  const bool radio = !args.from_artist.empty() || !args.from_album.empty() || !args.from_genre.empty();
  for (const auto& [option, names] :
       {std::pair{"--from-artist", &args.from_artist}, std::pair{"--from-album", &args.from_album},
        std::pair{"--from-genre", &args.from_genre}}) {
    for (const std::string& name : *names) {
      // An empty name is refused even when the option's other names are good.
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
    // No --from-song at all is accepted here; two or more are refused, since a path has a single
    // start.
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
  // Tests for a name that was given but is empty; without --save the optional holds nothing and
  // the test is skipped.
  if (args.save && args.save->empty()) return error("--save needs the name of the stored playlist to write.");
  if (args.from_playlist && args.from_playlist->empty()) {
    return error("--from-playlist needs the name of a stored playlist.");
  }
  // The two together are fine when --m3u names a file, since just one of them then goes to
  // standard output.
  if (args.json && args.m3u && *args.m3u == "-") {
    return error("--json and --m3u - would both write to standard output: give --m3u a file, or leave out --json.");
  }
  if (args.m3u && args.m3u->empty()) return error("--m3u needs a file to write, or - for standard output.");
  return {};
}

// A null order is a valid result and means that the features decide; make_request then keeps its
// feature-based ordering.
Result<std::shared_ptr<const velmo::TimbreOrder>> timbre_order(MPDLibrary& library, const PlaylistArgs& args) {
  auto similarity = similarity_in_force(library.library().config(), args.similarity);
  if (!similarity) return std::unexpected(std::move(similarity.error()));
  if (*similarity == Similarity::Features) return std::shared_ptr<const velmo::TimbreOrder>();
  // Checked here and not in check_shape_options because the similarity depends on the library's
  // configuration as well as on the arguments.
  if (args.album) {
    return error("--album-playlist orders albums by their features: it cannot be combined with --similarity timbre.");
  }
  if (!args.to.empty()) {
    return error(
        "--to makes its path through the 20 features: it cannot be combined with --similarity timbre (use "
        "--similarity features).");
  }
  // Loaded last, so a refused combination costs no loading.
  return load_timbre_order(library.library());
}

void warn_without_timbre(const velmo::TimbreOrder& order) {
  // Calls the overload that takes plain values: whether at least one seed has no model, and what
  // the order left out.
  warn_without_timbre(order.seeds_without_model() > 0, order.left_out());
}

// Takes `rules` and `timbre` by value and moves them into the request; `distance` is only referred
// to.
ComposeRequest make_request(const PlaylistArgs& args, std::size_t length, const velmo::DistanceMetricBuilder& distance,
                            velmo::PlaylistRules rules, std::shared_ptr<const velmo::TimbreOrder> timbre) {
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
  // Stores the address, so the builder must outlive the request and its copies.
  request.distance = &distance;
  request.normalise = distance_named(args.distance) == Distance::Cosine;
  // The ordering by features, replaced just below when there is a timbre order. args.seed is
  // passed on there, so the choice made by --seed-song holds in both cases.
  request.ordering =
      args.seed ? velmo::PlaylistOrdering(velmo::song_to_song) : velmo::PlaylistOrdering(velmo::closest_to_songs);
  // Measured by timbre; the deduplication still compares the features.
  if (timbre) request.ordering = velmo::PlaylistOrdering::by_timbre(std::move(timbre), args.seed);
  request.deduplicate = !args.no_dedup;
  // Either --save or --m3u turns this off; --json alone does not.
  request.for_queue = !args.save && !args.m3u;
  request.keep_current_queue = args.keep_queue;
  request.rules = std::move(rules);
  // Song to song goes on from its own last song: it must not see excluded ones.
  request.prefilter = args.seed;
  return request;
}

}  // namespace velmix
