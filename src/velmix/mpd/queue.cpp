// Song and album playlists turned into edits of MPD's queue.

#include "velmix/mpd/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "velmix/mpd/mapping.h"
#include "velmix/number.h"
#include "velmix/output.h"
#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"
#include "velmo/playlist/album.h"

namespace velmix {
namespace {

template <class T>
std::unexpected<Error> fail(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// The current song and its queue position, after the random-mode warning.
struct Current {
  MpdSong song;
  unsigned pos = 0;
};

Result<Current> common_start(MpdClient& mpd) {
  auto status = mpd.status();
  if (!status) return fail(status);
  if (status->random) velmo::logger("velmix").warn(RANDOM_MODE_WARNING);

  auto current = playing_song(mpd);
  if (!current) return std::unexpected(std::move(current.error()));
  unsigned pos = *current->pos;
  return Current{std::move(*current), pos};
}

// The library paths of the songs, one per line, written at once; made
// printable, since a path may hold any byte but a slash and NUL.
Result<void> print_paths(std::span<const velmo::LibrarySong> songs) {
  std::string out;
  for (const auto& song : songs) {
    out += velmo::printable(song.song.path.native());
    out += '\n';
  }
  return print_all(out);
}

// The MPD paths of the songs, all worked out before the queue changes: a
// song that cannot be mapped leaves the queue as it was.
Result<std::vector<std::string>> mpd_files(std::span<const velmo::LibrarySong> songs,
                                           const std::filesystem::path& base) {
  std::vector<std::string> files;
  files.reserve(songs.size());
  for (const auto& song : songs) {
    auto file = velmo_song_to_mpd(song, base);
    if (!file) return fail(file);
    files.push_back(std::move(file->file));
  }
  return files;
}

// Inserts the files one after the other from position `at` on; the number
// inserted is their count.
Result<void> insert_files(MpdClient& mpd, std::span<const std::string> files, unsigned at) {
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (auto ok = mpd.add_id_at(files[k], at + static_cast<unsigned>(k)); !ok) return ok;
  }
  return {};
}

// What is left of a playlist once its songs are taken. At 100,000 songs,
// freeing it (a few hundred thousand small allocations, then the allocator
// merging them) takes longer than everything the command does after taking
// its songs; it stays reachable instead, and the system takes the memory
// back in one piece when the process ends. Called under the MPD lock.
void keep_until_exit(velmo::SongIteratorPtr rest) {
  static auto* kept = new std::vector<velmo::SongIteratorPtr>();
  kept->push_back(std::move(rest));
}

bool is_album_tag(std::string_view name) { return velmo::equals_ignoring_case(name, "album"); }

bool has_album(const MpdSong& song, const std::string& album) {
  return std::ranges::any_of(song.tags,
                             [&](const auto& tag) { return is_album_tag(tag.first) && tag.second == album; });
}

// The queue's songs that will stand before the new ones, oldest first, as
// far back as the gaps reach: the current song alone once the queue is
// trimmed to it; keeping the queue, the songs before the current one (which
// is the seed and comes with the playlist) or, when the playlist is
// appended, the whole queue. Their tags are the library's (MPD sends the
// client no artist tags); a song the library does not hold counts with none.
Result<std::vector<velmo::Song>> songs_before(MPDLibrary& library, MpdClient& mpd, const MpdSong& current, unsigned pos,
                                              bool appending, bool keep_current_queue, std::size_t reach) {
  if (!keep_current_queue) {
    if (!appending) return std::vector<velmo::Song>();
    return library_tags(library, std::span<const MpdSong>(&current, 1));
  }
  return queued_tags_before(library, mpd, appending ? std::numeric_limits<std::size_t>::max() : pos, reach);
}

// Says how many songs each exclusion rule left out of a playlist that came
// out shorter than asked.
void warn_excluded(const velmo::RulesReport& report, std::size_t taken, std::size_t wanted) {
  velmo::logger("velmix").warn(
      "The playlist rules left out {} of the library's songs ({}): the playlist has {} of the {} songs asked for.",
      report.total_excluded(), report.excluded_summary(), taken, wanted);
}

}  // namespace

Error not_in_database(std::string_view which, const MpdSong& song) {
  return Error(fmt::format("{}, '{}', is not in velmix's database. Run `velmix update` to analyse it, and try again.",
                           which, song.file));
}

Result<std::vector<velmo::Song>> library_tags(MPDLibrary& library, std::span<const MpdSong> songs) {
  std::vector<velmo::Song> tags;
  for (const MpdSong& song : songs) {
    auto stored = library.mpd_to_velmo_song(song);
    if (!stored) return fail(stored);
    tags.push_back(*stored ? std::move((*stored)->song) : velmo::Song{});
  }
  return tags;
}

Result<std::vector<velmo::Song>> queued_tags_before(MPDLibrary& library, MpdClient& mpd, std::size_t end,
                                                    std::size_t reach) {
  auto queue = mpd.playlist_info();
  if (!queue) return fail(queue);
  end = std::min(end, queue->size());
  const std::size_t begin = end - std::min(end, reach);
  return library_tags(library, std::span<const MpdSong>(*queue).subspan(begin, end - begin));
}

Result<MpdSong> playing_song(MpdClient& mpd) {
  auto current = mpd.current_song();
  if (!current) return fail(current);
  if (!*current) return error("No song is currently playing. Add a song to start the playlist from, and try again.");
  if (!(*current)->pos) return error("MPD reported the current song without its queue position");
  return std::move(**current);
}

Result<void> trim_queue_to(MpdClient& mpd, unsigned pos) {
  if (auto ok = mpd.delete_range(0, pos); !ok) return ok;
  auto queue = mpd.playlist_info();
  if (!queue) return fail(queue);
  if (queue->size() >= 2) return mpd.delete_from(1);
  return {};
}

namespace detail {
void keep_playlist_until_exit(velmo::SongIteratorPtr rest) { keep_until_exit(std::move(rest)); }
}  // namespace detail

Result<void> queue_from_song(MPDLibrary& library, const std::optional<std::string>& song_path, std::size_t number_songs,
                             const velmo::DistanceMetricBuilder& distance, const velmo::PlaylistOrdering& ordering,
                             bool deduplicate, bool dry_run, bool keep_current_queue, const QueueRules& rules) {
  auto mpd = library.lock_mpd();
  auto current = common_start(*mpd);
  if (!current) return fail(current);
  const std::filesystem::path& base = library.library().config().mpd_base_path;

  // The seed: the given song, or the current one.
  std::string seed;
  if (song_path) {
    seed = song_path->find(base.native()) != std::string::npos ? *song_path : (base / *song_path).native();
  } else {
    auto path = library.mpd_to_velmo_path(current->song);
    if (!path) return fail(path);
    seed = path->native();
  }
  seed = velmo::to_utf8_lossy(seed);
  // A seed the database lacks is said plainly, before the playlist is made.
  auto stored = library.library().find_song_from_path(seed);
  if (!stored) return std::unexpected(Error(stored.error()));
  if (!*stored && song_path) {
    return error(fmt::format(
        "The song '{}' given with --from-song is not analysed: velmix's database has no song under that path. Give "
        "the path of an analysed song (`velmix list-db` lists them), or run `velmix update` if MPD has it.",
        seed));
  }
  if (!*stored) return std::unexpected(not_in_database("The song playing", current->song));

  velmo::RulesContext context{base, {}, {}, std::make_shared<velmo::RulesReport>()};
  if (rules.rules.artist_gap != 0 || rules.rules.album_gap != 0) {
    auto before = songs_before(library, *mpd, current->song, current->pos, song_path.has_value(), keep_current_queue,
                               std::max(rules.rules.artist_gap, rules.rules.album_gap));
    if (!before) return fail(before);
    context.before = std::move(*before);
  }
  const auto report = context.report;
  auto playlist = lift(velmo::playlist_with_rules(library.library(), {seed}, distance, ordering, deduplicate,
                                                  rules.rules, std::move(context), rules.filter_candidates));
  if (!playlist) return fail(playlist);
  // Without a given song the first one taken is the current song itself.
  std::size_t wanted = number_songs;
  if (!song_path && wanted < std::numeric_limits<std::size_t>::max()) ++wanted;
  std::vector<velmo::LibrarySong> songs = velmo::take(**playlist, wanted);
  keep_until_exit(std::move(*playlist));
  if (songs.size() < wanted && report->total_excluded() > 0) {
    // Counted as the user asked: without a given song, the current one is not.
    warn_excluded(*report, song_path || songs.empty() ? songs.size() : songs.size() - 1, number_songs);
  }

  if (dry_run) return print_paths(songs);

  // Without a given song the first one is the current song, already queued.
  std::span<const velmo::LibrarySong> queued(songs);
  if (!song_path && !queued.empty()) queued = queued.subspan(1);
  auto files = mpd_files(queued, base);
  if (!files) return fail(files);

  unsigned pos = current->pos;
  if (!keep_current_queue) {
    if (auto ok = trim_queue_to(*mpd, pos); !ok) return ok;
    pos = 0;
  }

  if (song_path) {
    for (const auto& file : *files) {
      if (auto ok = mpd->add_id(file); !ok) return ok;
    }
    return {};
  }

  // Inserting at the current song's place pushes it down behind the new
  // songs; the move brings it back in front of them.
  if (auto ok = insert_files(*mpd, *files, pos); !ok) return ok;
  auto inserted = static_cast<unsigned>(files->size());
  return mpd->move_range(pos + inserted, pos + inserted + 1, pos);
}

Result<void> queue_from_current_album(MPDLibrary& library, std::size_t number_albums, bool dry_run,
                                      bool keep_current_queue, const velmo::PlaylistRules& rules) {
  auto mpd = library.lock_mpd();
  auto current = common_start(*mpd);
  if (!current) return fail(current);
  const std::filesystem::path& base = library.library().config().mpd_base_path;

  auto stored = library.mpd_to_velmo_song(current->song);
  if (!stored) return fail(stored);
  if (!*stored) return std::unexpected(not_in_database("The song playing", current->song));
  if (!(*stored)->song.album) {
    return std::unexpected(Error(velmo::VelmoError::provider("The current song does not have any album information.")));
  }
  const std::string album = *(*stored)->song.album;

  const velmo::Exclusions exclusions(rules, base);
  auto playlist = lift(velmo::album_playlist_with_rules(library.library(), album, number_albums, exclusions, nullptr));
  if (!playlist) return fail(playlist);

  // Where the songs to queue begin in the playlist, and (keeping the queue)
  // how many songs of the current album are queued from the current one on.
  std::size_t start = 0;
  unsigned album_run = 0;
  if (keep_current_queue) {
    auto tail = mpd->playlist_info_from(current->pos);
    if (!tail) return fail(tail);
    auto run_end = std::ranges::find_if_not(*tail, [&](const MpdSong& song) { return has_album(song, album); });
    album_run = static_cast<unsigned>(run_end - tail->begin());
    auto other =
        std::ranges::find_if(*playlist, [&](const velmo::LibrarySong& song) { return song.song.album != album; });
    if (other == playlist->end()) {
      return std::unexpected(Error(velmo::VelmoError::provider("Could not find current album in playlist")));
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
  std::span<const velmo::LibrarySong> songs = std::span<const velmo::LibrarySong>(*playlist).subspan(start);

  if (dry_run) return print_paths(songs);
  auto files = mpd_files(songs, base);
  if (!files) return fail(files);

  unsigned pos = current->pos;
  if (!keep_current_queue) {
    if (auto ok = trim_queue_to(*mpd, pos); !ok) return ok;
    pos = 0;
  }
  if (auto ok = insert_files(*mpd, *files, pos); !ok) return ok;
  auto inserted = static_cast<unsigned>(files->size());
  // The current album's queued run (the current song alone once the queue
  // was trimmed) goes back in front of the inserted songs.
  unsigned run = keep_current_queue ? album_run : 1;
  return mpd->move_range(pos + inserted, pos + inserted + run, pos);
}

}  // namespace velmix
