#pragma once
// The paths of songs both ways: from the path MPD knows a song by to the
// file a scan analyses and the path the library stores it under, and from
// a library song back to MPD's path, used whenever a song is queued.

#include <filesystem>
#include <string>
#include <string_view>

#include "velmix/error.h"
#include "velmix/mpd/client.h"
#include "velmo/library/library.h"

namespace velmix {

// The file a scan analyses for an MPD path, under the base path: a track
// ("x.cue/track0001" or "album.flac/track0001": a last component of "track"
// in any letter case and decimal digits) is the sheet before it, or the
// audio file with a sheet of its own asked for as the folder of its tracks
// ("album.flac/", velmo::own_sheet_request); anything else, a folder named
// x.cue/ included, is the path as MPD gives it. A relative path goes below
// the base, an absolute one replaces it.
std::string mpd_scan_path(const std::filesystem::path& base, std::string_view file);

// The path under which the library stores the song of an MPD path: a track
// as above becomes "<sheet or audio file>/CUE_TRACK001" (its number, which
// is its position in the sheet); anything else is the path itself. Joined
// under the base path as in the scan. A track number too large for the
// machine fails with the number parser's error.
Result<std::filesystem::path> mpd_library_path(const std::filesystem::path& base, std::string_view file);

// The song as an MPD record whose only field is `file`: its path relative to
// the base path (MPD's music directory), as text with invalid UTF-8
// replaced. A CUE track is named as MPD names it, the sheet's path followed
// by "track" and the track's position in the sheet in at least four digits
// (the seventh track of x.cue is "x.cue/track0007"), the number of its
// made-up library path (x.cue/CUE_TRACK007), whatever its TRACK line says;
// a track path without that number is an error naming it. The base path is removed by whole path components (a
// trailing separator on it does not matter, and /music never matches
// /music2/a.flac); a path not strictly under it is an error.
Result<MpdSong> velmo_song_to_mpd(const velmo::LibrarySong& song, const std::filesystem::path& base);

}  // namespace velmix
