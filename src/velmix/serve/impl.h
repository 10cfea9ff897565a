#pragma once
// What the files of the web server share: the server's state, the gate
// every request passes, and the replies of the API. Included by the
// stage's .cpp files only.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "velmix/mpd/mpd_library.h"
#include "velmix/serve/map.h"
#include "velmix/serve/serve.h"
#include "velmo/core/fd.h"

namespace httplib {
class Server;
}

namespace velmix::serve {

// A request's parameters, a name to each value (a repeated name once per
// value), from the query or from a JSON object.
using Params = std::multimap<std::string, std::string>;

// A refused request: its HTTP status, the text, and the parameter at fault
// when one is.
struct ApiError {
  int status = 400;
  std::string message;
  std::optional<std::string> parameter = std::nullopt;
};
using Reply = std::expected<nlohmann::ordered_json, ApiError>;

inline std::unexpected<ApiError> bad(std::string parameter, std::string message) {
  return std::unexpected(ApiError{400, std::move(message), std::move(parameter)});
}

// The address to listen on, split.
struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool loopback = false;
};
Result<ListenAddress> parse_listen(std::string_view text);

// The Host and Origin checks: which names a request may carry.
class Gate {
 public:
  Gate() = default;
  Gate(const ListenAddress& listen, std::uint16_t port, const std::vector<std::string>& allow_hosts);
  // The Host header names this server.
  bool host_allowed(std::string_view host) const;
  // No Origin (a script, a navigation), or this server's own origin.
  bool origin_allowed(std::optional<std::string_view> origin) const;

 private:
  std::unordered_set<std::string> hosts_;  // lower case, with the port where it has one
};

// Compares the texts in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view token);

// A token made for this run: 32 random bytes, in hex.
Result<std::string> make_token();
// Writes it to $XDG_RUNTIME_DIR/velmix/serve-token, readable by the user
// alone (the folder 0700, the file 0600, replaced whole); the file's path.
Result<std::filesystem::path> write_runtime_token(const std::string& token);
// The token the user keeps in FILE: its first line, at least 16 characters.
Result<std::string> read_token_file(const std::filesystem::path& file);

// The version of what the page follows (the queue, the player, the
// library); waiters wake when it moves or the server stops.
class Changes {
 public:
  void bump();
  void stop();
  // The version once it is past `seen`, or the current one after the timeout.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds timeout);
  std::uint64_t version();

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t version_ = 1;
  bool stopping_ = false;
};

}  // namespace velmix::serve

namespace velmix {

struct WebServer::Impl {
  ServeSettings settings;
  LibraryOpener open;
  serve::ListenAddress listen;
  serve::Gate gate;
  std::string token;
  bool token_in_page = true;
  std::unique_ptr<httplib::Server> http;
  std::uint16_t port = 0;
  std::thread http_thread;

  // The library: opened and waiting for MPD, or with its MPD connection;
  // and the map of it. Swapped whole under the mutex.
  std::mutex state_mutex;
  std::optional<AppLibrary> pending;
  std::shared_ptr<MPDLibrary> library;
  std::shared_ptr<const serve::MapSnapshot> map;
  std::uint64_t map_number = 0;  // counts the maps read, so that the page knows to read it again
  std::mutex reload_mutex;       // one reload at a time

  serve::Changes changes;
  velmo::UniqueFd stop_event;  // readable once the follower is to end
  std::thread follower;
  std::optional<MpdAddress> address;

  // The library with its MPD connection, connecting when none is made yet;
  // 503 when MPD cannot be reached.
  std::expected<std::shared_ptr<MPDLibrary>, serve::ApiError> connected();
  std::shared_ptr<const serve::MapSnapshot> current_map();
  std::uint64_t current_map_number();
  Result<void> reload();
  // follow.cpp: the follower thread's body.
  void follow_mpd();
  // routes.cpp: the routes and the gate before them.
  void route();
};

}  // namespace velmix
