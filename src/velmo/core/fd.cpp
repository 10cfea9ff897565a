/*
 * Closes owned descriptors exactly once and words errno values.
 */
#include "velmo/core/fd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

namespace velmo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  // -1 keeps the destructor from closing it.
  fd_ = -1;
  return fd;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

}  // namespace velmo
