#pragma once
// `velmix serve`: the web page with the map of the library, and the HTTP
// API that other front ends use. A WebServer listens on its own threads
// (cpp-httplib's pool); a thread of its own follows MPD over "idle", so
// that the page sees the queue change, and reads the library again on a
// database event. Every request that makes a playlist goes through the
// same composition and rules (the configuration's "rules" among them) as
// `velmix playlist`.
//
// Safety: a request whose Host header is not the listen address, a
// loopback name with its port or an allowed name is refused (against DNS
// rebinding), as is one whose Origin is another site; a request that
// changes MPD needs the token in its X-Velmix-Token header.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmix/config/library.h"
#include "velmix/error.h"

namespace velmix {

// The default address of `velmix serve --listen`.
inline constexpr const char* SERVE_DEFAULT_LISTEN = "127.0.0.1:6681";

struct ServeSettings {
  // HOST:PORT, [IPV6]:PORT; port 0 takes a free one.
  std::string listen = SERVE_DEFAULT_LISTEN;
  // More names the Host header may carry, as given and with the port.
  std::vector<std::string> allow_hosts;
  // The token's file, made by the user: the page then does not carry the
  // token but asks for it. Needed to listen beyond loopback.
  std::optional<std::filesystem::path> token_file;
  // "features" or "timbre", over the configuration's "similarity": what
  // the map projects.
  std::optional<std::string> similarity;
};

// The library, opened afresh: at start, on SIGHUP and on a database event.
using LibraryOpener = std::function<Result<AppLibrary>()>;

class WebServer {
 public:
  // Checks the settings, reads the library, makes (or reads) the token,
  // binds the address and starts serving; MPD may be away (the API then
  // answers 503 where it needs MPD). Make it after the signals are
  // blocked, so that its threads never take them.
  static Result<std::unique_ptr<WebServer>> start(ServeSettings settings, LibraryOpener open);
  ~WebServer();

  // Reads the configuration and the library again; on failure the old
  // ones stay and the error is returned.
  Result<void> reload();
  // Stops listening and following MPD, and waits for the threads.
  void stop();
  // "http://HOST:PORT/" as bound.
  std::string url() const;

  struct Impl;

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `velmix serve` in the foreground: until SIGTERM or SIGINT; SIGHUP
// reads the library again.
Result<void> run_serve(ServeSettings settings, LibraryOpener open);

}  // namespace velmix
