#pragma once
// Writing what a command prints to standard output, all of it at once.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "velmix/error.h"

namespace velmix {

// Writes all of the text to standard output and flushes it; on failure the
// error "failed printing to stdout: <the system's text>".
inline Result<void> print_all(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return error(std::string("failed printing to stdout: ") + std::strerror(errno));
  }
  return {};
}

// Whether standard output can be written to, checked before anything is
// changed that the output would report: open, and not read-only; else
// print_all's error.
inline Result<void> check_stdout_writable() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags == -1) return error(std::string("failed printing to stdout: ") + std::strerror(errno));
  if ((flags & O_ACCMODE) == O_RDONLY) return error(std::string("failed printing to stdout: ") + std::strerror(EBADF));
  return {};
}

// Whether confirmations are silenced (-q, --quiet); set once, by the
// command line, before any command runs.
inline bool& quiet() {
  static bool silenced = false;
  return silenced;
}

// A confirmation of what a command did, as a plain line on standard error
// (not a log record); nothing when quiet().
inline void confirm(std::string_view line) {
  if (quiet()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace velmix
