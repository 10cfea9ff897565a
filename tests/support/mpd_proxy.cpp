/*
 * Relays MPD traffic between clients on its own Unix socket and a test server, and can run a
 * test's action just before a chosen command reaches that server. A single background thread polls
 * the wake pipe, the listener and both ends of each connection; client bytes go on by whole lines,
 * server bytes as they come. The test's thread arms the action under a mutex, and the relay thread
 * takes it out before running it, so it runs once per arming. The destructor wakes the thread and
 * joins it before closing what it polls.
 */
#include "mpd_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velmix_test {
namespace fs = std::filesystem;

namespace {

// Call straight after the failed system call, since the reason is read from errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("mpd test proxy: " + what + ": " + std::strerror(errno));
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The >= keeps one byte for the terminating NUL, which the zeroed struct already holds.
  if (text.size() >= sizeof a.sun_path) throw std::runtime_error("mpd test proxy: socket path too long: " + text);
  std::memcpy(a.sun_path, text.data(), text.size());
  return a;
}

// Writes everything; false when the other end has gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
    // process. A short send goes round the loop with the rest.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One client's connection and the proxy's own connection to the server.
struct Pair {
  int client = -1;
  int server = -1;
  std::string pending;  // the client's bytes short of a whole line
  // The pair owns both descriptors, so it must not be copied: the copy would close them a second
  // time. The list in run() builds and erases pairs in place.
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

}  // namespace

struct MpdProxy::State {
  fs::path server_socket;
  fs::path socket;
  int listener = -1;
  // The thread polls the read end, [0]; the destructor writes to [1].
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mutex;
  std::string prefix;
  std::function<void()> action;
  // Atomic because the test reads it without taking the mutex.
  std::atomic<bool> ran{false};

  void run();
  // Passes the client's whole lines on; false when a side has gone.
  bool from_client(Pair& pair);
};

MpdProxy::MpdProxy(const MpdServer& server, fs::path socket) : state_(std::make_unique<State>()) {
  state_->server_socket = server.socket_path();
  state_->socket = std::move(socket);
  state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->listener < 0) fail("socket");
  const sockaddr_un a = address_of(state_->socket);
  if (::bind(state_->listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(state_->listener, 16) != 0) fail("listen");
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) fail("pipe");
  // The thread holds the State, not the proxy; the pointer stays good because the destructor joins
  // before the State is freed. The socket is listening by now, so a client may connect as soon as
  // the constructor returns.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

MpdProxy::~MpdProxy() {
  const char byte = 0;
  (void)!::write(state_->wake[1], &byte, 1);
  // Waits for a running action to return as well.
  state_->thread.join();
  ::close(state_->listener);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor needs.
  fs::remove(state_->socket, ec);
}

// Replaces an action that has not run yet. An empty prefix matches any line.
void MpdProxy::before(std::string prefix, std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  state_->prefix = std::move(prefix);
  state_->action = std::move(action);
  state_->ran = false;
}

bool MpdProxy::ran() const { return state_->ran; }

Env MpdProxy::env() const { return {{"MPD_HOST", state_->socket.string()}, {"MPD_PORT", std::nullopt}}; }

bool MpdProxy::State::from_client(Pair& pair) {
  char buffer[4096];
  const ssize_t n = ::read(pair.client, buffer, sizeof buffer);
  if (n <= 0) return false;
  pair.pending.append(buffer, static_cast<std::size_t>(n));
  // A read may end inside a command or hold several: "sta" waits in pending until "tus\n" arrives,
  // then "status\n" goes on whole.
  for (std::size_t end; (end = pair.pending.find('\n')) != std::string::npos;) {
    const std::string line = pair.pending.substr(0, end + 1);
    pair.pending.erase(0, end + 1);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      if (action && line.starts_with(prefix)) hook = std::exchange(action, nullptr);
    }
    if (hook) {
      // Runs without the lock, and the line is held back until it returns. It must not wait for a
      // reply through this proxy, as this same thread would have to carry it.
      hook();
      ran = true;
    }
    if (!write_all(pair.server, line.data(), line.size())) return false;
  }
  return true;
}

void MpdProxy::State::run() {
  std::list<Pair> pairs;
  for (;;) {
    // Rebuilt on each pass: the pair at position k has its client at 2 + 2k and its server at 3 +
    // 2k.
    std::vector<pollfd> fds{{.fd = wake[0], .events = POLLIN, .revents = 0},
                            {.fd = listener, .events = POLLIN, .revents = 0}};
    for (const Pair& pair : pairs) {
      fds.push_back({.fd = pair.client, .events = POLLIN, .revents = 0});
      fds.push_back({.fd = pair.server, .events = POLLIN, .revents = 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    std::size_t i = 2;
    for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
      bool open = true;
      // Any event counts, hang-ups and errors included, so that the read finds the end of the
      // connection.
      if (fds[i].revents != 0) open = from_client(*it);
      if (open && fds[i + 1].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::read(it->server, buffer, sizeof buffer);
        open = n > 0 && write_all(it->client, buffer, static_cast<std::size_t>(n));
      }
      // Erasing closes both sides. The index moves on by two either way, since fds keeps the
      // closed pair's entries.
      it = open ? std::next(it) : pairs.erase(it);
    }
    // New clients come after the walk over the pairs, because a pair added earlier would have no
    // entries in fds.
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Pair& pair = pairs.emplace_back();
      pair.client = client;
      pair.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un a = address_of(server_socket);
      if (pair.server < 0 || ::connect(pair.server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        pairs.pop_back();  // the server is away: the client sees its connection closed
      }
    }
  }
}

}  // namespace velmix_test
