/*
 * Writes the text to a temporary file and renames it over the target as the last step, so a
 * failure before that leaves the target untouched.
 */
#include "velmo/core/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace velmo {

std::expected<void, ReplaceFileError> replace_file(const std::filesystem::path& file, std::string_view text,
                                                   std::string_view temporary_name) {
  // The same folder means the same filesystem in the ordinary case, which rename needs; a bare
  // file name uses ".".
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / temporary_name).native();
  // Replaces the trailing X characters in place, so temporary then holds the real name.
  const int fd = ::mkstemp(temporary.data());
  auto failed = [&](ReplaceFileError::Step step) {
    // Saved first, since unlink may overwrite errno.
    const int code = errno;
    if (fd >= 0) ::unlink(temporary.c_str());
    return std::unexpected(ReplaceFileError{step, code, temporary});
  };
  if (fd < 0) return failed(ReplaceFileError::Step::Create);

  bool written = true;
  for (std::string_view rest = text; written && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkstemp makes the file private.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  written = written && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
  if (!written) {
    // Built before close, which could change errno too.
    auto error = failed(ReplaceFileError::Step::Write);
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return failed(ReplaceFileError::Step::Close);
  if (std::rename(temporary.c_str(), file.c_str()) != 0) return failed(ReplaceFileError::Step::Rename);
  return {};
}

}  // namespace velmo
