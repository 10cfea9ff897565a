// Listing MPD's songs for analysis.

#include <fmt/format.h>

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
  std::vector<std::string>().swap(list.paths);
  return files;
}

}  // namespace

Result<ScanList> MPDLibrary::get_songs_to_scan(unsigned window) {
  auto mpd = lock_mpd();
  const auto& base = library_.config().mpd_base_path;
  // Ordered as std::ranges::sort orders the texts: byte-wise.
  std::map<std::string, std::optional<double>> lengths;
  for (unsigned start = 0;; start += window) {
    auto songs = mpd->list_songs(start, start + window);
    if (!songs) return provider_failure(songs.error().message);
    if (songs->empty()) break;
    for (const auto& song : *songs) {
      auto [at, first] = lengths.try_emplace(mpd_scan_path(base, song.file), song.duration);
      if (first) continue;
      // Another track of the same file: the file lasts as long as its
      // tracks together, unknown when one of them is.
      auto& total = at->second;
      total = total && song.duration ? std::optional(*total + *song.duration) : std::nullopt;
    }
  }
  ScanList list;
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

Result<bool> MPDLibrary::may_replace_library(const std::vector<std::string>& paths) {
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
  if (analyzed->empty()) return true;
  log.warn(
      "MPD lists no songs; nothing was deleted. Check that MPD_HOST and MPD_PORT name the MPD of this library and "
      "that its database is up to date (`mpc update`).");
  return false;
}

Result<void> MPDLibrary::update() {
  auto list = get_songs_to_scan();
  if (!list) return std::unexpected(std::move(list.error()));
  auto may = may_replace_library(list->paths);
  if (!may) return std::unexpected(std::move(may.error()));
  if (!*may) return {};
  auto run = lift(library_.update_library(take_paths(*list), true, true, std::move(list->durations)));
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

Result<void> MPDLibrary::full_rescan() {
  // The list first: emptying the library before MPD has answered would
  // lose every analysis to a server that is down.
  auto list = get_songs_to_scan();
  if (!list) return std::unexpected(std::move(list.error()));
  auto may = may_replace_library(list->paths);
  if (!may) return std::unexpected(std::move(may.error()));
  if (!*may) return {};
  if (auto emptied = lift(library_.delete_all()); !emptied) return emptied;
  auto run = lift(library_.analyze_paths(take_paths(*list), true, std::move(list->durations)));
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

Result<std::filesystem::path> MPDLibrary::mpd_to_velmo_path(const MpdSong& song) const {
  return mpd_library_path(library_.config().mpd_base_path, song.file);
}

Result<std::optional<velmo::LibrarySong>> MPDLibrary::mpd_to_velmo_song(const MpdSong& song) {
  auto path = mpd_to_velmo_path(song);
  if (!path) return std::unexpected(std::move(path.error()));
  return lift(library_.find_song_from_path(velmo::to_utf8_lossy(path->native())));
}

}  // namespace velmix
