#pragma once
// The forms a playlist is written in for scripts and players: JSON lines,
// extended M3U, the plain list of paths; and the writing of an M3U file.
// No form holds a raw control character: JSON escapes them, M3U and the
// paths show them as velmo::printable does.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmix/compose/compose.h"
#include "velmix/error.h"

namespace velmix {

// A song as scripts read it, keys in this order: "file" (the path as MPD
// knows it), "path" (the library path), "title", "artist", "album" (null
// when the tag is absent), "duration" (seconds, a number) and "distance"
// (a number; null when it is not one). Invalid UTF-8 in any text is
// replaced by U+FFFD.
nlohmann::ordered_json song_json(const velmo::LibrarySong& song, std::string_view file, float distance);

// The object as one line of JSON, every control character escaped as
// \uXXXX: C0 and DEL as well as C1 (U+0080 to U+009F), which a terminal
// would act on.
std::string json_line(const nlohmann::ordered_json& object);

// One JSON object per song and line (song_json, json_line).
std::string json_lines(std::span<const ComposedSong> songs);

// Extended M3U: "#EXTM3U", then per song "#EXTINF:SECONDS,ARTIST - TITLE"
// (whole seconds, -1 when unknown; the title alone without an artist, the
// file name without either) and the song's absolute path under the music
// folder; control characters, line breaks among them, are shown as
// velmo::printable shows them.
std::string m3u_text(std::span<const ComposedSong> songs, const std::filesystem::path& music_folder);

// The library paths of the songs, one per line, printable.
std::string path_lines(std::span<const ComposedSong> songs);

// Writes the text to the file the user named. "-" is standard output. A
// regular file is replaced whole or not at all (a temporary beside it,
// synced, renamed over it); a path that does not exist yet becomes such a
// file. A symbolic link is written through, into its target, by the same
// rules. A FIFO or a character device is written straight into. Anything
// else is refused, naming the path.
Result<void> write_m3u(const std::filesystem::path& file, std::string_view text);

}  // namespace velmix
