#pragma once
// Owning a file descriptor, and the operating system's text for an errno
// value as the program shows it.

#include <string>

namespace velmo {

// A file descriptor with one owner; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
};

// "<the system's text> (os error <code>)", e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace velmo
