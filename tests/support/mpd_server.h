#pragma once
// A real MPD server for one test: its own folder (configuration, database,
// state, playlists, music), reachable over a Unix socket, a free loopback
// TCP port and an abstract socket name, with the "null" audio output and
// the CUE playlist plugin showing sheets as directories (x.cue/track0001).
// Many servers may run at once (ctest -j): nothing is shared between them.
//
// The constructor returns once the server answers; any failure (no mpd
// binary among them) throws, which fails the test. The destructor stops the
// server, whether the test passed or not.
//
// The helpers talk to the server with their own few lines of protocol, so
// that they do not depend on the client under test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace velmix_test {

struct MpdServerOptions {
  // When set, clients without it may do nothing but log in.
  std::optional<std::string> password;
  // MPD's connection_timeout: seconds of silence after which it drops a client.
  std::optional<int> connection_timeout;
  // Log at MPD's "verbose" level, which names every command a client sends
  // (see commands()).
  bool log_commands = false;
  // Without it, MPD has no playlist directory and refuses stored playlists.
  bool stored_playlists = true;
  // MPD's max_playlist_length: the most songs its queue takes.
  std::optional<int> max_playlist_length = std::nullopt;
  // With a sticker database (sticker_file in the server's folder), which
  // keeps its stickers across stop() and start(); without it MPD refuses
  // every sticker command.
  bool stickers = false;
  // MPD's max_output_buffer_size in KiB: the longest reply it sends a client.
  std::optional<int> max_output_buffer_kib = std::nullopt;
};

struct QueueEntry {
  std::string file;
  unsigned pos = 0;
  bool operator==(const QueueEntry&) const = default;
};

using Env = std::map<std::string, std::optional<std::string>>;

// A CUE sheet for one audio file beside it: one track per start time (whole
// seconds), titled "Track N", with the album title given.
void write_cue_sheet(const std::filesystem::path& sheet, const std::string& audio_file,
                     const std::vector<int>& track_starts, const std::string& album = "Sheet Album");

class MpdServer {
 public:
  explicit MpdServer(MpdServerOptions options = {});
  ~MpdServer();
  MpdServer(const MpdServer&) = delete;
  MpdServer& operator=(const MpdServer&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // MPD's music_directory: put audio files here, then update().
  std::filesystem::path music_dir() const { return dir_.path() / "music"; }
  std::filesystem::path socket_path() const { return dir_.path() / "socket"; }
  // Without the leading "@".
  const std::string& abstract_name() const { return abstract_name_; }
  uint16_t port() const { return port_; }
  const std::optional<std::string>& password() const { return options_.password; }

  // MPD_HOST and MPD_PORT for reaching this server over TCP by that host
  // name, over its socket path, or over its abstract name; with the
  // server's password in MPD_HOST when it has one.
  Env env_tcp(const std::string& host = "localhost") const;
  Env env_socket() const;
  Env env_abstract() const;

  // Sends one command and returns the reply lines before "OK"; an "ACK"
  // throws. Arguments must be quoted by the caller (quote()).
  std::vector<std::string> command(const std::string& line) const;
  static std::string quote(std::string_view argument);

  // Rescans the music folder and returns once the update has finished; a
  // scan lasting longer than `timeout` fails.
  void update(std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // Appends a song (path relative to the music folder) to the queue.
  void add(const std::string& file) const;
  void clear_queue() const;
  void play(unsigned pos) const;
  std::vector<QueueEntry> queue() const;
  bool random() const;
  void set_random(bool on) const;
  // "sticker set song FILE NAME VALUE" and "sticker delete song FILE NAME"
  // (needs `stickers`).
  void set_sticker(const std::string& file, const std::string& name, const std::string& value) const;
  void delete_sticker(const std::string& file, const std::string& name) const;
  // The database's song paths, in the server's order.
  std::vector<std::string> database_files() const;
  // With log_commands: the command lines each client has sent so far, as
  // the server received them, one list per client in the order the clients
  // connected (the helpers above are clients too). A command list shows as
  // its commands, without its begin and end lines.
  std::vector<std::vector<std::string>> commands() const;

  // Stops the server now; start() brings it back on the same folder and
  // addresses.
  void stop();
  void start();
  // Ends the server at once with SIGKILL, as a crash would: it saves no
  // state. start() brings it back.
  void kill();
  bool running() const { return pid_ > 0; }
  // SIGSTOP and SIGCONT: a paused server still accepts connections (the
  // kernel does) but answers nothing.
  void pause() const;
  void resume() const;

 private:
  void write_config() const;
  // One attempt; false when the port was taken in the meantime.
  bool try_start();

  MpdServerOptions options_;
  TempDir dir_;
  std::string abstract_name_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmix_test
