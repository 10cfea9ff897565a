// JSON lines, extended M3U and atomic file writing for playlists.

#include "velmix/commands/playlist_output.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "velmix/output.h"
#include "velmo/core/replace_file.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

double seconds(velmo::Duration duration) { return std::chrono::duration<double>(duration).count(); }

// Replaces each break by itself, so "\r\n" becomes two spaces. A break left in would split an
// entry, and the rest would be read as a line of its own.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Takes the error code as an argument instead of reading errno, which later calls may have changed
// before the message is built.
std::string system_error(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {}", what, velmo::path_to_quoted(path), std::strerror(code));
}

}  // namespace

std::string json_lines(std::span<const ShapedSong> songs) {
  std::string out;
  for (const ShapedSong& s : songs) {
    out += song_json(s.song, s.file, s.distance).dump();
    out += '\n';
  }
  return out;
}

std::string m3u_text(std::span<const ShapedSong> songs, const std::filesystem::path& music_folder) {
  std::string out = "#EXTM3U\n";
  for (const ShapedSong& s : songs) {
    const velmo::Song& song = s.song.song;
    const double length = seconds(song.duration);
    // Rounds to the nearest second: 215.6 becomes 216, and 0.4 becomes 0. A length of zero or less
    // counts as unknown and gives -1.
    const long long whole = length > 0.0 ? std::llround(length) : -1;
    std::string name;
    // The title decides: a song with an artist but no title still goes by its file name.
    if (song.title) {
      name = song.artist ? *song.artist + " - " + *song.title : *song.title;
    } else {
      name = std::filesystem::path(s.file).filename().string();
    }
    out += fmt::format("#EXTINF:{},{}\n", whole, one_line(velmo::to_utf8_lossy(name)));
    out += one_line(velmo::path_to_display(music_folder / s.file));
    out += '\n';
  }
  return out;
}

std::string path_lines(std::span<const ShapedSong> songs) {
  std::string out;
  for (const ShapedSong& s : songs) {
    // Prints the path held in the song itself, while the JSON and M3U forms work from s.file.
    out += velmo::printable(s.song.song.path.native());
    out += '\n';
  }
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  if (file == "-") return print_all(text);
  // The temporary name starts with a dot and keeps the target's name: "mix.m3u" gives
  // ".mix.m3u.XXXXXX".
  auto replaced = velmo::replace_file(file, text, "." + file.filename().string() + ".XXXXXX");
  if (replaced) return {};
  const velmo::ReplaceFileError& failure = replaced.error();
  // The message names the file the failed step was working on. A failed Create has no temporary
  // file to name, so it names the target; Write names the temporary file; Close and Rename leave
  // the switch and report the target.
  switch (failure.step) {
    case velmo::ReplaceFileError::Step::Create:
      return error(system_error("Could not create a temporary file beside", file, failure.code));
    case velmo::ReplaceFileError::Step::Write:
      return error(system_error("Could not write", failure.temporary, failure.code));
    case velmo::ReplaceFileError::Step::Close:
    case velmo::ReplaceFileError::Step::Rename:
      break;
  }
  return error(system_error("Could not write", file, failure.code));
}

}  // namespace velmix
