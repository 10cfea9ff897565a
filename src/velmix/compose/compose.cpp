// A request made into one playlist: the current song and the seeds read
// from MPD, the songs chosen, every song mapped to its MPD path.

#include "velmix/compose/compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "velmix/compose/marks.h"
#include "velmix/compose/seeds.h"
#include "velmix/mpd/edits.h"
#include "velmix/mpd/mapping.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/playlist/path.h"
#include "velmo/playlist/seeds.h"

namespace velmix {

Result<Composition> compose_album(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                                  const MpdSong& current);

namespace {

template <class T>
std::unexpected<Error> fail(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

struct Made {
  std::vector<velmo::LibrarySong> songs;
  std::vector<float> distances;
  // Analysed songs: the candidates, the seeds or stops, and the queue's
  // songs to come that were left out.
  std::size_t library_size = 0;
  velmo::SongIterator* rest = nullptr;  // the mix's songs after those taken
  std::shared_ptr<std::vector<velmo::FeatureVector>> seeds;
};

// The candidates: every analysed song but the given paths and, keeping the
// queue, its songs still to come.
Result<velmo::SongCandidates> candidates_except(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                                                const std::vector<std::string>& paths,
                                                const std::optional<MpdSong>& current, std::size_t& excepted) {
  std::unordered_set<std::string> except(paths.begin(), paths.end());
  if (request.for_queue && request.keep_current_queue) {
    auto queued = songs_to_come(library, mpd, current);
    if (!queued) return fail(queued);
    except.merge(*queued);
  }
  excepted = except.size();
  return lift(library.library().analyzed_candidates_except(except));
}

// What a mix and a path start from: the stored songs of the paths (seeds
// or stops), and the candidates beside them, counted in made.library_size.
struct Opening {
  std::vector<velmo::LibrarySong> stored;
  velmo::SongCandidates candidates;
};

Result<Opening> open_songs(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                           const std::vector<std::string>& paths, const std::optional<MpdSong>& current, Made& made) {
  auto stored = stored_songs(library, paths);
  if (!stored) return fail(stored);
  auto candidates = candidates_except(library, mpd, request, paths, current, made.library_size);
  if (!candidates) return fail(candidates);
  made.library_size += candidates->size();
  return Opening{std::move(*stored), std::move(*candidates)};
}

// A mix from the seeds: the first seed first when it leads. The radio
// seeds are found among the candidates, and stay there.
Result<Made> make_mix(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                      const std::vector<std::string>& paths, const std::optional<MpdSong>& current, bool lead,
                      std::size_t wanted, velmo::RulesContext context) {
  Made made;
  auto opening = open_songs(library, mpd, request, paths, current, made);
  if (!opening) return fail(opening);
  std::vector<velmo::LibrarySong>& seeds = opening->stored;
  velmo::SongCandidates& candidates = opening->candidates;
  if (has_tag_seeds(request)) {
    auto radio = tag_seeds(request, candidates, library.library().config().mpd_base_path);
    if (!radio) return fail(radio);
    for (std::size_t i : *radio) seeds.push_back(candidates.song(i));
  }
  made.seeds = std::make_shared<std::vector<velmo::FeatureVector>>();
  for (const auto& seed : seeds) made.seeds->push_back(seed.song.analysis.as_arr1());
  velmo::SongIteratorPtr playlist =
      velmo::playlist_from_seed_songs(std::move(seeds), std::move(candidates), *request.distance, request.ordering,
                                      request.deduplicate, lead, request.rules, std::move(context), request.prefilter);
  made.songs = velmo::take(*playlist, wanted);
  made.rest = playlist.get();
  keep_playlist_until_exit(std::move(playlist));
  for (const auto& song : made.songs) {
    made.distances.push_back(velmo::mean_distance(*request.distance, *made.seeds, song.song.analysis.as_arr1()));
  }
  return made;
}

// A path from the start through the stops of the request.
Result<Made> make_path(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request, const std::string& start,
                       const std::optional<MpdSong>& current, velmo::RulesContext context) {
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  std::vector<std::string> paths{start};
  for (const std::string& text : request.to) {
    std::string path = given_path(base, text);
    if (std::ranges::find(paths, path) != paths.end()) {
      return error(fmt::format("The path would go through {} twice: give each song of --to once, and not the start.",
                               velmo::path_to_quoted(path)));
    }
    paths.push_back(std::move(path));
  }
  Made made;
  auto opening = open_songs(library, mpd, request, paths, current, made);
  if (!opening) return fail(opening);
  const std::optional<float> dedup =
      request.deduplicate ? std::optional<float>(velmo::DEFAULT_DEDUP_THRESHOLD) : std::nullopt;
  auto path = std::make_unique<velmo::PathIterator>(std::move(opening->stored), std::move(opening->candidates),
                                                    request.number_songs, request.normalise, *request.distance, dedup,
                                                    request.rules, std::move(context));
  made.songs = velmo::collect(*path);
  for (const auto& song : made.songs) made.distances.push_back(path->distance_of(song.song.path.string()).value_or(0));
  keep_playlist_until_exit(std::move(path));
  return made;
}

// The songs that will stand before the new ones in the queue, oldest first,
// as far back as the gaps reach (none for a stored playlist or a file): the
// current song once the queue is trimmed to it (unless the playlist starts
// with it); keeping the queue, its songs up to the insertion point.
Result<std::vector<velmo::Song>> songs_before(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                                              const Composition& out) {
  const std::size_t reach = std::max(request.rules.artist_gap, request.rules.album_gap);
  if (reach == 0 || !request.for_queue) return std::vector<velmo::Song>();
  if (!request.keep_current_queue) {
    if (out.first_is_current || !out.current) return std::vector<velmo::Song>();
    return library_tags(library, std::span<const MpdSong>(&*out.current, 1));
  }
  std::size_t end = std::numeric_limits<std::size_t>::max();
  if (out.current && !out.append) end = *out.current->pos + (out.first_is_current ? 0 : out.run);
  return queued_tags_before(library, mpd, end, reach);
}

// Says how much shorter than asked the playlist came out, and how many
// songs each exclusion rule left out.
void warn_short(const velmo::RulesReport& report, std::size_t taken, std::size_t asked, std::size_t library_size) {
  velmo::logger("velmix").warn("Only {} songs can follow: the library has {} analysed songs.", taken, library_size);
  if (report.total_excluded() == 0) return;
  velmo::logger("velmix").warn(
      "The playlist rules left out {} of the library's songs ({}): the playlist has {} of the {} songs asked for.",
      report.total_excluded(), report.excluded_summary(), taken, asked);
}

}  // namespace

namespace {
std::vector<velmo::SongIteratorPtr>& kept_playlists() {
  static auto* kept = new std::vector<velmo::SongIteratorPtr>();
  return *kept;
}
}  // namespace

void keep_playlist_until_exit(velmo::SongIteratorPtr rest) {
  // At 100,000 songs, freeing what is left of a playlist (a few hundred
  // thousand small allocations, then the allocator merging them) takes
  // longer than everything the command does after taking its songs; it
  // stays reachable instead, and the system takes the memory back in one
  // piece when the process ends. Called under the MPD lock.
  kept_playlists().push_back(std::move(rest));
}

void free_kept_playlists() { kept_playlists().clear(); }

Result<Composition> compose(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request) {
  const bool current_is_seed =
      request.from_songs.empty() && !request.from_queue && !request.from_playlist && !has_tag_seeds(request);
  auto status = mpd.status();
  if (!status) return fail(status);
  if (request.for_queue && status->random) velmo::logger("velmix").warn(RANDOM_MODE_WARNING);

  // The current song: needed as the seed, the start or the album; else
  // only where it plays or pauses, as the place the songs go after.
  Composition out;
  if (current_is_seed && !request.to.empty() && !status->song_pos) {
    return error("Nothing is playing to start the path from: give its first song with --from-song.");
  }
  if (current_is_seed || request.album) {
    auto current = playing_song(mpd);
    if (!current) return fail(current);
    out.current = std::move(*current);
  } else if (status->song_pos && status->state != MpdPlayerState::Stop) {
    auto current = mpd.current_song();
    if (!current) return fail(current);
    if (*current && (*current)->pos) out.current = std::move(**current);
  }
  if (request.album) return compose_album(library, mpd, request, *out.current);
  out.first_is_current = current_is_seed;
  out.append = !request.from_songs.empty() || !out.current;

  auto seeds = seed_paths(library, mpd, request, out.current);
  if (!seeds) return fail(seeds);
  if (current_is_seed) {
    auto stored = library.library().find_song_from_path(seeds->front());
    if (!stored) return std::unexpected(from_velmo(stored.error()));
    if (!*stored) return std::unexpected(not_in_database("The song playing", *out.current));
  } else if (request.from_songs.size() == 1 && seeds->size() == 1) {
    // One song given: said in the words of its option.
    auto stored = library.library().find_song_from_path(seeds->front());
    if (!stored) return std::unexpected(from_velmo(stored.error()));
    if (!*stored) {
      return error(fmt::format(
          "The song '{}' given with --from-song is not analysed: velmix's database has no song under that path. Give "
          "the path of an analysed song (`velmix list-db` lists them), or run `velmix update` if MPD has it.",
          seeds->front()));
    }
  }

  const std::filesystem::path& base = library.library().config().mpd_base_path;
  velmo::RulesContext context{base, {}, std::make_shared<velmo::RulesReport>(), {}};
  // A mix asks MPD for the marks of the songs it looks at, as it comes to
  // them; a path weighs every song at once, so it reads them whole.
  std::shared_ptr<MarksOnDemand> on_demand;
  bool marks_known = !request.rules.uses_marks();
  if (!marks_known && request.to.empty()) {
    auto probe = library.library().find_song_from_path(seeds->front());
    if (!probe) return std::unexpected(from_velmo(probe.error()));
    auto file = *probe ? velmo_song_to_mpd(**probe, base) : Result<MpdSong>();
    if (*probe && file) {
      auto started = MarksOnDemand::start(mpd, base, request.rules, file->file);
      if (!started) return fail(started);
      on_demand = std::move(*started);
      marks_known = true;
      if (on_demand) {
        context.marks = on_demand->marks();
        context.before_marks = [asker = on_demand](const velmo::LibrarySong& song) { asker->ask(song); };
      }
    }
  }
  if (!marks_known) {
    auto marks = marks_for_rules(mpd, base, request.rules);
    if (!marks) return fail(marks);
    context.marks = std::move(*marks);
  }
  auto before = songs_before(library, mpd, request, out);
  if (!before) return fail(before);
  context.before = std::move(*before);
  const auto report = context.report;

  // The songs, and how many were asked for as the user counts them: the
  // current song, queued already, is not counted; a path's start and
  // stops are not either.
  Result<Made> made;
  std::size_t asked = request.number_songs;
  std::size_t wanted = asked;
  std::size_t uncounted = current_is_seed ? 1 : 0;
  if (!request.to.empty()) {
    made = make_path(library, mpd, request, seeds->front(), out.current, std::move(context));
    uncounted = 1 + request.to.size();
    wanted = asked < std::numeric_limits<std::size_t>::max() - uncounted ? asked + uncounted : asked;
  } else {
    if (current_is_seed && wanted < std::numeric_limits<std::size_t>::max()) ++wanted;
    const bool lead = current_is_seed || (!request.from_queue && !request.from_playlist && !has_tag_seeds(request));
    made = make_mix(library, mpd, request, *seeds, out.current, lead, wanted, std::move(context));
  }
  if (!made) return fail(made);
  if (on_demand && on_demand->failed()) return std::unexpected(*on_demand->failed());
  if (made->songs.size() < wanted && asked < std::numeric_limits<std::size_t>::max()) {
    const std::size_t taken = made->songs.size() - std::min(made->songs.size(), uncounted);
    warn_short(*report, taken, asked, made->library_size);
  }

  for (std::size_t k = 0; k < made->songs.size(); ++k) {
    auto file = velmo_song_to_mpd(made->songs[k], base);
    if (!file) return fail(file);
    out.songs.push_back(ComposedSong{std::move(made->songs[k]), std::move(file->file), made->distances[k]});
  }
  if (made->rest) {
    // A replacement is the mix's next song that maps to an MPD path.
    out.more = [rest = made->rest, seeds = made->seeds, base,
                distance = request.distance]() -> std::optional<ComposedSong> {
      while (auto song = rest->next()) {
        auto file = velmo_song_to_mpd(*song, base);
        if (!file) continue;
        const float d = velmo::mean_distance(*distance, *seeds, song->song.analysis.as_arr1());
        return ComposedSong{std::move(*song), std::move(file->file), d};
      }
      return std::nullopt;
    };
  }
  return out;
}

}  // namespace velmix
