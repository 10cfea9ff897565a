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
// by "track" and the track number in at least four digits (track 7 of x.cue
// is "x.cue/track0007"); its track number text must be present and an
// unsigned decimal number, else the error names the song's path or is the
// number parser's. The base path is removed by whole path components (a
// trailing separator on it does not matter, and /music never matches
// /music2/a.flac); a path not strictly under it is an error.
Result<MpdSong> velmo_song_to_mpd(const velmo::LibrarySong& song, const std::filesystem::path& base);

}  // namespace velmix
