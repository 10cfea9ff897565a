// The paths of songs both ways: from MPD's to the library's, and back.

#include "velmix/mpd/mapping.h"

#include <fmt/format.h>

#include <algorithm>

#include "velmix/number.h"
#include "velmo/analysis/batch.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"

namespace velmix {
namespace {

// An MPD path whose last component is a track name, "track" (in any letter
// case) and decimal digits: the track of a sheet, or of an audio file with
// a sheet of its own, that is the rest of the path. A folder named x.cue/
// with its files is no track.
struct TrackName {
  std::string_view head;
  std::string_view digits;
};
std::optional<TrackName> track_name(std::string_view file) {
  constexpr std::string_view prefix = "track";
  auto slash = file.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view last = file.substr(slash + 1);
  if (last.size() <= prefix.size() || !velmo::equals_ignoring_case(last.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  std::string_view digits = last.substr(prefix.size());
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return TrackName{file.substr(0, slash), digits};
}

// The path's components without the empty one that a trailing separator
// leaves at the end ("/music/" has the components "/", "music", "").
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

std::string mpd_scan_path(const std::filesystem::path& base, std::string_view file) {
  auto track = track_name(file);
  if (!track) return (base / std::filesystem::path(file)).native();
  auto head = base / std::filesystem::path(track->head);
  return (velmo::is_cue_path(head) ? head : velmo::own_sheet_request(head)).native();
}

Result<std::filesystem::path> mpd_library_path(const std::filesystem::path& base, std::string_view file) {
  auto track = track_name(file);
  if (!track) return base / std::filesystem::path(file);
  auto number = parse_unsigned<std::size_t>(track->digits);
  if (!number) return std::unexpected(std::move(number.error()));
  return velmo::cue_track_path(base / std::filesystem::path(track->head), *number);
}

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
