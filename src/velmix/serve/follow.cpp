// Following MPD: a connection of its own that waits in "idle", on the
// follower thread, so that the page hears of every change of the queue
// and the player, and the library is read again when MPD's database
// changes. MPD going away is waited out, trying again ever less often up
// to a few seconds apart.

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "velmix/serve/impl.h"
#include "velmo/core/log.h"

namespace velmix {
namespace {

using namespace std::chrono_literals;

spdlog::logger& log() { return velmo::logger("velmix::serve"); }

constexpr auto kFirstRetry = 250ms;
constexpr auto kLastRetry = 4s;
constexpr auto kConnectTimeout = 800ms;

// Waits on MPD's socket (none: -1) and the stop descriptor; false once
// the server is to end.
bool wait(int mpd_fd, int stop_fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{.fd = mpd_fd, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
  while (::poll(fds, 2, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

void WebServer::Impl::follow_mpd() {
  auto backoff = std::chrono::milliseconds(kFirstRetry);
  bool said_away = false;
  std::optional<MpdClient> client;
  for (;;) {
    if (!client) {
      auto made = MpdClient::connect(*address, kConnectTimeout);
      if (!made) {
        if (!said_away) log().warn("MPD is not reachable ({}); trying again until it is", made.error().message);
        said_away = true;
        if (!wait(-1, stop_event.get(), backoff)) return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLastRetry);
        continue;
      }
      made->set_timeout(MPD_TIMEOUT);
      made->set_interrupt(stop_event.get());
      client.emplace(std::move(*made));
      backoff = kFirstRetry;
      if (said_away) log().info("MPD is back");
      said_away = false;
      // Whatever changed while it was away shows now.
      changes.bump();
    }
    if (auto sent = client->send_idle(); !sent) {
      client.reset();
      continue;
    }
    if (!wait(client->fd(), stop_event.get(), -1ms)) return;
    auto events = client->receive_idle();
    if (!events) {
      client.reset();
      changes.bump();
      continue;
    }
    if (*events & MpdIdle::database) {
      log().info("MPD's database changed: reading the library again");
      if (auto ok = reload(); !ok) log().error("the library could not be read again: {}", ok.error().message);
    }
    if (*events & (MpdIdle::player | MpdIdle::queue | MpdIdle::options)) changes.bump();
  }
}

}  // namespace velmix
