#pragma once
// The velmix binary on a pseudo-terminal, for the tests of what it does to
// and on the terminal: the dialogue, the terminal's mode after each way
// out, and what reaches the screen.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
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
//
// With job control, the program runs as a shell runs a job: a process of
// the test's own leads the terminal's session, as a shell does, and runs
// the program in a process group of its own in the foreground, so that the
// program can be stopped (the group of a session leader has no parent in
// the session, and the system does not stop such groups on SIGTSTP). That
// process ends with the program's status; signals go to the program itself.
class PtyRun {
 public:
  // `env` goes on top of this process's environment.
  PtyRun(const velmix_test::TempDir& dir, const std::vector<std::string>& args, const velmix_test::Env& env,
         bool job_control = false) {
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

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Closing the test's side of the terminal is how the input ends; the
      // hang-up that comes with it must not kill the program first.
      ::signal(SIGHUP, SIG_IGN);
      if (::login_tty(slave_) != 0) _exit(126);
      if (job_control) run_as_job(c_argv, c_env, report[1]);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
    ::close(report[1]);
    program_ = pid_;
    if (job_control) {
      pid_t job = -1;
      if (::read(report[0], &job, sizeof job) != sizeof job) fail("read the job's process id");
      program_ = job;
    }
    ::close(report[0]);
  }

  ~PtyRun() {
    if (pid_ > 0 && !status_) {
      if (program_ != pid_) ::kill(program_, SIGKILL);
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

  // Sends the signal to the program.
  void signal(int sig) const { ::kill(program_, sig); }
  // Waits until the program is stopped, and until it runs again.
  void wait_stopped() {
    until([&] { return state() == 'T'; }, "velmix to stop");
  }
  void wait_running() {
    until([&] { return state() != 'T'; }, "velmix to run again");
  }
  // Waits until the output holds `text` `n` times and the terminal is raw.
  void wait_output(std::string_view text, std::size_t n) {
    until(
        [&] {
          if (count(output_, text) >= n && raw()) return true;
          if (exited()) throw std::runtime_error("velmix ended early:\n" + output_);
          return false;
        },
        std::string(text) + " " + std::to_string(n) + " times");
  }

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

  // In the session leader: starts the program in a foreground process group
  // of its own, reports its id and ends with its status.
  [[noreturn]] static void run_as_job(std::vector<char*>& argv, std::vector<char*>& env, int report) {
    pid_t job = ::fork();
    if (job < 0) _exit(125);
    if (job == 0) {
      // Into the foreground before the program starts, as a shell's job
      // does; no core file from SIGQUIT.
      ::signal(SIGTTOU, SIG_IGN);
      ::setpgid(0, 0);
      ::tcsetpgrp(STDIN_FILENO, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execve(argv[0], argv.data(), env.data());
      _exit(127);
    }
    ::setpgid(job, job);
    (void)!::write(report, &job, sizeof job);
    int status = 0;
    while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  // The program's state letter from /proc ('T' when stopped), or 0.
  char state() const {
    std::string stat = velmix_test::read_file("/proc/" + std::to_string(program_) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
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
  pid_t program_ = -1;         // pid_, or the job that pid_ runs
  std::optional<int> status_;  // the wait status once reaped
  termios before_{};
  std::string output_;
};

}  // namespace integration
