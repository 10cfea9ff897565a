// JSON lines, extended M3U and atomic file writing for playlists.

#include "velmix/commands/playlist_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "velmix/output.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

double seconds(velmo::Duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string system_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, velmo::path_to_quoted(path), std::strerror(errno));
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
    const long long whole = length > 0.0 ? std::llround(length) : -1;
    std::string name;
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
    out += velmo::printable(s.song.song.path.native());
    out += '\n';
  }
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  if (file == "-") return print_all(text);
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).native();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return error(system_error("Could not create a temporary file beside", file));
  bool written = true;
  for (std::string_view rest = text; written && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Readable as any file the user writes: mkstemp makes it private.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  written = written && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
  const std::string failure = written ? std::string() : system_error("Could not write", temporary);
  if (::close(fd) != 0 && written) {
    written = false;
  }
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string message = failure.empty() ? system_error("Could not write", file) : failure;
    ::unlink(temporary.c_str());
    return error(message);
  }
  return {};
}

}  // namespace velmix
