// The playlist subcommand: a request composed into one playlist, then sent
// to its one destination (printed on a dry run, the queue, a stored
// playlist, an M3U file) and confirmed.

#include <limits>
#include <memory>

#include "velmix/commands/commands.h"
#include "velmix/compose/compose.h"
#include "velmix/compose/deliver.h"
#include "velmix/compose/output.h"
#include "velmix/compose/request.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/options/distance.h"
#include "velmix/output.h"
#include "velmo/core/log.h"

namespace velmix {
namespace {

// The song the queued ones follow, for the confirmation.
std::optional<velmo::LibrarySong> song_before(MPDLibrary& library, const Composition& playlist) {
  // When the playlist opens with the current song, that song is already at hand and needs no
  // lookup.
  if (playlist.first_is_current && !playlist.songs.empty()) return playlist.songs.front().song;
  if (!playlist.current) return std::nullopt;
  // A lookup that fails or finds nothing only leaves the song out of the confirmation; the queue
  // has been changed by then, so it must not turn into an error.
  auto stored = library.mpd_to_velmo_song(*playlist.current);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

// Keeps one MPD lock from the first check to the confirmation, so the connection used to compose
// is also the one used to deliver. The order matters: checks that can refuse the run come first,
// then composing, then the one delivery.
Result<void> make_and_send(MPDLibrary& library, const PlaylistArgs& args, const ComposeRequest& request) {
  auto mpd = library.lock_mpd();
  std::optional<bool> playlist_exists;
  if (args.save) {
    // Asked before composing, so that a name that cannot be used ends the run early. The answer is
    // kept for the delivery below, which reads it only under the same args.save condition that
    // sets it.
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

  // A dry run ends here, before any delivery, and prints the composed songs rather than sent ones.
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
    // With "-" the playlist itself went to standard output, so no line about a written file
    // follows. This branch returns directly: sent stays empty, and the JSON output below is not
    // reached.
    if (*args.m3u != "-") confirm(written_line(playlist->songs.size(), args.m3u->string()));
    return {};
  } else {
    auto queued = deliver_to_queue(*mpd, *playlist, {args.keep_queue, args.play});
    if (!queued) return std::unexpected(std::move(queued.error()));
    sent = std::move(*queued);
    // The songs count as added at the end only if the playlist appends, the queue is kept and
    // there is a current song; if one is missing, the confirmation gets false.
    const bool at_end = playlist->append && args.keep_queue && playlist->current;
    confirm(queued_line(sent.size(), song_before(library, *playlist), at_end));
  }
  // Lists what the delivery returned, not what was composed, so the output matches what was sent.
  if (args.json) return print_all(json_lines(sent));
  return {};
}

}  // namespace

Result<void> handle_playlist(const ConfigPath& config_path, const PlaylistArgs& args) {
  // Zero is accepted and there is no upper limit here; text that is no whole number is refused
  // before the library is opened.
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

  // An album playlist keeps this default and its distance name is not looked at; otherwise the
  // name must be known, and only cosine replaces the default.
  const velmo::DistanceMetricBuilder* distance = &velmo::euclidean_builder();
  if (!args.album) {
    const auto metric = distance_named(args.distance);
    if (!metric) return error("Please choose a distance name, between 'euclidean' and 'cosine'.");
    if (*metric == Distance::Cosine) distance = &velmo::cosine_builder();
  }
  auto timbre = timbre_order(*library, args);
  if (!timbre) return std::unexpected(std::move(timbre.error()));
  ComposeRequest request = make_request(args, *length, *distance, std::move(*rules), *timbre);
  // The result is held back so that the timbre warning is given whether or not the sending
  // succeeded, and the sending's own error is still what the caller gets.
  auto sent = make_and_send(*library, args, request);
  if (*timbre) warn_without_timbre(**timbre);
  return sent;
}

}  // namespace velmix
