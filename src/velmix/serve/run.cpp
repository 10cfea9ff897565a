// `velmix serve` in the foreground: the server's threads serve and follow
// MPD; the main thread waits for the signals.

#include <poll.h>

#include <cerrno>

#include "velmix/daemon/signals.h"
#include "velmix/serve/serve.h"
#include "velmo/core/log.h"

namespace velmix {

Result<void> run_serve(ServeSettings settings, LibraryOpener open) {
  auto& log = velmo::logger("velmix::serve");
  // Before any thread starts, so that none of them takes the signals.
  auto signals = SignalFd::open();
  if (!signals) return std::unexpected(std::move(signals.error()));
  auto server = WebServer::start(std::move(settings), std::move(open));
  if (!server) return std::unexpected(std::move(server.error()));
  for (;;) {
    pollfd fds[2] = {{.fd = signals->stop_fd(), .events = POLLIN, .revents = 0},
                     {.fd = signals->fd(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return error("waiting for signals failed: " + velmo::os_error_text(errno));
    for (int sig : signals->take()) {
      if (sig == SIGTERM || sig == SIGINT) {
        log.info("{}: ending", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        (*server)->stop();
        return {};
      }
      if (sig == SIGHUP) {
        log.info("SIGHUP: reading the configuration and the library again");
        if (auto ok = (*server)->reload(); !ok) {
          log.error("the library could not be read again, keeping the old one: {}", ok.error().message);
        }
      }
    }
  }
}

}  // namespace velmix
