#pragma once
// The forms a playlist is written in for scripts and players: JSON lines,
// extended M3U, the plain list of paths; and the writing of such text to
// standard output or, whole or not at all, to a file.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "velmix/error.h"
#include "velmix/mpd/shapes.h"

namespace velmix {

// One JSON object per song and line (song_json).
std::string json_lines(std::span<const ShapedSong> songs);

// Extended M3U: "#EXTM3U", then per song "#EXTINF:SECONDS,ARTIST - TITLE"
// (whole seconds, -1 when unknown; the title alone without an artist, the
// file name without either; line breaks in tags become spaces) and the
// song's absolute path under the music folder.
std::string m3u_text(std::span<const ShapedSong> songs, const std::filesystem::path& music_folder);

// The library paths of the songs, one per line, printable (as the dry runs
// of the plain playlists print them).
std::string path_lines(std::span<const ShapedSong> songs);

// Writes the text to the file so that the file holds either its old
// content or the whole new text: into a temporary file in the same folder,
// synced, then renamed over it. "-" writes to standard output instead.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view text);

}  // namespace velmix
