#pragma once
// The velmix binary on a pseudo-terminal, for the tests of what it does to
// and on the terminal: the dialogue, the terminal's mode after each way
// out, and what reaches the screen.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration.h"

namespace integration {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;

inline bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

inline std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The velmix binary on a pseudo-terminal, as a shell runs it: the terminal
// is its controlling terminal and its standard input, output and error.
// The test keeps a descriptor of the terminal's own side as well, so that
// its attributes can be read while the program runs and after it is gone.
// Output is collected with the terminal's "\r" dropped. Any wait that runs
// past the deadline throws, failing the test.
class PtyRun {
 public:
  // `env` goes on top of this process's environment.
  PtyRun(const velmix_test::TempDir& dir, const std::vector<std::string>& args, const velmix_test::Env& env) {
    // Wide, so that a progress bar's message shows whole.
    winsize size{.ws_row = 50, .ws_col = 400, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) fail("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    before_ = attributes();

    std::vector<std::string> argv{VELMIX_BINARY, "-c", (dir / "config.json").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = velmix_test::environment_with(env);
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    for (auto& e : envs) c_env.push_back(e.data());
    c_argv.push_back(nullptr);
    c_env.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Closing the test's side of the terminal is how the input ends; the
      // hang-up that comes with it must not kill the program first.
      ::signal(SIGHUP, SIG_IGN);
      if (::login_tty(slave_) != 0) _exit(126);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
  }

  ~PtyRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  termios attributes() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr");
    return t;
  }
  const termios& before() const { return before_; }
  bool raw() const {
    termios t = attributes();
    return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }

  const std::string& output() const { return output_; }

  // Turn k has begun: k lists of proposals are printed and the terminal is
  // raw (the previous turn restored its mode before this one printed).
  void wait_turn(std::size_t k) {
    until(
        [&] {
          if (count(output_, "\n1: '") >= k && raw()) return true;
          if (exited()) throw std::runtime_error("velmix ended before turn " + std::to_string(k) + ":\n" + output_);
          return false;
        },
        "turn " + std::to_string(k));
  }

  void send(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) fail("write to the terminal");
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Ends the program's input: the terminal hangs up.
  void close_input() {
    drain();
    ::close(master_);
    master_ = -1;
  }

  // The exit status; 128 + signal when killed.
  int wait_exit() {
    until([&] { return exited(); }, "the end of velmix");
    drain();
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  // Reaps the program once it has ended.
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }

  void drain() {
    if (master_ < 0) return;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\r') output_ += chunk[i];
      }
    }
  }

  template <class Done>
  void until(Done done, const std::string& what) {
    auto deadline = Clock::now() + kDeadline;
    for (;;) {
      drain();
      if (done()) return;
      if (Clock::now() > deadline) throw std::runtime_error("gave up waiting for " + what + "; output:\n" + output_);
      if (master_ >= 0) {
        pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
        ::poll(&p, 1, 20);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once reaped
  termios before_{};
  std::string output_;
};

}  // namespace integration
