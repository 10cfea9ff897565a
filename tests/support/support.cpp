/*
 * Common ground for the tests: temporary folders, free ports, running programs, making audio files
 * and comparing samples. Programs go through spawn(), which hands back the reading ends of two
 * pipes. run() reads these itself until they close or time runs out, while Child leaves that to a
 * thread, so a test can watch and signal the program as it runs. Each child is made leader of its
 * own process group, which lets a timeout kill whatever it started as well. The output strings of
 * a Child are shared with its thread, under a lock until that thread is joined.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

// The ThreadSanitizer suppressions of FFmpeg's own threads, once for every
// test program (each links this file).
#include "velmo/decode/tsan_ffmpeg.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmix_test {
namespace fs = std::filesystem;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then tells which port it was. The socket is
  // closed before returning, so the port is free but not reserved, and a caller must cope with
  // losing it.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved because close() may change errno before the message is built.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("no free loopback port: " + std::string(std::strerror(error)));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir() {
  // mkdtemp() replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "velmix-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go into ec rather than being thrown, since this runs in a destructor.
  std::error_code ec;
  // Restore permissions that a test may have removed, then delete.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The rights come back before the iterator advances, so that it can enter a folder the test
    // had locked.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The first "=" is the separator, so a value may contain more of them: A=b=c gives the key A
    // and the value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

namespace {

// Forks and executes argv in a process group of its own, with the options'
// environment, folder and standard input; its standard output and error go
// to pipes whose reading ends are returned. The input is written (and its
// pipe closed) before returning.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int& out_fd, int& err_fd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the new program. The copies that dup2()
  // makes on 0, 1 and 2 do not have the flag and stay open.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // The strings and pointer arrays are made before the fork because the test program may have
  // other threads: one of them could hold the allocator's lock at that moment, and in the child
  // nobody would release it.
  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.input) {
      dup2(in_pipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
    // The group's id equals the child's process id, which is why callers signal -pid to reach its
    // own children too.
    setpgid(0, 0);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with a writing end still open here,
  // reading would never come to an end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.input) {
    const std::string& data = *options.input;
    std::size_t off = 0;
    // Without this, a child that exits before reading all its input would end the test program.
    // The setting holds for the whole process from here on; write() then returns an error and the
    // loop stops.
    signal(SIGPIPE, SIG_IGN);
    while (off < data.size()) {
      ssize_t n = write(in_pipe[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  // Closing is what gives the child its end of input.
  close(in_pipe[1]);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  return pid;
}

// Reads both pipes until both are closed or the deadline (if any) has
// passed; closes them. False when the deadline ended it. Each piece read
// is appended under `guard` when one is given.
bool read_output(int out_fd, int err_fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::string& out, std::string& err, std::mutex* guard = nullptr) {
  // A pipe that has closed gets descriptor -1, which poll() skips, so the other one can go on
  // being read alone.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  bool in_time = true;
  while (open_fds > 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so less than one counts as over. A poll() that
      // times out reports nothing and leads back here.
      if (left.count() <= 0) {
        in_time = false;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = poll(fds, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        // Without a guard the lock is empty and holds nothing, so run() appends with no locking.
        std::unique_lock lock = guard ? std::unique_lock(*guard) : std::unique_lock<std::mutex>();
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  return in_time;
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a program ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_fd = -1, err_fd = -1;
  pid_t pid = spawn(argv, options, out_fd, err_fd);
  RunResult result;
  bool killed =
      !read_output(out_fd, err_fd, std::chrono::steady_clock::now() + options.timeout, result.out, result.err);
  if (killed) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = exit_status(status);
  // Reported only after the process is reaped. ADD_FAILURE() does not leave the function, so the
  // caller still gets the output read so far.
  if (killed) ADD_FAILURE() << "timed out: " << argv[0];
  return result;
}

// Filled by the reading thread under the lock; read by err_so_far() under
// it, and by wait() after joining the thread.
struct Child::Output {
  std::mutex lock;
  std::string out, err;
  std::thread reader;
};

Child::Child(const std::vector<std::string>& argv, const RunOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.timeout), output_(std::make_unique<Output>()) {
  int out_fd = -1, err_fd = -1;
  pid_ = spawn(argv, options, out_fd, err_fd);
  // The thread uses the Output through a plain pointer, so it has to be joined before output_ is
  // destroyed; wait() and the destructor both do so. It has no deadline and ends when both pipes
  // are closed.
  output_->reader = std::thread([out_fd, err_fd, output = output_.get()] {
    read_output(out_fd, err_fd, std::nullopt, output->out, output->err, &output->lock);
  });
}

std::string Child::err_so_far() const {
  std::lock_guard lock(output_->lock);
  return output_->err;
}

bool Child::says(const std::string& text, std::size_t times, std::chrono::milliseconds timeout) const {
  auto said = [&] {
    const std::string err = err_so_far();
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches as well: "aa" is found twice in "aaa".
    for (std::size_t at = err.find(text); at != std::string::npos && n < times; at = err.find(text, at + 1)) ++n;
    return n >= times;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (said()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline catches text that arrived during the last sleep.
  return said();
}

Child::~Child() {
  // running() also reaps a program that has already ended, so the signal goes only to a group
  // whose leader has not been waited for.
  if (running()) kill(-pid_, SIGKILL);
  if (!status_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
  }
  if (output_->reader.joinable()) output_->reader.join();
}

void Child::signal(int sig) const {
  // A stored status means the process was reaped and its id may belong to another. Unlike the
  // kills on timeout, this reaches the program alone, not its group.
  if (!status_) kill(pid_, sig);
}

bool Child::running() {
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // waitpid() delivers a status only once per process, so it is kept here for wait() and the
    // destructor.
    status_ = status;
    return false;
  }
  return true;
}

RunResult Child::wait() {
  bool killed = false;
  // The deadline was set at construction, so time the test spent before calling wait() counts too.
  // A second call finds the stored status and returns the same result.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      kill(-pid_, SIGKILL);
      killed = true;
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close with the program (nothing else holds their writing ends).
  if (output_->reader.joinable()) output_->reader.join();
  if (killed) ADD_FAILURE() << "timed out: " << pid_;
  return RunResult{exit_status(*status_), output_->out, output_->err};
}

std::unique_ptr<Child> start_velmix(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{VELMIX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, options);
}

RunResult run_velmix(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{VELMIX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  // ASSERT_EQ leaves only this function; the calling test goes on with its failure recorded.
  ASSERT_EQ(r.status, 0) << "ffmpeg failed: " << r.err;
}

void make_tone(const fs::path& file, double seconds, double frequency, const std::vector<std::string>& extra) {
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + std::to_string(seconds)};
  // ffmpeg applies options to the file named after them, so the extra ones, placed behind the
  // input, shape the output.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(file.string());
  ffmpeg(args);
}

void add_flac_cue_sheet_block(const fs::path& file, const std::vector<uint64_t>& starts, uint64_t total_samples) {
  const std::string bytes = read_file(file);
  ASSERT_EQ(bytes.substr(0, 4), "fLaC") << file;
  auto be = [](uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  // Track: offset (8 bytes), number, ISRC (12), type and pre-emphasis bits
  // with 13 reserved bytes, index count, then each index: offset (8),
  // number, 3 reserved bytes.
  auto track = [&](uint64_t offset, int number, bool with_index) {
    // These fields take 36 bytes, and an index adds 12. With two starts the body is 396 + 2 * 48 +
    // 36 = 528 bytes.
    std::string out = be(offset, 8) + static_cast<char>(number) + std::string(12, '\0') + std::string(14, '\0');
    out += static_cast<char>(with_index ? 1 : 0);
    if (with_index) out += be(0, 8) + '\x01' + std::string(3, '\0');
    return out;
  };
  // Media catalog number (128), lead-in samples (8), the CD flag with 258
  // reserved bytes, the track count; the lead-out is number 255 off a CD.
  std::string body = std::string(128, '\0') + be(0, 8) + std::string(259, '\0');
  // The lead-out counts as a track, hence the one added. The count has a single byte, which limits
  // starts to 254.
  body += static_cast<char>(starts.size() + 1);
  for (std::size_t i = 0; i < starts.size(); ++i) body += track(starts[i], static_cast<int>(i + 1), true);
  body += track(total_samples, 255, false);

  // STREAMINFO stays first; the new block follows it, never the last one.
  ASSERT_GT(bytes.size(), 8u) << file;
  // The block's length is three bytes, high byte first: 00 00 22 in hexadecimal means 34, so
  // whatever follows STREAMINFO begins at byte 8 + 34 = 42.
  const std::size_t streaminfo_length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[5])) << 16) |
                                        (static_cast<std::size_t>(static_cast<unsigned char>(bytes[6])) << 8) |
                                        static_cast<unsigned char>(bytes[7]);
  ASSERT_EQ(static_cast<unsigned char>(bytes[4]) & 0x7f, 0) << "no STREAMINFO first in " << file;
  const bool streaminfo_last = (static_cast<unsigned char>(bytes[4]) & 0x80) != 0;
  std::string out = bytes.substr(0, 4);
  out += static_cast<char>(0x00);  // STREAMINFO, no longer the last block
  out += bytes.substr(5, 3 + streaminfo_length);
  // Type 5 is the cue sheet. If STREAMINFO was the last metadata block, the new one takes over its
  // flag and the byte becomes 0x85.
  out += static_cast<char>(5 | (streaminfo_last ? 0x80 : 0));
  out += be(body.size(), 3) + body;
  out += bytes.substr(8 + streaminfo_length);
  write_file(file, out);
}

std::string read_file(const fs::path& file) {
  // A file that cannot be opened reads as an empty string; no error is raised.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

uint64_t sample_hash(std::span<const float> samples) {
  uint64_t h = 1469598103934665603ull;
  for (float x : samples) {
    uint32_t b = 0;
    // The hash takes the bits of each sample, not its value, so 0.0 and -0.0 differ, and so does
    // the same sound in another order.
    std::memcpy(&b, &x, 4);
    h = (h ^ b) * 1099511628211ull;
  }
  return h;
}

}  // namespace velmix_test
