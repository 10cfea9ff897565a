#include "velmix/dialogue/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace velmix {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kCtrlC = 0x03;

Error system_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

namespace detail {
struct SavedMode {
  int fd;
  termios attributes;
};

void RestoreMode::operator()(SavedMode* saved) const noexcept {
  // TCSANOW keeps keys typed ahead for the next turn. A terminal that has
  // gone away refuses; there is nothing left to restore then.
  (void)::tcsetattr(saved->fd, TCSANOW, &saved->attributes);
  delete saved;
}
}  // namespace detail

bool is_terminal(int input_fd, int output_fd) { return ::isatty(input_fd) == 1 && ::isatty(output_fd) == 1; }

Result<RawTerminal> RawTerminal::enable(int input_fd, int output_fd) {
  termios previous{};
  if (::tcgetattr(output_fd, &previous) != 0) return std::unexpected(system_error("cannot read the terminal's mode"));
  termios raw = previous;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(output_fd, TCSANOW, &raw) != 0) {
    return std::unexpected(system_error("cannot put the terminal into raw mode"));
  }
  // Owned from here: the raw mode is on.
  std::unique_ptr<detail::SavedMode, detail::RestoreMode> saved(new detail::SavedMode{output_fd, previous});
  return RawTerminal(std::move(saved), input_fd, output_fd);
}

bool RawTerminal::read_byte(unsigned char& byte) {
  for (;;) {
    ssize_t n = ::read(input_fd_, &byte, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{.fd = input_fd_, .events = POLLIN, .revents = 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
}

bool RawTerminal::byte_ready() const {
  pollfd p{.fd = input_fd_, .events = POLLIN, .revents = 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN) != 0;
}

void RawTerminal::skip_escape_sequence() {
  unsigned char byte = 0;
  if (!byte_ready() || !read_byte(byte)) return;  // a lone Esc
  if (byte == '[') {
    // CSI: parameter and intermediate bytes (0x20 to 0x3F), then one final
    // byte (0x40 to 0x7E). "ESC [ 2 ~" is a key, not a "2".
    while (byte_ready() && read_byte(byte)) {
      if (byte >= 0x40 && byte <= 0x7e) return;
      if (byte < 0x20 || byte > 0x3f) return;
    }
  } else if (byte == 'O') {
    // SS3: one more byte (F1 to F4, keypad keys).
    if (byte_ready()) (void)read_byte(byte);
  }
  // Anything else after ESC is an Alt chord, consumed with it.
}

Key RawTerminal::read_key() {
  unsigned char byte = 0;
  if (!read_byte(byte)) return {.kind = Key::Kind::End};
  switch (byte) {
    case '\r':
    case '\n':
      return {.kind = Key::Kind::Enter};
    case kCtrlC:
      return {.kind = Key::Kind::Interrupt};
    case kEscape:
      skip_escape_sequence();
      return {.kind = Key::Kind::Other};
    default:
      return {.kind = Key::Kind::Char, .ch = static_cast<char>(byte)};
  }
}

Result<void> RawTerminal::clear_screen() {
  std::string_view sequence = "\x1b[2J";
  while (!sequence.empty()) {
    ssize_t n = ::write(output_fd_, sequence.data(), sequence.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error("cannot clear the terminal"));
    sequence.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmix
