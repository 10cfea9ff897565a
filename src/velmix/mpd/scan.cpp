// Listing MPD's songs for analysis, and mapping MPD paths to library paths.

#include <fmt/format.h>

#include <algorithm>

#include "velmix/mpd/mpd_library.h"
#include "velmix/number.h"
#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"

namespace velmix {
namespace {

std::string path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace

std::string mpd_scan_path(const std::filesystem::path& base, std::string_view file) {
  std::string_view kept = file;
  if (auto at = velmo::find_ignoring_case(file, ".cue/track"); at != std::string_view::npos) {
    kept = file.substr(0, at + std::string_view(".cue").size());
  }
  return path_text(base / std::filesystem::path(kept));
}

Result<std::filesystem::path> mpd_library_path(const std::filesystem::path& base, std::string_view file) {
  auto cue = velmo::find_ignoring_case(file, ".cue/track");
  auto flac = velmo::find_ignoring_case(file, ".flac/track");
  auto at = std::min(cue, flac);
  if (at == std::string_view::npos) return base / std::filesystem::path(file);

  std::size_t head_length = at + (at == cue ? std::string_view(".cue").size() : std::string_view(".flac").size());
  std::string_view head = file.substr(0, head_length);
  std::string_view rest = file.substr(head_length);
  if (!rest.starts_with("/track")) return error(fmt::format("CUE track {} has an invalid track number", file));
  auto number = parse_unsigned<std::size_t>(rest.substr(std::string_view("/track").size()));
  if (!number) return std::unexpected(std::move(number.error()));
  return velmo::cue_track_path(base / std::filesystem::path(head), *number);
}

Result<std::vector<std::string>> MPDLibrary::get_songs_paths(unsigned window) {
  auto mpd = lock_mpd();
  const auto& base = library_.config().mpd_base_path;
  std::vector<std::string> paths;
  for (unsigned start = 0;; start += window) {
    auto songs = mpd->list_songs(start, start + window);
    if (!songs) return std::unexpected(Error(velmo::VelmoError::provider(songs.error().message)));
    if (songs->empty()) break;
    for (const auto& song : *songs) paths.push_back(mpd_scan_path(base, song.file));
  }
  std::ranges::sort(paths);
  auto repeats = std::ranges::unique(paths);
  paths.erase(repeats.begin(), repeats.end());
  return paths;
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
  auto paths = get_songs_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto may = may_replace_library(*paths);
  if (!may) return std::unexpected(std::move(may.error()));
  if (!*may) return {};
  std::vector<std::filesystem::path> files(paths->begin(), paths->end());
  return lift(library_.update_library(files, true, true));
}

Result<void> MPDLibrary::full_rescan() {
  // The list first: emptying the library before MPD has answered would
  // lose every analysis to a server that is down.
  auto paths = get_songs_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto may = may_replace_library(*paths);
  if (!may) return std::unexpected(std::move(may.error()));
  if (!*may) return {};
  if (auto emptied = lift(library_.delete_all()); !emptied) return emptied;
  std::vector<std::filesystem::path> files(paths->begin(), paths->end());
  return lift(library_.analyze_paths(files, true));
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
