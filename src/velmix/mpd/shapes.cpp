// Song playlists of any shape: seeds and stops gathered from the request
// and MPD, the playlist made, then queued, stored or only handed back.

#include "velmix/mpd/shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "velmix/mpd/mapping.h"
#include "velmix/mpd/queue.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/playlist/path.h"
#include "velmo/playlist/seeds.h"

namespace velmix {
namespace {

// Carries the error of a Result<T> into a Result of another type. The Result must hold an error,
// which is moved out of it.
template <class T>
std::unexpected<Error> fail(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// A path as --from-song and --to take it: containing the base path's text
// it is used as it is, else it is joined under the base path.
std::string given_path(const std::filesystem::path& base, const std::string& text) {
  // With base /music, "a.flac" becomes /music/a.flac and "/music/a.flac" stays. The base path's
  // text may stand anywhere in the argument; an absolute path without it also stays, since joining
  // an absolute path replaces the base.
  std::string path = text.find(base.native()) != std::string::npos ? text : (base / text).native();
  return velmo::to_utf8_lossy(path);
}

// The current song when the request needs one (see make_shaped_playlist).
Result<std::optional<MpdSong>> current_song_if_needed(MpdClient& mpd, const ShapeRequest& request,
                                                      bool current_is_seed) {
  // A request that is neither queued nor a dry run and names its own seeds works while MPD plays
  // nothing; it gets an empty optional.
  const bool needed = request.to_queue || request.dry_run || current_is_seed;
  if (!needed) return std::optional<MpdSong>();
  if (request.to_queue || request.dry_run) {
    auto status = mpd.status();
    if (!status) return fail(status);
    if (status->random) velmo::logger("velmix").warn(RANDOM_MODE_WARNING);
  }
  auto current = playing_song(mpd);
  if (!current) return std::unexpected(std::move(current.error()));
  return std::optional<MpdSong>(std::move(*current));
}

// MPD's refusal of stored playlists, in words that say what to do.
Error stored_playlists_error(Error mpd_error) {
  // MPD's own wording tells this case apart; other messages take the general text, and both keep
  // the original error as the cause.
  if (mpd_error.message.find("disabled") != std::string::npos) {
    return Error(
               "MPD keeps no stored playlists: its configuration names no playlist_directory. Add one to mpd.conf, "
               "restart MPD, and try again.")
        .caused_by(mpd_error);
  }
  return Error("MPD's stored playlists could not be read").caused_by(mpd_error);
}

// Whether a stored playlist of that name exists.
Result<bool> stored_playlist_exists(MpdClient& mpd, const std::string& name) {
  auto names = mpd.list_playlists();
  if (!names) return std::unexpected(stored_playlists_error(std::move(names.error())));
  return std::ranges::find(*names, name) != names->end();
}

// The library paths of MPD songs (queue entries or a stored playlist's).
Result<void> append_mpd_paths(MPDLibrary& library, const std::vector<MpdSong>& songs, std::vector<std::string>& out) {
  for (const MpdSong& song : songs) {
    auto path = library.mpd_to_velmo_path(song);
    if (!path) return fail(path);
    out.push_back(velmo::to_utf8_lossy(path->native()));
  }
  return {};
}

// The seed paths in order, each once: the from-songs, the queue's songs,
// the stored playlist's songs; the current song when none is asked for.
Result<std::vector<std::string>> seed_paths(MPDLibrary& library, MpdClient& mpd, const ShapeRequest& request,
                                            const std::optional<MpdSong>& current) {
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  std::vector<std::string> paths;
  for (const std::string& text : request.from_songs) paths.push_back(given_path(base, text));
  if (request.from_queue) {
    auto queue = mpd.playlist_info();
    if (!queue) return fail(queue);
    if (queue->empty()) return error("MPD's queue is empty: there is no song in it to make the playlist from.");
    if (auto ok = append_mpd_paths(library, *queue, paths); !ok) return fail(ok);
  }
  if (request.from_playlist) {
    auto songs = mpd.list_playlist(*request.from_playlist);
    if (!songs) {
      return std::unexpected(Error(fmt::format("MPD has no stored playlist {} to make the playlist from",
                                               velmo::path_to_quoted(*request.from_playlist)))
                                 .caused_by(songs.error()));
    }
    if (songs->empty()) {
      return error(fmt::format("The stored playlist {} is empty: there is no song in it to make the playlist from.",
                               velmo::path_to_quoted(*request.from_playlist)));
    }
    if (auto ok = append_mpd_paths(library, *songs, paths); !ok) return fail(ok);
  }
  // Each source asked for either added a path or returned an error above, so an empty list means
  // that none was asked for. The current song is required in that case, so the result has at least
  // one path, which make_shaped_playlist relies on for its start.
  if (paths.empty() && current) {
    auto path = library.mpd_to_velmo_path(*current);
    if (!path) return fail(path);
    paths.push_back(velmo::to_utf8_lossy(path->native()));
  }
  std::unordered_set<std::string> seen;
  // insert() says whether the path is new, so the first of equal paths stays: A, B, A becomes A,
  // B.
  std::erase_if(paths, [&](const std::string& path) { return !seen.insert(path).second; });
  return paths;
}

// The stored songs of the paths, in order; the first path not in the
// library is the error.
Result<std::vector<velmo::LibrarySong>> stored_songs(MPDLibrary& library, const std::vector<std::string>& paths) {
  std::vector<velmo::LibrarySong> songs;
  for (const std::string& path : paths) {
    auto song = lift(library.library().find_song_from_path(path));
    if (!song) return fail(song);
    if (!*song) {
      return error(fmt::format("The song {} could not be found in velmix's library. Please analyze it, and try again.",
                               velmo::path_to_quoted(path)));
    }
    songs.push_back(std::move(**song));
  }
  return songs;
}

// The songs that will stand before the new ones, oldest first, as far back
// as the gaps reach: none in a stored playlist or a file; in the queue, the
// current song once it is trimmed to it (unless the playlist starts with
// it), or keeping the queue, its songs up to the insertion point. Their
// tags are the library's; a song the library lacks counts with none.
Result<std::vector<velmo::Song>> songs_before(MPDLibrary& library, MpdClient& mpd, const ShapeRequest& request,
                                              const std::optional<MpdSong>& current, bool first_is_current) {
  // The larger gap sets how far back to read: gaps of 3 and 5 need the 5 songs before, and both at
  // 0 need none.
  const std::size_t reach = std::max(request.rules.artist_gap, request.rules.album_gap);
  if (reach == 0 || !request.to_queue || request.save || !current) return std::vector<velmo::Song>();
  if (!request.keep_current_queue) {
    // The current song opens the playlist itself; listing it here too would count it twice.
    if (first_is_current) return std::vector<velmo::Song>();
    return library_tags(library, std::span<const MpdSong>(&*current, 1));
  }
  const std::size_t pos = *current->pos;
  // `end` is the position just past the last song that counts; for appended songs the largest
  // number stands for the end of the queue. With the current song at 7, a playlist starting with
  // it looks at the songs before 7, another one at those up to and including 7.
  const std::size_t end = !request.from_songs.empty() ? std::numeric_limits<std::size_t>::max()
                          : first_is_current          ? pos
                                                      : pos + 1;
  return queued_tags_before(library, mpd, end, reach);
}

// distances[k] belongs to songs[k]; make_shaped_playlist reads both by the same index.
struct Made {
  std::vector<velmo::LibrarySong> songs;
  std::vector<float> distances;
};

// A mix from the seeds: the first seed first when it leads.
Result<Made> make_mix(MPDLibrary& library, const ShapeRequest& request, const std::vector<std::string>& paths,
                      bool lead, std::size_t wanted, velmo::RulesContext context) {
  auto seeds = stored_songs(library, paths);
  if (!seeds) return fail(seeds);
  // The seeds are kept out of the candidates, so that none of them can be chosen a second time.
  auto candidates = lift(library.library().analyzed_candidates_except({paths.begin(), paths.end()}));
  if (!candidates) return fail(candidates);
  // The vectors are copied out before the seeds are moved into the playlist, as the distances
  // below still need them.
  std::vector<velmo::FeatureVector> vectors;
  for (const auto& seed : *seeds) vectors.push_back(seed.song.analysis.as_arr1());
  velmo::SongIteratorPtr playlist =
      velmo::playlist_from_seed_songs(std::move(*seeds), std::move(*candidates), *request.distance, request.ordering,
                                      request.deduplicate, lead, request.rules, std::move(context), request.prefilter);
  Made made{velmo::take(*playlist, wanted), {}};
  detail::keep_playlist_until_exit(std::move(playlist));
  for (const auto& song : made.songs) {
    made.distances.push_back(velmo::mean_distance(*request.distance, vectors, song.song.analysis.as_arr1()));
  }
  return made;
}

// A path from the start through the stops of the request.
Result<Made> make_path(MPDLibrary& library, const ShapeRequest& request, const std::string& start,
                       velmo::RulesContext context) {
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  std::vector<std::string> paths{start};
  for (const std::string& text : request.to) {
    std::string path = given_path(base, text);
    // `paths` already holds the start and the earlier stops, so this catches a stop given twice as
    // well as the start given again.
    if (std::ranges::find(paths, path) != paths.end()) {
      return error(fmt::format("The path would go through {} twice: give each song of --to once, and not the start.",
                               velmo::path_to_quoted(path)));
    }
    paths.push_back(std::move(path));
  }
  auto stops = stored_songs(library, paths);
  if (!stops) return fail(stops);
  auto candidates = lift(library.library().analyzed_candidates_except({paths.begin(), paths.end()}));
  if (!candidates) return fail(candidates);
  const std::optional<float> dedup =
      request.deduplicate ? std::optional<float>(velmo::DEFAULT_DEDUP_THRESHOLD) : std::nullopt;
  auto path = std::make_unique<velmo::PathIterator>(std::move(*stops), std::move(*candidates), request.number_songs,
                                                    request.normalise, *request.distance, dedup, request.rules,
                                                    std::move(context));
  Made made{velmo::collect(*path), {}};
  // The distances are asked of the iterator, so they are read before it is handed over below; a
  // song it has no distance for gets 0.
  for (const auto& song : made.songs) made.distances.push_back(path->distance_of(song.song.path.string()).value_or(0));
  detail::keep_playlist_until_exit(std::move(path));
  return made;
}

// The songs queued: appended with from-songs, else inserted after the
// current song, which is moved back in front of them.
Result<void> queue_songs(MpdClient& mpd, const ShapeRequest& request, std::span<const ShapedSong> songs, unsigned pos) {
  if (!request.keep_current_queue) {
    if (auto ok = trim_queue_to(mpd, pos); !ok) return ok;
    // After trimming, the current song stands at position 0, so the insertion point moves there.
    pos = 0;
  }
  if (!request.from_songs.empty()) {
    for (const auto& song : songs) {
      if (auto ok = mpd.add_id(song.file); !ok) return ok;
    }
    return {};
  }
  // Each insertion pushes the current song down by one. With it at 4 and 3 songs to add, they go
  // to 4, 5 and 6 and it ends at 7; moving the range 7 to 8 (end exclusive) back to 4 leaves the
  // songs at 5, 6 and 7, in order.
  for (std::size_t k = 0; k < songs.size(); ++k) {
    if (auto ok = mpd.add_id_at(songs[k].file, pos + static_cast<unsigned>(k)); !ok) return ok;
  }
  auto inserted = static_cast<unsigned>(songs.size());
  return mpd.move_range(pos + inserted, pos + inserted + 1, pos);
}

Result<void> save_songs(MpdClient& mpd, const std::string& name, bool exists, std::span<const ShapedSong> songs) {
  auto saving = [&](Error e) {
    return std::unexpected(
        Error(fmt::format("The playlist could not be saved as {}", velmo::path_to_quoted(name))).caused_by(e));
  };
  // Additions go to the end of a stored playlist, so an existing one is emptied first; the first
  // failing command ends the saving.
  if (exists) {
    if (auto ok = mpd.playlist_clear(name); !ok) return saving(ok.error());
  }
  for (const auto& song : songs) {
    if (auto ok = mpd.playlist_add(name, song.file); !ok) return saving(ok.error());
  }
  return {};
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // A missing tag becomes JSON null, not an empty text. Bytes that are not UTF-8 are replaced, as
  // the JSON library by default refuses them when writing.
  if (!text) return nullptr;
  return velmo::to_utf8_lossy(*text);
}

}  // namespace

nlohmann::ordered_json song_json(const velmo::LibrarySong& song, std::string_view file, float distance) {
  nlohmann::ordered_json out;
  out["file"] = velmo::to_utf8_lossy(file);
  out["path"] = velmo::path_to_display(song.song.path);
  out["title"] = optional_text(song.song.title);
  out["artist"] = optional_text(song.song.artist);
  out["album"] = optional_text(song.song.album);
  out["duration"] = std::chrono::duration<double>(song.song.duration).count();
  // JSON has no infinity or NaN, so such a distance becomes null.
  out["distance"] = std::isfinite(distance) ? nlohmann::ordered_json(distance) : nlohmann::ordered_json();
  return out;
}

// Gathers and checks the seeds, makes the playlist, maps all its songs to MPD files, and only then
// changes MPD, so a song that cannot be mapped leaves the queue and the stored playlists as they
// were. The lock is held throughout: the queue position read with the current song is used again
// when queueing.
Result<ShapedPlaylist> make_shaped_playlist(MPDLibrary& library, const ShapeRequest& request) {
  auto mpd = library.lock_mpd();
  const bool path = !request.to.empty();
  const bool current_is_seed = request.from_songs.empty() && !request.from_queue && !request.from_playlist;
  auto current = current_song_if_needed(*mpd, request, current_is_seed);
  if (!current) return fail(current);

  bool playlist_exists = false;
  if (request.save) {
    auto exists = stored_playlist_exists(*mpd, *request.save);
    if (!exists) return fail(exists);
    playlist_exists = *exists;
    if (playlist_exists && !request.replace) {
      return error(fmt::format("MPD has a stored playlist named {} already: add --replace to overwrite it.",
                               velmo::path_to_quoted(*request.save)));
    }
  }

  auto seeds = seed_paths(library, *mpd, request, *current);
  if (!seeds) return fail(seeds);
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  velmo::RulesContext context{base, {}, {}, std::make_shared<velmo::RulesReport>()};
  auto before = songs_before(library, *mpd, request, *current, current_is_seed);
  if (!before) return fail(before);
  context.before = std::move(*before);
  // The context is moved into the playlist; this shared pointer keeps the report readable
  // afterwards for the warning below.
  const auto report = context.report;
  Result<Made> made;
  std::size_t wanted = request.number_songs;
  if (path) {
    made = make_path(library, request, seeds->front(), std::move(context));
  } else {
    // The current song comes first in the mix and is not counted: 10 songs asked for means 11
    // taken. The largest number stays as it is, since adding 1 would wrap it to 0.
    if (current_is_seed && wanted < std::numeric_limits<std::size_t>::max()) ++wanted;
    // The first seed leads when it is the current song or when only given songs are the seeds, not
    // when the queue or a stored playlist is among the sources.
    const bool lead = current_is_seed || (!request.from_queue && !request.from_playlist);
    made = make_mix(library, request, *seeds, lead, wanted, std::move(context));
  }
  if (!made) return fail(made);
  // A full path has the start and the stops besides the songs asked for: 10 songs and 2 stops make
  // 13. For a mix, `wanted` already counts the current song.
  if (report->total_excluded() > 0 &&
      (path ? made->songs.size() < wanted + 1 + request.to.size() : made->songs.size() < wanted)) {
    velmo::logger("velmix").warn(
        "The playlist rules left out {} of the library's songs ({}): the playlist is shorter than asked for.",
        report->total_excluded(), report->excluded_summary());
  }

  ShapedPlaylist out;
  out.first_is_current = current_is_seed;
  for (std::size_t k = 0; k < made->songs.size(); ++k) {
    auto file = velmo_song_to_mpd(made->songs[k], base);
    if (!file) return fail(file);
    out.songs.push_back(ShapedSong{std::move(made->songs[k]), std::move(file->file), made->distances[k]});
  }
  if (request.dry_run) return out;

  // Saving comes before queueing: a request with both only stores the playlist, as songs_before
  // also assumes. A stored playlist keeps the current song at its start when that is the seed.
  if (request.save) {
    if (auto ok = save_songs(*mpd, *request.save, playlist_exists, out.songs); !ok) return fail(ok);
  } else if (request.to_queue) {
    std::span<const ShapedSong> songs(out.songs);
    // The current song is in the queue already, so it is not added again.
    if (out.first_is_current && !songs.empty()) songs = songs.subspan(1);
    if (auto ok = queue_songs(*mpd, request, songs, *(*current)->pos); !ok) return fail(ok);
  }
  return out;
}

}  // namespace velmix
