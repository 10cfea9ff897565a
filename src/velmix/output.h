#pragma once
// Writing what a command prints to standard output, all of it at once.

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

}  // namespace velmix
