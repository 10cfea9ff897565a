// JSON lines, extended M3U and the writing of M3U files.

#include "velmix/compose/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "velmix/output.h"
#include "velmo/core/replace_file.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// Renders composed songs as JSON lines, extended M3U or plain paths, and writes M3U text to where
// the user pointed. The renderers build a whole string in memory and touch no file. write_m3u then
// picks the way to write by what the path leads to: standard output, replacement through a
// temporary file, or a direct write into a FIFO or character device. Symbolic links are resolved
// before that choice, since a rename onto a link would replace the link and not its target.
double seconds(velmo::Duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string system_error(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {}", what, velmo::path_to_quoted(path), std::strerror(code));
}

// Line breaks become spaces, so that one M3U entry stays on its lines;
// other control characters are shown as escapes.
std::string m3u_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return velmo::printable(text);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // An absent tag becomes JSON null, which keeps it distinct from a tag that is present but empty.
  if (!text) return nullptr;
  return velmo::to_utf8_lossy(*text);
}

// The path a chain of symbolic links ends at (the path itself when it is
// none), the target of a dangling one included; none after too many links.
std::optional<std::filesystem::path> link_target(std::filesystem::path path) {
  // The bound ends a loop of links, such as a to b to a, which would otherwise be followed
  // forever.
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    // A path that lstat cannot examine is returned too: a missing target is thereby handed to
    // write_m3u as the place for the new file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return std::nullopt;
    // A relative target counts from the link's own folder, not the working directory: /a/x.m3u
    // pointing to ../b/y.m3u gives /a/../b/y.m3u.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::nullopt;
}

Result<void> replace_regular_file(const std::filesystem::path& file, std::string_view text) {
  // The X's are the template for a unique name. For evening.m3u it is ".evening.m3u.XXXXXX",
  // hidden by its leading dot.
  auto replaced = velmo::replace_file(file, text, "." + file.filename().string() + ".XXXXXX");
  if (replaced) return {};
  const velmo::ReplaceFileError& failure = replaced.error();
  switch (failure.step) {
    case velmo::ReplaceFileError::Step::Create:
      return error(system_error("Could not create a temporary file beside", file, failure.code));
    // Names the temporary file, the one being written when this step failed; the other cases name
    // the file the user asked for.
    case velmo::ReplaceFileError::Step::Write:
      return error(system_error("Could not write", failure.temporary, failure.code));
    case velmo::ReplaceFileError::Step::Close:
    case velmo::ReplaceFileError::Step::Rename:
      break;
  }
  return error(system_error("Could not write", file, failure.code));
}

// Writes straight into a FIFO or a device, which a rename would replace.
Result<void> write_into(const std::filesystem::path& file, std::string_view text) {
  // No O_CREAT: the target was found to exist already. O_NOCTTY keeps a terminal device from
  // becoming the process's controlling terminal. Opening a FIFO this way waits until a reader
  // opens it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return error(system_error("Could not open", file, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that arrived before anything was written: the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return error(system_error("Could not write", file, code));
    }
    // write may take less than it was given, as a pipe can, so the loop goes on from the first
    // byte not yet taken.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return error(system_error("Could not write", file, errno));
  return {};
}

}  // namespace

nlohmann::ordered_json song_json(const velmo::LibrarySong& song, std::string_view file, float distance) {
  nlohmann::ordered_json out;
  out["file"] = velmo::to_utf8_lossy(file);
  out["path"] = velmo::path_to_display(song.song.path);
  out["title"] = optional_text(song.song.title);
  out["artist"] = optional_text(song.song.artist);
  out["album"] = optional_text(song.song.album);
  out["duration"] = std::chrono::duration<double>(song.song.duration).count();
  // JSON has no infinity or NaN, so such a distance is written as null.
  out["distance"] = std::isfinite(distance) ? nlohmann::ordered_json(distance) : nlohmann::ordered_json();
  return out;
}

std::string json_line(const nlohmann::ordered_json& object) {
  // The dump escapes C0 itself; DEL and C1 (UTF-8 C2 80 to C2 9F) only
  // occur inside strings, where an escape means the same character.
  const std::string dumped = object.dump();
  std::string out;
  out.reserve(dumped.size() + 1);
  for (std::size_t k = 0; k < dumped.size(); ++k) {
    const auto c = static_cast<unsigned char>(dumped[k]);
    // Zero after the last byte lies outside the range tested below, so a closing 0xc2 would be
    // copied as it is.
    const auto next = k + 1 < dumped.size() ? static_cast<unsigned char>(dumped[k + 1]) : 0u;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\n';
  return out;
}

std::string json_lines(std::span<const ComposedSong> songs) {
  std::string out;
  for (const ComposedSong& s : songs) out += json_line(song_json(s.song, s.file, s.distance));
  return out;
}

std::string m3u_text(std::span<const ComposedSong> songs, const std::filesystem::path& music_folder) {
  std::string out = "#EXTM3U\n";
  for (const ComposedSong& s : songs) {
    const velmo::Song& song = s.song.song;
    const double length = seconds(song.duration);
    // A zero length counts as unknown and gives -1, while 215.6 seconds gives 216.
    const long long whole = length > 0.0 ? std::llround(length) : -1;
    std::string name;
    if (song.title) {
      name = song.artist ? *song.artist + " - " + *song.title : *song.title;
    } else {
      // An artist without a title is not used: the entry then shows the file name alone.
      name = std::filesystem::path(s.file).filename().string();
    }
    out += fmt::format("#EXTINF:{},{}\n", whole, m3u_line(name));
    // The path passes through m3u_line as well, so a line break in a file name cannot start a new
    // entry.
    out += m3u_line((music_folder / s.file).native());
    out += '\n';
  }
  return out;
}

std::string path_lines(std::span<const ComposedSong> songs) {
  std::string out;
  for (const ComposedSong& s : songs) {
    out += velmo::printable(s.song.song.path.native());
    out += '\n';
  }
  return out;
}

// Checks for "-" before anything touches the file system, so a file of that name has to be given
// as ./-.
Result<void> write_m3u(const std::filesystem::path& file, std::string_view text) {
  if (file == "-") return print_all(text);
  auto target = link_target(file);
  if (!target) return error(system_error("Could not follow the symbolic link", file, ELOOP));
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    // Nothing there yet, whether the path was new or a link dangled: the replacement creates the
    // file at the resolved target.
    if (errno == ENOENT) return replace_regular_file(*target, text);
    return error(system_error("Could not write", file, errno));
  }
  if (S_ISREG(st.st_mode)) return replace_regular_file(*target, text);
  // Directories, sockets and block devices match neither test and reach the refusal below.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return write_into(*target, text);
  return error(fmt::format("Could not write {}: it is not a regular file, a FIFO or a character device.",
                           velmo::path_to_quoted(file)));
}

}  // namespace velmix
