#pragma once
// From a library song back to the path MPD knows it by: the reverse of
// MPDLibrary::mpd_to_velmo_path, used whenever a song is queued.

#include <filesystem>

#include "velmix/error.h"
#include "velmix/mpd/client.h"
#include "velmo/library/library.h"

namespace velmix {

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
