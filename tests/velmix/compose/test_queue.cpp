// Playlists composed and queued against a real mpd that logs every command
// it receives: the exact commands each mode sends, and the queue they leave.

#include <gtest/gtest.h>

#include <filesystem>

#include "mpd_server.h"
#include "support.h"
#include "velmix/compose/compose.h"
#include "velmix/compose/deliver.h"
#include "velmix/mpd/mpd_library.h"

namespace {

namespace fs = std::filesystem;
using velmix::MPDLibrary;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::TempDir;
using Commands = std::vector<std::string>;

// With a single feature set, distances can be worked out by hand. Two songs using the same
// component are as far apart as their values, 1 and 3 giving 2; with different components, 3 and 4
// give the square root of 9 + 16, which is 5.
velmo::LibrarySong stored(const fs::path& path, std::size_t component, float value,
                          std::optional<std::string> album = {}, std::optional<std::string> track = {}) {
  velmo::LibrarySong s;
  s.song.path = path;
  s.song.title = path.filename().string();
  s.song.album = std::move(album);
  s.song.track_number = std::move(track);
  s.song.duration = std::chrono::seconds(1);
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) s.song.analysis.at(i) = 0.0f;
  s.song.analysis.at(component) = value;
  return s;
}

// The playlist the request makes, queued unless on a dry run.
velmix::Result<void> queue_playlist(MPDLibrary& library, const velmix::ComposeRequest& request, bool dry_run) {
  // Stays in scope until the function returns, so composing and queueing use the same locked
  // client.
  auto mpd = library.lock_mpd();
  auto playlist = velmix::compose(library, *mpd, request);
  if (!playlist) return std::unexpected(std::move(playlist.error()));
  // Returns only after composing, so a dry run still sends the requests that read from MPD and
  // still reports a failure to compose.
  if (dry_run) return {};
  auto queued = velmix::deliver_to_queue(*mpd, *playlist, {request.keep_current_queue, false});
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

velmix::ComposeRequest song_request(const std::optional<std::string>& from_song, std::size_t n, bool keep) {
  velmix::ComposeRequest request;
  // Without a song the list stays empty and the playlist starts from MPD's current song.
  if (from_song) request.from_songs.push_back(*from_song);
  request.number_songs = n;
  request.distance = &velmo::euclidean_builder();
  request.ordering = velmo::closest_to_songs;
  request.keep_current_queue = keep;
  return request;
}

// Each test gets its own server and library from SetUp, while the cases inside a test share them.
// A case sets the queue, opens the library with a new connection, queues a playlist, then compares
// the commands that connection sent and the queue that is left.
class Queue : public ::testing::Test {
 protected:
  Queue() : server_(MpdServerOptions{.password = {}, .connection_timeout = {}, .log_commands = true}) {}

  // s0..s3 on a line; the album Al (tracks 1 and 2, tagged in their files)
  // and the album Bl next to it; q0..q7 known to MPD only.
  void SetUp() override {
    const fs::path music = server_.music_dir();
    fs::path tone = dir_ / "tone.flac";
    velmix_test::make_tone(tone, 0.5);
    for (const auto& name : {"s0", "s1", "s2", "s3", "bl1", "q0", "q1", "q2", "q3", "q4", "q6", "q7"}) {
      fs::copy_file(tone, music / (std::string(name) + ".flac"));
    }
    for (const auto& name : {"al1", "al2"}) {
      // Copies the audio unchanged and adds the album tag, so that MPD knows the album of these
      // files as well. The file of bl1 has no such tag; its album stands in the library alone.
      velmix_test::ffmpeg(
          {"-i", tone.string(), "-c", "copy", "-metadata", "album=Al", (music / name).string() + ".flac"});
    }
    server_.update();

    velmix::Config config;
    config.library_config.config_path = dir_ / "config.json";
    config.library_config.database_path = dir_ / "songs.db";
    config.library_config.features_version = velmo::FEATURES_VERSION;
    config.library_config.number_cores = 2;
    config.mpd_base_path = music;
    // This library lives only until SetUp ends; open() later loads it again from the configuration
    // path.
    auto library = velmix::VelmoLibrary::create(config);
    ASSERT_TRUE(library) << library.error().to_string();
    for (int i = 0; i < 4; ++i) {
      // Places s0 to s3 at 0, 1, 2 and 3, so the songs closest to s0 are s1, then s2, and the one
      // closest to s3 is s2.
      ASSERT_TRUE(library->store_song(stored(music / ("s" + std::to_string(i) + ".flac"), 0, static_cast<float>(i))));
    }
    ASSERT_TRUE(library->store_song(stored(music / "al1.flac", 1, 50.0f, "Al", "1")));
    ASSERT_TRUE(library->store_song(stored(music / "al2.flac", 1, 50.5f, "Al", "2")));
    ASSERT_TRUE(library->store_song(stored(music / "bl1.flac", 1, 52.0f, "Bl", "1")));
  }

  // Makes a new connection each time, which lets sent() take the latest matching client as the one
  // under test.
  MPDLibrary open() {
    auto library = velmix::VelmoLibrary::from_config_path(dir_ / "config.json");
    if (!library) throw std::runtime_error(library.error().to_string());
    auto client = velmix::MpdClient::connect({server_.socket_path().string(), 0, std::nullopt});
    if (!client) throw std::runtime_error(client.error().message);
    return MPDLibrary(std::move(*library), std::move(*client));
  }

  // The queue holds these files (".flac" added); the one at `current` is
  // the current song, paused.
  void set_queue(const std::vector<std::string>& names, unsigned current) {
    server_.clear_queue();
    for (const auto& name : names) server_.add(name + ".flac");
    server_.play(current);
    // The tone lasts half a second, so without the pause MPD would soon move on and the current
    // song would no longer be the one the case names.
    server_.command("pause 1");
  }

  std::vector<std::string> queue_names() const {
    std::vector<std::string> out;
    // Cuts off the five characters of ".flac", giving back the short names the cases use.
    for (const auto& e : server_.queue()) out.push_back(e.file.substr(0, e.file.size() - 5));
    return out;
  }

  // What the last client that asked for the current song sent, from its
  // status request on (its connection set-up left out).
  Commands sent() const {
    auto clients = server_.commands();
    // Goes from the newest client back, skipping those that never asked for the current song. If
    // there is none the result is empty, which matches no case, as all expected lists begin with
    // kStart.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (std::ranges::find(*it, "currentsong") == it->end()) continue;
      auto status = std::ranges::find(*it, "status");
      return Commands(status, it->end());
    }
    return {};
  }

  TempDir dir_;
  MpdServer server_;
};

const Commands kStart = {"status", "replay_gain_status", "currentsong"};

Commands start_then(const Commands& rest) {
  Commands out = kStart;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST_F(Queue, SongPlaylistsSendExactlyTheirCommands) {
  // s0 stands at position 5, which is why there is no q5.
  const std::vector<std::string> eight{"q0", "q1", "q2", "q3", "q4", "s0", "q6", "q7"};
  struct Case {
    std::string name;
    std::vector<std::string> queue;
    unsigned current;
    std::optional<std::string> from_song;
    std::size_t n;
    bool dry_run;
    bool keep;
    // Ranges are half-open, counted from 0, and the end may be left out: "8:10" means positions 8
    // and 9.
    Commands commands;
    std::vector<std::string> after;
  };
  // In the first case the new songs are appended at 8 and 9 and moved to 6, right behind the
  // current song at 5. Then "8:" removes q6 and q7, and "0:5" removes what came before. The end
  // goes first, because removing the start would shift the later positions. The current song
  // itself is never removed, so it plays on. A song given as the start counts towards the number
  // asked for: s3 and s2 make two.
  const std::vector<Case> cases = {
      {"trimmed, then inserted after the current song",
       eight,
       5,
       {},
       2,
       false,
       false,
       start_then({"status", "replay_gain_status", "addid \"s1.flac\"", "addid \"s2.flac\"", "move \"8:10\" \"6\"",
                   "delete \"8:\"", "delete \"0:5\""}),
       {"s0", "s1", "s2"}},
      {"inserted after the current song",
       eight,
       5,
       {},
       2,
       false,
       true,
       start_then({"playlistinfo \"5:\"", "status", "replay_gain_status", "addid \"s1.flac\"", "addid \"s2.flac\"",
                   "move \"8:10\" \"6\""}),
       {"q0", "q1", "q2", "q3", "q4", "s0", "s1", "s2", "q6", "q7"}},
      {"nothing inserted, nothing moved",
       eight,
       5,
       {},
       0,
       false,
       true,
       start_then({"playlistinfo \"5:\"", "status", "replay_gain_status"}),
       eight},
      {"the current song alone at 0: nothing after it to delete",
       {"s0"},
       0,
       {},
       0,
       false,
       false,
       start_then({"status", "replay_gain_status"}),
       {"s0"}},
      {"from a song, appended",
       eight,
       5,
       "s3.flac",
       2,
       false,
       true,
       start_then({"playlistinfo \"5:\"", "status", "replay_gain_status", "addid \"s3.flac\"", "addid \"s2.flac\""}),
       {"q0", "q1", "q2", "q3", "q4", "s0", "q6", "q7", "s3", "s2"}},
      {"a dry run asks and changes nothing", eight, 5, {}, 2, true, false, kStart, eight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has changed the queue, so each one builds its own.
    set_queue(c.queue, c.current);
    auto library = open();
    auto done = queue_playlist(library, song_request(c.from_song, c.n, c.keep), c.dry_run);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(sent(), c.commands);
    EXPECT_EQ(queue_names(), c.after);
  }
}

TEST_F(Queue, AlbumPlaylistsSendExactlyTheirCommands) {
  // al1 is the current song at position 1, with the rest of its album already behind it.
  const std::vector<std::string> queued{"q0", "al1", "al2", "q1"};
  struct Case {
    std::string name;
    bool dry_run;
    bool keep;
    Commands commands;
    std::vector<std::string> after;
  };
  // When trimming, al2 and bl1 are appended at 4 and 5 and moved to 2. That pushes the old al2 and
  // q1 to 4 and 5, where "4:" removes them, and "0:1" removes q0. When keeping the queue, al2 is
  // found there and not added again, so only bl1 is moved, from 4 to 3.
  const std::vector<Case> cases = {
      {"trimmed, then the album from the next track",
       false,
       false,
       start_then({"status", "replay_gain_status", "addid \"al2.flac\"", "addid \"bl1.flac\"", "move \"4:6\" \"2\"",
                   "delete \"4:\"", "delete \"0:1\""}),
       {"al1", "al2", "bl1"}},
      {"the next album after the album's queued run",
       false,
       true,
       start_then({"playlistinfo \"1:\"", "status", "replay_gain_status", "addid \"bl1.flac\"", "move \"4:5\" \"3\""}),
       {"q0", "al1", "al2", "bl1", "q1"}},
      {"a dry run keeping the queue reads it and changes nothing", true, true, start_then({"playlistinfo \"1:\""}),
       queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_queue(queued, 1);
    auto library = open();
    // The number counts further albums here: the remaining track of the current album comes on top
    // of the one asked for.
    velmix::ComposeRequest request = song_request({}, 1, c.keep);
    request.album = true;
    auto done = queue_playlist(library, request, c.dry_run);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(sent(), c.commands);
    EXPECT_EQ(queue_names(), c.after);
  }
}

}  // namespace
