#include "velmix/mpd/mapping.h"

#include <fmt/format.h>

#include "velmo/core/song.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"

namespace velmix {
namespace {

// The path's components without the empty one that a trailing separator
// leaves at the end ("/music/" has the components "/", "music", "").
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

Result<MpdSong> velmo_song_to_mpd(const velmo::LibrarySong& library_song, const std::filesystem::path& base) {
  const velmo::Song& song = library_song.song;
  std::filesystem::path path = song.path;
  if (song.cue_info) {
    // The position in the sheet, which the made-up path carries; the TRACK
    // text may start at 05, repeat or be no number at all.
    auto track = velmo::cue_track_number(song.path);
    if (!track) {
      return error(fmt::format("CUE track {} has an invalid track number", velmo::path_to_display(song.path)));
    }
    path = song.cue_info->cue_path / fmt::format("track{:04}", *track);
  }

  auto base_parts = components(base);
  auto path_parts = components(path);
  bool under =
      path_parts.size() > base_parts.size() && std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
  if (!under) {
    return error(fmt::format("{} is not under the MPD base path {}", velmo::path_to_display(path),
                             velmo::path_to_display(base)));
  }
  std::filesystem::path relative;
  for (auto it = path_parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()); it != path_parts.end(); ++it) {
    relative /= *it;
  }
  MpdSong mpd_song;
  mpd_song.file = velmo::path_to_display(relative);
  return mpd_song;
}

}  // namespace velmix
