#include "velmix/dialogue/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace velmix {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlZ = 0x1a;

// The signals whose default action ends the program (and that a program
// may catch), and the two of job control; their handlers are installed and
// removed together.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
constexpr int kHandledSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGCONT};
constexpr std::size_t kSignalCount = std::size(kHandledSignals);

Error system_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// What the signal handlers read. The main thread writes it only with the
// handled signals blocked, before the handlers are installed and after they
// are gone; `raw_wanted` says whether a RawTerminal lives.
struct HandlerState {
  int input_fd = -1;
  int output_fd = -1;
  termios cooked{};
  termios raw{};
  int wake_write = -1;  // the self-pipe that tells read_key() of a continue
};
HandlerState g_state;
volatile sig_atomic_t g_raw_wanted = 0;

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandledSignals) sigaddset(&set, sig);
  return set;
}

// Raw mode again after a stop, without the keys typed meanwhile (they were
// typed to the shell, or to nobody), and a word to read_key().
void resume_raw_mode() {
  if (!g_raw_wanted) return;
  (void)::tcsetattr(g_state.output_fd, TCSANOW, &g_state.raw);
  (void)::tcflush(g_state.input_fd, TCIFLUSH);
  char byte = 'c';
  (void)!::write(g_state.wake_write, &byte, 1);
}

// Signal handlers: only async-signal-safe calls.
extern "C" void end_on_signal(int sig) {
  if (g_raw_wanted) (void)::tcsetattr(g_state.output_fd, TCSANOW, &g_state.cooked);
  // Then the signal's own action, so that the program ends as it would have
  // without the handler (and its parent sees which signal ended it).
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  (void)::raise(sig);
  (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

extern "C" void stop_on_signal(int) {
  int saved_errno = errno;
  if (g_raw_wanted) (void)::tcsetattr(g_state.output_fd, TCSANOW, &g_state.cooked);
  struct sigaction stop {
  }, ours{};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  (void)::sigaction(SIGTSTP, &stop, &ours);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  (void)::raise(SIGTSTP);
  // The program stops here, until SIGCONT.
  (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
  (void)::sigaction(SIGTSTP, &ours, nullptr);
  // A program whose process group has no parent in the session is not
  // stopped at all; raw mode is set again here whether it was or not.
  resume_raw_mode();
  errno = saved_errno;
}

extern "C" void resume_on_signal(int) {
  int saved_errno = errno;
  resume_raw_mode();
  errno = saved_errno;
}

}  // namespace

namespace detail {
struct SavedMode {
  int input_fd;
  int output_fd;
  termios attributes;
  int wake_read;
  int wake_write;
  struct sigaction previous[kSignalCount];
};

void RestoreMode::operator()(SavedMode* saved) const noexcept {
  sigset_t set = handled_set(), mask;
  (void)::sigprocmask(SIG_BLOCK, &set, &mask);
  g_raw_wanted = 0;
  // TCSANOW keeps keys typed ahead for the next turn. A terminal that has
  // gone away refuses; there is nothing left to restore then.
  (void)::tcsetattr(saved->output_fd, TCSANOW, &saved->attributes);
  for (std::size_t i = 0; i < kSignalCount; ++i) (void)::sigaction(kHandledSignals[i], &saved->previous[i], nullptr);
  g_state = HandlerState{};
  ::close(saved->wake_read);
  ::close(saved->wake_write);
  // A signal that came meanwhile is delivered now, to its previous action.
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  delete saved;
}
}  // namespace detail

bool is_terminal(int input_fd, int output_fd) { return ::isatty(input_fd) == 1 && ::isatty(output_fd) == 1; }

namespace {

// Installs the handlers, keeping the previous actions in `previous`. An
// ending signal that was ignored stays ignored (as under nohup).
void install_handlers(struct sigaction (&previous)[kSignalCount]) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    int sig = kHandledSignals[i];
    (void)::sigaction(sig, nullptr, &previous[i]);
    bool ending = std::find(std::begin(kEndingSignals), std::end(kEndingSignals), sig) != std::end(kEndingSignals);
    if (ending && previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = sig == SIGTSTP ? stop_on_signal : sig == SIGCONT ? resume_on_signal : end_on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for a key is interrupted and looks again.
    action.sa_flags = 0;
    (void)::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

Result<RawTerminal> RawTerminal::enable(int input_fd, int output_fd) {
  if (g_raw_wanted) return error("the terminal is already in raw mode");
  termios previous{};
  if (::tcgetattr(output_fd, &previous) != 0) return std::unexpected(system_error("cannot read the terminal's mode"));
  termios raw = previous;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(system_error("cannot make a pipe"));

  // Owned from here: its destruction restores the attributes, the actions
  // and the mask, and closes the pipe.
  std::unique_ptr<detail::SavedMode, detail::RestoreMode> saved(
      new detail::SavedMode{input_fd, output_fd, previous, wake[0], wake[1], {}});
  sigset_t set = handled_set(), mask;
  (void)::sigprocmask(SIG_BLOCK, &set, &mask);
  g_state = HandlerState{input_fd, output_fd, previous, raw, wake[1]};
  install_handlers(saved->previous);
  g_raw_wanted = 1;
  if (::tcsetattr(output_fd, TCSANOW, &raw) != 0) {
    Error failed = system_error("cannot put the terminal into raw mode");
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
    return std::unexpected(std::move(failed));
  }
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  return RawTerminal(std::move(saved), input_fd, output_fd);
}

RawTerminal::Wait RawTerminal::wait_for_input() {
  for (;;) {
    pollfd p[2] = {{.fd = input_fd_, .events = POLLIN, .revents = 0},
                   {.fd = saved_->wake_read, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Wait::Gone;
    }
    if ((p[1].revents & POLLIN) != 0) {
      char drained[64];
      while (::read(saved_->wake_read, drained, sizeof drained) > 0) {
      }
      return Wait::Resumed;
    }
    // Input, or a hang-up or error, which the read then tells.
    if (p[0].revents != 0) return Wait::Input;
  }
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
  for (;;) {
    Wait wait = wait_for_input();
    if (wait == Wait::Resumed) return {.kind = Key::Kind::Resumed};
    if (wait == Wait::Gone) return {.kind = Key::Kind::End};
    ssize_t n = ::read(input_fd_, &byte, 1);
    if (n == 1) break;
    if (n == 0) return {.kind = Key::Kind::End};
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return {.kind = Key::Kind::End};
  }
  switch (byte) {
    case '\r':
    case '\n':
      return {.kind = Key::Kind::Enter};
    case kCtrlC:
      return {.kind = Key::Kind::Interrupt};
    case kCtrlZ:
      return {.kind = Key::Kind::Suspend};
    case kEscape:
      skip_escape_sequence();
      return {.kind = Key::Kind::Other};
    default:
      return {.kind = Key::Kind::Char, .ch = static_cast<char>(byte)};
  }
}

void RawTerminal::suspend() { (void)::kill(0, SIGTSTP); }

Result<void> RawTerminal::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(output_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error("cannot write to the terminal"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> RawTerminal::clear_screen() { return write_all("\x1b[H\x1b[2J"); }

Result<void> RawTerminal::write_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return write_all(out);
}

}  // namespace velmix
