#pragma once
// A Unix socket in front of a test server's, for holding a client at a
// chosen command: every connection to it is passed through to the server,
// both ways. The client's lines go through one at a time, so that a test
// can act between two commands of the program under test (another client
// editing the queue just before the program's "addid" reaches MPD) and
// make a race certain rather than likely.
//
// One thread of its own does the passing; the destructor stops it and
// closes every connection. Failures to set up throw.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mpd_server.h"

namespace velmix_test {

class MpdProxy {
 public:
  // Listens on `socket` (a path of the test's folder) for clients of `server`.
  MpdProxy(const MpdServer& server, std::filesystem::path socket);
  ~MpdProxy();
  MpdProxy(const MpdProxy&) = delete;
  MpdProxy& operator=(const MpdProxy&) = delete;

  // Runs `action` once, on the proxy's thread, before the next client line
  // that starts with `prefix` is passed on: that client waits meanwhile.
  // The action may talk to the server itself (MpdServer::command).
  void before(std::string prefix, std::function<void()> action);
  // Whether the action given last has run.
  bool ran() const;

  // MPD_HOST for reaching the server through the proxy.
  Env env() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmix_test
