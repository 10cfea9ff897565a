// Listing MPD's songs for analysis.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "velmix/mpd/mpd_library.h"
#include "velmix/number.h"
#include "velmo/analysis/batch.h"
#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"

namespace velmix {
namespace {

// The list's paths as paths; the texts move into them.
std::vector<std::filesystem::path> take_paths(ScanList& list) {
  std::vector<std::filesystem::path> files;
  files.reserve(list.paths.size());
  for (auto& text : list.paths) files.emplace_back(std::move(text));
  // The moves leave empty strings behind; the swap also frees their array. The order is kept, so
  // durations[i] still belongs to files[i].
  std::vector<std::string>().swap(list.paths);
  return files;
}

}  // namespace

// Reads MPD's song list window by window under the lock, folding songs that share a scan path into
// one entry. paths and durations are filled from the same map, so durations[i] is the length of
// paths[i].
Result<ScanList> MPDLibrary::get_songs_to_scan(unsigned window) {
  auto mpd = lock_mpd();
  const auto& base = library_.config().mpd_base_path;
  // Ordered as std::ranges::sort orders the texts: byte-wise.
  std::map<std::string, std::optional<double>> lengths;
  ScanList list;
  // The range end is exclusive: a window of 1000 asks for 0 to 1000, then 1000 to 2000, and the
  // first empty answer ends the loop.
  for (unsigned start = 0;; start += window) {
    auto songs = mpd->list_songs(start, start + window);
    if (!songs) return provider_failure(songs.error().message);
    if (songs->empty()) break;
    for (const auto& song : *songs) {
      auto [at, first] = lengths.try_emplace(mpd_scan_path(base, song.file), song.duration);
      if (song.modified) {
        auto [time, fresh] = list.modified.try_emplace(at->first, *song.modified);
        if (!fresh) time->second = std::max(time->second, *song.modified);
      }
      // A song whose path cannot be mapped, or that carries no track number, adds nothing to
      // sheets but stays in the list.
      if (auto stored = mpd_library_path(base, song.file)) {
        if (auto number = velmo::cue_track_number(*stored)) list.sheets[at->first].push_back(*number);
      }
      if (first) continue;
      // Another track of the same file: the file lasts as long as its
      // tracks together, unknown when one of them is.
      auto& total = at->second;
      // Tracks of 200 and 180 seconds give 380. Once the total is unknown it stays so, since an
      // empty total fails the test for each later track.
      total = total && song.duration ? std::optional(*total + *song.duration) : std::nullopt;
    }
  }
  // MPD gives a sheet's tracks the time of their audio file: an edit of
  // the sheet alone shows in its own time on disk.
  for (auto& [path, at] : list.modified) {
    struct stat st {};
    // A failed stat leaves MPD's time; max keeps an older disk time from moving it back.
    if (velmo::is_cue_path(path) && ::stat(path.c_str(), &st) == 0) at = std::max<int64_t>(at, st.st_mtime);
  }
  list.paths.reserve(lengths.size());
  list.durations.reserve(lengths.size());
  for (auto& [path, duration] : lengths) {
    list.paths.push_back(path);
    list.durations.push_back(duration);
  }
  return list;
}

Result<std::vector<std::string>> MPDLibrary::get_songs_paths(unsigned window) {
  auto list = get_songs_to_scan(window);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->paths);
}

// False means that a warning was logged and the caller stops without an error; an error comes only
// from reading the analysed paths.
Result<bool> MPDLibrary::may_replace_library(const std::vector<std::filesystem::path>& paths) {
  auto& log = velmo::logger("velmix");
  const auto& base = library_.config().mpd_base_path;
  // Opening the folder is what every analysis would do first.
  std::error_code ec;
  std::filesystem::directory_iterator listing(base, ec);
  if (ec) {
    log.warn(
        "The music folder '{}' (mpd_base_path) is not a readable directory: {}; nothing was deleted or analysed. "
        "Mount it, or run `velmix init` again with MPD's music_directory.",
        velmo::path_to_display(base), ec.message());
    return false;
  }
  if (!paths.empty()) return true;
  auto analyzed = lift(library_.analyzed_paths());
  if (!analyzed) return std::unexpected(std::move(analyzed.error()));
  // With nothing analysed there is nothing an empty list could delete.
  if (analyzed->empty()) return true;
  log.warn(
      "MPD lists no songs; nothing was deleted. Check that MPD_HOST and MPD_PORT name the MPD of this library and "
      "that its database is up to date (`mpc update`).");
  return false;
}

Result<bool> MPDLibrary::lists_another_collection(const std::vector<std::filesystem::path>& paths) {
  auto none = lift(velmo::lists_none_of_the_library(library_, paths));
  if (!none) return std::unexpected(std::move(none.error()));
  if (!*none) return false;
  // The lock is taken for this statement alone; get_songs_to_scan let go of its own when it
  // returned.
  const MpdAddress address = lock_mpd()->address();
  // A host starting with / or @ is a local socket and has no port to show; localhost with port
  // 6600 is shown as localhost:6600.
  const bool socket = !address.host.empty() && (address.host.front() == '/' || address.host.front() == '@');
  const std::string shown = socket ? address.host : fmt::format("{}:{}", address.host, address.port);
  velmo::logger("velmix").warn(
      "The MPD at {} lists none of this library's songs under the music folder '{}'; nothing was deleted or "
      "analysed. Check that MPD_HOST and MPD_PORT name the MPD of this library, or run `velmix init` again for "
      "another collection.",
      velmo::printable(shown), velmo::path_to_display(library_.config().mpd_base_path));
  return true;
}

// Both checks come before the library is updated, and a refusal gives an empty summary, not an
// error.
Result<velmo::UpdateSummary> MPDLibrary::update() {
  auto list = get_songs_to_scan();
  if (!list) return std::unexpected(std::move(list.error()));
  auto files = take_paths(*list);
  auto may = may_replace_library(files);
  if (!may) return std::unexpected(std::move(may.error()));
  if (!*may) return velmo::UpdateSummary{};
  auto other = lists_another_collection(files);
  if (!other) return std::unexpected(std::move(other.error()));
  if (*other) return velmo::UpdateSummary{};
  // files and durations are moved in together and must still match index for index; sheets and
  // modified are keyed by path.
  auto run =
      library_.update_library(std::move(files), true, true, std::move(list->durations), list->sheets, list->modified);
  if (!run) return std::unexpected(library_error(run.error(), library_.config().base().database_path));
  return std::move(*run);
}

// Makes the same checks as update, with one more when `first` is set; rescan_library gets no
// sheets or times.
Result<velmo::UpdateSummary> MPDLibrary::full_rescan(bool first) {
  // The list first: a server that is down changes nothing.
  auto list = get_songs_to_scan();
  if (!list) return std::unexpected(std::move(list.error()));
  auto files = take_paths(*list);
  auto may = may_replace_library(files);
  if (!may) return std::unexpected(std::move(may.error()));
  if (!*may) return velmo::UpdateSummary{};
  if (first) {
    if (auto found = first_songs_found(files); !found) return std::unexpected(std::move(found.error()));
  }
  auto other = lists_another_collection(files);
  if (!other) return std::unexpected(std::move(other.error()));
  if (*other) return velmo::UpdateSummary{};
  auto run = library_.rescan_library(std::move(files), true, std::move(list->durations));
  if (!run) return std::unexpected(library_error(run.error(), library_.config().base().database_path));
  return std::move(*run);
}

// One existing file among the first 20 is enough, and an empty list passes. With 5 paths, 5 are
// tried and the message says 5. A path that cannot be checked counts as not found, as exists()
// with an error code does not throw.
Result<void> MPDLibrary::first_songs_found(const std::vector<std::filesystem::path>& paths) const {
  constexpr std::size_t tried = 20;
  if (paths.empty()) return {};
  for (std::size_t i = 0; i < std::min(tried, paths.size()); ++i) {
    std::error_code ec;
    if (std::filesystem::exists(velmo::without_trailing_separators(paths[i]), ec)) return {};
  }
  return error(fmt::format("none of MPD's first {} songs are under {}: is this MPD's music_directory?",
                           std::min(tried, paths.size()), velmo::path_to_display(library_.config().mpd_base_path)));
}

Result<std::filesystem::path> MPDLibrary::mpd_to_velmo_path(const MpdSong& song) const {
  return mpd_library_path(library_.config().mpd_base_path, song.file);
}

// An error means that the path could not be mapped or the lookup failed; a song the library does
// not hold is an empty optional.
Result<std::optional<velmo::LibrarySong>> MPDLibrary::mpd_to_velmo_song(const MpdSong& song) {
  auto path = mpd_to_velmo_path(song);
  if (!path) return std::unexpected(std::move(path.error()));
  return lift(library_.find_song_from_path(velmo::to_utf8_lossy(path->native())));
}

}  // namespace velmix
