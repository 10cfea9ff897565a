/*
 * Runs a real mpd process for one test and talks to it in its own text protocol. Construction
 * makes the folders, then start() picks a port, writes the configuration and forks the program,
 * which counts as up once a Session gets through greeting and login. Most helpers send their line
 * through command(), which opens a fresh Session per call; update() keeps one open while it polls.
 * The process id is the state that start(), stop() and kill() share: positive while a process is
 * held, -1 again once it has been reaped.
 */
#include "mpd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace velmix_test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartDeadline = 30s;
constexpr auto kReplyTimeout = 30s;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("mpd test server: " + what); }

// Abstract socket names are shared by test programs running side by side. The process id and the
// counter keep servers apart, and the random part covers a process id used again. The first name
// in process 4242 could be velmix-test-4242-0-918273.
std::string unique_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return "velmix-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() % 1000000);
}

// One protocol session over the server's Unix socket.
class Session {
 public:
  Session(const fs::path& socket, const std::optional<std::string>& password) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket: " + std::string(std::strerror(errno)));
    // With this timeout, recv() on a silent server, such as a paused one, fails after 30 s and
    // read_line() throws instead of hanging the test.
    timeval tv{static_cast<time_t>(kReplyTimeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = socket.string();
    // The address is zeroed and the path must be shorter than its field, so a terminating zero is
    // left behind the copied bytes.
    if (path.size() >= sizeof a.sun_path) fail("socket path too long: " + path);
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      // A failed connection is thrown as std::system_error, unlike the errors from fail():
      // try_start() catches that type alone to try again.
      throw std::system_error(e, std::generic_category(), "connect " + path);
    }
    std::string greeting = read_line();
    if (!greeting.starts_with("OK MPD ")) fail("unexpected greeting: " + greeting);
    if (password) run("password " + MpdServer::quote(*password));
  }
  ~Session() {
    if (fd_ >= 0) ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::vector<std::string> run(const std::string& line) {
    std::string out = line + "\n";
    for (std::size_t off = 0; off < out.size();) {
      // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error here instead of a SIGPIPE that would end the test
      // program.
      ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) fail("send failed: " + std::string(std::strerror(errno)));
      off += static_cast<std::size_t>(n);
    }
    std::vector<std::string> reply;
    for (;;) {
      std::string l = read_line();
      if (l == "OK") return reply;
      if (l.starts_with("ACK ")) fail("command '" + line + "' failed: " + l);
      reply.push_back(std::move(l));
    }
  }

 private:
  // One recv() can bring several lines or half of one. What follows the first newline stays in
  // buffer_ for the next call: if "volume: 50\nOK\n" arrives at once, this call returns "volume:
  // 50" and the next one returns "OK" without touching the socket.
  std::string read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) fail("the server closed the connection");
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("no reply: " + std::string(std::strerror(errno)));
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

// The value of "key: value" lines with that key.
std::vector<std::string> values(const std::vector<std::string>& lines, std::string_view key) {
  std::vector<std::string> out;
  // The colon and space belong to the match, so a longer key that merely begins with the same
  // letters is not taken.
  std::string prefix = std::string(key) + ": ";
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

}  // namespace

void write_cue_sheet(const fs::path& sheet, const std::string& audio_file, const std::vector<int>& track_starts,
                     const std::string& album) {
  // Both names go in as given, so neither may contain a double quote.
  std::string text = "TITLE \"" + album + "\"\nPERFORMER \"Sheet Artist\"\nFILE \"" + audio_file + "\" WAVE\n";
  char line[64];
  for (std::size_t i = 0; i < track_starts.size(); ++i) {
    int start = track_starts[i];
    std::snprintf(line, sizeof line, "  TRACK %02zu AUDIO\n", i + 1);
    text += line;
    text += "    TITLE \"Track " + std::to_string(i + 1) + "\"\n";
    // Minutes are not carried into hours: a start of 75 s gives 01:15:00 and one of 3725 s gives
    // 62:05:00. The last field counts frames, zero for whole seconds.
    std::snprintf(line, sizeof line, "    INDEX 01 %02d:%02d:00\n", start / 60, start % 60);
    text += line;
  }
  write_file(sheet, text);
}

MpdServer::MpdServer(MpdServerOptions options) : options_(std::move(options)), abstract_name_(unique_name()) {
  // The folders must exist before start(), because the configuration it writes points mpd at them.
  fs::create_directories(music_dir());
  fs::create_directories(dir_.path() / "playlists");
  start();
}

MpdServer::~MpdServer() {
  // This body runs before dir_ is destroyed, so the server has ended by the time its folder is
  // deleted.
  try {
    stop();
  } catch (...) {
    // Destructors do not throw; the process is gone or beyond reach.
  }
}

void MpdServer::write_config() const {
  const fs::path& r = dir_.path();
  std::string conf;
  conf += "music_directory " + quote(music_dir().string()) + "\n";
  if (options_.stored_playlists) conf += "playlist_directory " + quote((r / "playlists").string()) + "\n";
  conf += "db_file " + quote((r / "database").string()) + "\n";
  conf += "state_file " + quote((r / "state").string()) + "\n";
  conf += "bind_to_address " + quote(socket_path().string()) + "\n";
  conf += "bind_to_address \"127.0.0.1\"\n";
  // The leading "@" asks for an abstract socket; abstract_name_ itself is kept without it.
  conf += "bind_to_address " + quote("@" + abstract_name_) + "\n";
  conf += "port \"" + std::to_string(port_) + "\"\n";
  conf += "auto_update \"no\"\n";
  conf += "zeroconf_enabled \"no\"\n";
  if (options_.password) conf += "password " + quote(*options_.password + "@read,add,control,admin") + "\n";
  if (options_.log_commands) conf += "log_level \"verbose\"\n";
  if (options_.max_playlist_length) {
    conf += "max_playlist_length \"" + std::to_string(*options_.max_playlist_length) + "\"\n";
  }
  if (options_.stickers) conf += "sticker_file " + quote((r / "sticker.sql").string()) + "\n";
  if (options_.max_output_buffer_kib) {
    conf += "max_output_buffer_size \"" + std::to_string(*options_.max_output_buffer_kib) + "\"\n";
  }
  if (options_.connection_timeout) {
    conf += "connection_timeout \"" + std::to_string(*options_.connection_timeout) + "\"\n";
  }
  conf +=
      "audio_output {\n  type \"null\"\n  name \"null\"\n}\n"
      "playlist_plugin {\n  name \"cue\"\n  enabled \"true\"\n  as_directory \"yes\"\n}\n"
      "decoder {\n  plugin \"wildmidi\"\n  enabled \"no\"\n}\n";
  write_file(r / "mpd.conf", conf);
}

void MpdServer::start() {
  if (running()) return;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // free_port() has released the port before mpd binds it, so another process can take it in
    // between. Each attempt therefore draws a new port, and try_start() writes it into a new
    // configuration.
    port_ = free_port();
    if (try_start()) return;
  }
  fail("could not bind a free port after several attempts");
}

bool MpdServer::try_start() {
  write_config();
  fs::path log = dir_.path() / "mpd.log";
  fs::path conf = dir_.path() / "mpd.conf";
  pid_t pid = ::fork();
  if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // The server goes when the test process goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the log of earlier runs on the same folder, so a stop() and start() do not
    // lose what commands() reads.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execlp("mpd", "mpd", "--no-daemon", "--stderr", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp() fails. The parent tells status 127 apart to report a missing
    // program rather than a server that gave up.
    _exit(127);
  }
  pid_ = pid;

  auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline) {
    int status = 0;
    // Looking for an exit before each connection attempt ends the wait at once when mpd dies
    // early, rather than after the whole deadline.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped, so its id may be given to another one and must not be
      // signalled any more.
      pid_ = -1;
      std::string text = read_file(log);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) fail("the mpd program could not be run (is it installed?)");
      if (text.find("in use") != std::string::npos) return false;
      fail("mpd exited while starting:\n" + text);
    }
    try {
      // Getting through the constructor proves that the server accepts, greets and takes the
      // password, which is more than an open socket shows.
      Session s(socket_path(), options_.password);
      return true;
    } catch (const std::system_error&) {
      std::this_thread::sleep_for(20ms);  // not listening yet
    }
  }
  stop();
  fail("mpd did not answer within 30 s:\n" + read_file(log));
}

void MpdServer::stop() {
  if (!running()) return;
  ::kill(pid_, SIGCONT);  // a paused server cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + 10s;
  int status = 0;
  // waitpid() returns 0 as long as the server is still running. It gets 10 s to shut down in
  // order, then SIGKILL, followed by a blocking wait so that no zombie is left.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void MpdServer::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Its socket file stays behind; the next start binds the path afresh.
  std::error_code ec;
  fs::remove(socket_path(), ec);
}

void MpdServer::pause() const {
  // The check matters: with pid_ at -1, kill() would address every process the user may signal.
  if (running()) ::kill(pid_, SIGSTOP);
}

void MpdServer::resume() const {
  if (running()) ::kill(pid_, SIGCONT);
}

std::string MpdServer::quote(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // Quotes and backslashes get a backslash, so the argument a"b is sent as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> MpdServer::command(const std::string& line) const {
  // The connection lasts for one command, so nothing tied to a client carries over to the next
  // call, and each call counts as a client of its own in commands().
  Session s(socket_path(), options_.password);
  return s.run(line);
}

Env MpdServer::env_tcp(const std::string& host) const {
  std::string prefix = options_.password ? *options_.password + "@" : "";
  return {{"MPD_HOST", prefix + host}, {"MPD_PORT", std::to_string(port_)}};
}

Env MpdServer::env_socket() const {
  std::string prefix = options_.password ? *options_.password + "@" : "";
  // The empty optional removes MPD_PORT from the child's environment, so a value set outside the
  // test cannot leak in.
  return {{"MPD_HOST", prefix + socket_path().string()}, {"MPD_PORT", std::nullopt}};
}

Env MpdServer::env_abstract() const {
  std::string prefix = options_.password ? *options_.password + "@" : "";
  // With the password pw the host reads pw@@velmix-test-...: the first "@" ends the password, the
  // second marks the abstract name.
  return {{"MPD_HOST", prefix + "@" + abstract_name_}, {"MPD_PORT", std::nullopt}};
}

void MpdServer::update(std::chrono::seconds timeout) const {
  Session s(socket_path(), options_.password);
  s.run("update");
  // The job shows in the status from the moment "update" returns until it is done.
  auto deadline = Clock::now() + timeout;
  while (!values(s.run("status"), "updating_db").empty()) {
    if (Clock::now() > deadline) {
      fail("the database update did not finish within " + std::to_string(timeout.count()) + " s");
    }
    std::this_thread::sleep_for(10ms);
  }
}

void MpdServer::add(const std::string& file) const { command("add " + quote(file)); }

void MpdServer::clear_queue() const { command("clear"); }

void MpdServer::play(unsigned pos) const { command("play " + std::to_string(pos)); }

std::vector<QueueEntry> MpdServer::queue() const {
  std::vector<QueueEntry> out;
  for (const auto& l : command("playlistinfo")) {
    // In the reply a "file: " line opens a song and its attributes follow, so a "Pos: " line
    // belongs to the entry added last.
    if (l.starts_with("file: ")) {
      out.push_back({l.substr(6), 0});
    } else if (l.starts_with("Pos: ") && !out.empty()) {
      out.back().pos = static_cast<unsigned>(std::stoul(l.substr(5)));
    }
  }
  return out;
}

bool MpdServer::random() const {
  auto v = values(command("status"), "random");
  if (v.empty()) fail("status without random");
  return v.front() == "1";
}

void MpdServer::set_random(bool on) const { command(on ? "random 1" : "random 0"); }

void MpdServer::set_sticker(const std::string& file, const std::string& name, const std::string& value) const {
  command("sticker set song " + quote(file) + " " + quote(name) + " " + quote(value));
}

void MpdServer::delete_sticker(const std::string& file, const std::string& name) const {
  command("sticker delete song " + quote(file) + " " + quote(name));
}

std::vector<std::string> MpdServer::database_files() const { return values(command("listallinfo"), "file"); }

std::vector<std::vector<std::string>> MpdServer::commands() const {
  // The log's client lines: "[N] opened ...", "[N] process command "LINE"",
  // and around a command list "[N] process command list" ... "[N] process
  // command list returned", its commands logged without a number between.
  std::map<long, std::size_t> index;
  std::vector<std::vector<std::string>> out;
  auto client = [&](long number) -> std::vector<std::string>& {
    // For a number already known, try_emplace() leaves the stored place alone and the list found
    // there is returned. The reference holds only until the next client is added, since that may
    // move the lists.
    auto [it, added] = index.try_emplace(number, out.size());
    if (added) out.emplace_back();
    return out[it->second];
  };
  std::optional<long> in_list;
  const std::string log = read_file(dir_.path() / "mpd.log");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    start = end + 1;
    auto at = line.find("client: ");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 8);
    std::optional<long> number;
    if (rest.starts_with('[')) {
      auto close = rest.find("] ");
      if (close == std::string_view::npos) continue;
      number = std::stol(std::string(rest.substr(1, close - 1)));
      rest.remove_prefix(close + 2);
    }
    if (number && rest.starts_with("opened")) {
      // Called for its effect alone: a client that connects and sends nothing still gets its empty
      // list, in its place.
      client(*number);
    } else if (number && rest.starts_with("process command list returned")) {
      in_list.reset();
    } else if (number && rest == "process command list") {
      in_list = number;
    } else if (rest.starts_with("process command \"") && rest.ends_with('"')) {
      // Commands inside a list carry no number and go to the client whose list is open; without an
      // open list they are dropped.
      std::optional<long> who = number ? number : in_list;
      // 17 is the length of the text up to and including the opening quote, and 18 adds the
      // closing one: for process command "status", 24 characters long, the 6 from offset 17 are
      // taken.
      if (who) client(*who).emplace_back(rest.substr(17, rest.size() - 18));
    }
  }
  return out;
}

}  // namespace velmix_test
