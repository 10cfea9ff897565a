// The three front ends choose alike: the same request sent through
// `playlist --seed-song --no-deduplication`, the dialogue in --json mode
// taking the first offer each time, and the queue service topping up from
// the same song (--follow-last, an empty history) queue the same songs, with
// and without the rules, the queue's song counting for the gaps. The velmix
// binary against a real mpd, on audio files made at test time.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// Songs in a plane of two features, with artists and albums crossing each
// other's way so that the gaps matter, a Christmas song and two short ones
// for the exclusions; the song playing is "start".
struct Entry {
  std::string name;
  float x;
  float y;
  std::string artist;
  std::string album;
  std::optional<std::string> genre{};
  int seconds = 240;
};
const std::vector<Entry> kLibrary = {
    {"start", 0.0f, 0.0f, "P", "Start"},       {"a1", 1.0f, 0.0f, "A", "Alpha"},
    {"a2", 2.0f, 0.1f, "A", "Alpha"},          {"b1", 2.5f, 1.0f, "B", "Beta"},
    {"a3", 3.0f, 0.0f, "A", "Other"},          {"b2", 3.5f, 1.6f, "B", "Beta"},
    {"c1", 4.0f, 0.2f, "C", "Gamma", "Christmas"}, {"c2", 4.6f, 1.1f, "C", "Gamma"},
    {"d1", 5.1f, 0.0f, "D", "Delta", {}, 100}, {"b3", 5.5f, 1.7f, "B", "Beta Two"},
    {"a4", 6.2f, 0.3f, "A", "Other"},          {"d2", 6.6f, 1.2f, "D", "Delta", {}, 90},
    {"e1", 7.3f, 0.0f, "E", "Eps"},            {"e2", 8.1f, 0.4f, "E", "Eps"},
};

std::string file(const std::string& name) { return "songs/" + name + ".flac"; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class Equivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path silence = dir_ / "silence.flac";
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
    fs::create_directories(server_.music_dir() / "songs");
    for (const Entry& e : kLibrary) fs::copy_file(silence, server_.music_dir() / file(e.name));
    server_.update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (const Entry& e : kLibrary) {
      velmo::LibrarySong s;
      s.song.path = server_.music_dir() / file(e.name);
      s.song.title = e.name;
      s.song.artist = e.artist;
      s.song.album = e.album;
      s.song.genre = e.genre;
      s.song.duration = std::chrono::seconds(e.seconds);
      s.song.analysis.at(0) = e.x;
      s.song.analysis.at(1) = e.y;
      ASSERT_TRUE(library->store_song(s)) << e.name;
    }
  }

  // The queue holding the starting song alone, playing.
  void start_queue() {
    server_.clear_queue();
    server_.add(file("start"));
    server_.play(0);
  }

  // The queue's songs after the starting one, by name.
  std::vector<std::string> queued() const {
    std::vector<std::string> names;
    for (const auto& e : server_.queue()) names.push_back(fs::path(e.file).stem().string());
    if (!names.empty()) names.erase(names.begin());
    return names;
  }

  std::vector<std::string> args(std::vector<std::string> front, const std::vector<std::string>& rules) {
    std::vector<std::string> argv{"-c", (dir_ / "config.json").string()};
    argv.insert(argv.end(), front.begin(), front.end());
    argv.insert(argv.end(), rules.begin(), rules.end());
    return argv;
  }

  velmix_test::RunOptions options() const {
    velmix_test::RunOptions options;
    options.env = integration::velmix_env(server_.env_socket());
    options.timeout = 60s;
    return options;
  }

  std::vector<std::string> by_playlist(std::size_t n, const std::vector<std::string>& rules) {
    start_queue();
    auto r = velmix_test::run_velmix(
        args({"playlist", std::to_string(n), "--seed-song", "--no-deduplication"}, rules), options());
    EXPECT_EQ(r.status, 0) << r.err;
    return queued();
  }

  // The dialogue takes the first offer each turn, n times at most, then stops.
  std::vector<std::string> by_dialogue(std::size_t n, const std::vector<std::string>& rules,
                                       const std::string& choices) {
    start_queue();
    auto o = options();
    o.input = std::string();
    for (std::size_t k = 0; k < n; ++k) *o.input += "\n";
    *o.input += "q\n";
    auto r = velmix_test::run_velmix(args({"interactive-playlist", "--json", "--number-choices", choices}, rules), o);
    EXPECT_EQ(r.status, 0) << r.err;
    return queued();
  }

  // The service tops the queue up once, n songs ahead, from a history of
  // its own that starts empty; waited for until it holds `expected` songs
  // (fewer than n when the library runs out), and a little more.
  std::vector<std::string> by_service(std::size_t n, const std::vector<std::string>& rules, std::size_t expected) {
    start_queue();
    std::error_code ignored;
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) fs::remove(dir_ / name, ignored);
    auto o = options();
    o.env["VELMIX_LOG"] = "warn,velmix::autoqueue=info";
    auto service = velmix_test::start_velmix(
        args({"autoqueue", "--follow-last", "--debounce", "0.2", "--ahead", std::to_string(n)}, rules), o);
    const bool settled = eventually([&] { return queued().size() >= expected; });
    std::this_thread::sleep_for(400ms);
    service->signal(SIGTERM);
    auto out = service->wait();
    EXPECT_TRUE(settled) << out.err;
    return queued();
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Equivalence, ThePlaylistTheDialogueAndTheServiceChooseTheSameSongs) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::string> rules;
    std::string choices = "3";  // the dialogue's offers a turn
  };
  const Case cases[] = {
      {"no rules", 8, {}},
      {"artist gap", 8, {"--artist-gap", "2"}},
      {"album gap and an artist left out", 7, {"--album-gap", "1", "--exclude-artist", "b"}},
      {"genre, duration and artist gap",
       7,
       {"--exclude-genre", "christmas", "--min-duration", "120", "--artist-gap", "1"}},
      {"a folder left out, the library runs out", 20, {"--exclude-path", "songs/a1.flac", "--album-gap", "2"}},
      // The first offer is the playlist's own draw, one offer a turn or more.
      {"variety", 8, {"--variety", "3", "--random-seed", "11", "--artist-gap", "1"}, "1"},
      {"variety, three offers a turn", 8, {"--variety", "3", "--random-seed", "11", "--artist-gap", "1"}, "3"},
      {"variety above the offers", 9, {"--variety", "4", "--random-seed", "5"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto playlist = by_playlist(c.n, c.rules);
    ASSERT_FALSE(playlist.empty());
    EXPECT_EQ(by_dialogue(c.n, c.rules, c.choices), playlist);
    EXPECT_EQ(by_service(c.n, c.rules, playlist.size()), playlist);
  }
}

}  // namespace
