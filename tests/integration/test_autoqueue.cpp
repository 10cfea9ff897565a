// `velmix autoqueue` end to end: the velmix binary running as a service
// beside a real mpd (null output, so songs play in real time and "next"
// moves time on), a library whose stored features make every choice certain,
// and the history file beside it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "integration.h"
#include "velmo/library/history.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmix_test::MpdServer;
using velmix_test::QueueEntry;
using velmix_test::TempDir;

constexpr int kSongs = 40;

std::string song(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".flac"; }

// Waits until the condition holds; false after the timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::vector<std::string> files(const std::vector<QueueEntry>& queue) {
  std::vector<std::string> out;
  for (const auto& e : queue) out.push_back(e.file);
  return out;
}

class Autoqueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    silence_ = std::make_unique<TempDir>();
    velmix_test::ffmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", (silence_->path() / "long.flac").string()});
  }
  static void TearDownTestSuite() { silence_.reset(); }

  void SetUp() override {
    for (int i = 0; i < kSongs; ++i) fs::copy_file(silence_->path() / "long.flac", server_->music_dir() / song(i));
    server_->update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, *server_));
    ASSERT_TRUE(library) << library.error().to_string();
    // On a line, ever further apart: from s_k the closest is s_(k-1), then
    // s_(k+1), then s_(k-2)...
    for (int i = 0; i < kSongs; ++i) {
      velmo::LibrarySong s;
      s.song.path = server_->music_dir() / song(i);
      s.song.title = "Title " + std::to_string(i);
      s.song.artist = "Artist " + std::to_string(i);
      s.song.duration = 600s;
      for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
      s.song.analysis.at(0) = 1000.0f + static_cast<float>(i * i);
      ASSERT_TRUE(library->store_song(s));
    }
  }

  std::unique_ptr<velmix_test::Child> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"-c", (dir_ / "config.json").string(), "autoqueue"};
    // Tests settle fast.
    if (std::ranges::find(args, "--debounce") == args.end()) args.insert(args.begin(), {"--debounce", "0.3"});
    argv.insert(argv.end(), args.begin(), args.end());
    velmix_test::RunOptions options;
    options.env = integration::velmix_env(server_->env_socket());
    options.env["VELMIX_LOG"] = "warn,velmix::autoqueue=info";
    options.timeout = 60s;
    return velmix_test::start_velmix(argv, options);
  }

  // Ends the service as a service manager does; its output.
  velmix_test::RunResult stop(velmix_test::Child& child) {
    child.signal(SIGTERM);
    return child.wait();
  }

  // The service's log, for a failure's message: ends it.
  std::string logs(velmix_test::Child& child) { return "service log:\n" + stop(child).err; }

  std::vector<std::string> queue() const { return files(server_->queue()); }
  // How many songs follow the current one.
  std::size_t following() const {
    auto status = status_field("song");
    auto length = status_field("playlistlength");
    if (!length) return 0;
    unsigned pos = status ? static_cast<unsigned>(std::stoul(*status)) + 1 : 0;
    auto n = std::stoul(*length);
    return n > pos ? n - pos : 0;
  }
  std::optional<std::string> status_field(const std::string& name) const {
    for (const auto& line : server_->command("status")) {
      if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    }
    return std::nullopt;
  }
  void start_with(const std::vector<int>& songs) {
    std::vector<std::string> names;
    for (int i : songs) names.push_back(song(i));
    start_with_files(names);
  }
  void start_with_files(const std::vector<std::string>& names) {
    server_->clear_queue();
    for (const auto& name : names) server_->add(name);
    server_->play(0);
  }
  static void no_repeats(const std::vector<std::string>& q) {
    std::set<std::string> seen(q.begin(), q.end());
    EXPECT_EQ(seen.size(), q.size()) << ::testing::PrintToString(q);
  }

  static inline std::unique_ptr<TempDir> silence_;
  TempDir dir_;
  static velmix_test::MpdServerOptions logging() {
    velmix_test::MpdServerOptions options;
    options.log_commands = true;
    return options;
  }
  std::unique_ptr<MpdServer> server_ = std::make_unique<MpdServer>(logging());
};

TEST_F(Autoqueue, TopsUpToAheadAfterEachSongChangeWithTheClosestSongs) {
  start_with({20});
  auto service = start({"--ahead", "3"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << ::testing::PrintToString(queue());
  // From s20: s19, then (drifting with the user's s20 and the last song)...
  EXPECT_EQ(queue()[1], song(19));
  for (int change = 0; change < 5; ++change) {
    server_->command("next");
    ASSERT_TRUE(eventually([&] { return following() == 3; })) << "change " << change;
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(following(), 3u);
  EXPECT_EQ(queue().size(), 9u);
  no_repeats(queue());
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
}

// The playlist rules of the command line and of config.json: s19 and s21
// are the closest to s20, but one's artist is left out on the command line
// and the other's by the configuration; s18 comes, and s17 closest to it.
TEST_F(Autoqueue, ThePlaylistRulesLeaveSongsOut) {
  auto config = velmix::Config::read(dir_ / "config.json");
  ASSERT_TRUE(config);
  std::string text = velmix_test::read_file(dir_ / "config.json");
  text.insert(text.rfind('}'), ",\n  \"rules\": {\"exclude_artist\": [\"Artist 21\"]}\n");
  velmix_test::write_file(dir_ / "config.json", text);
  start_with({20});
  auto service = start({"--ahead", "2", "--exclude-artist", "artist 19"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; })) << logs(*service);
  EXPECT_EQ(queue()[1], song(18));
  EXPECT_EQ(queue()[2], song(17));
  stop(*service);
}

// SIGHUP reads config.json again: a file that does not hold keeps the
// settings in force; one that does changes what the next top-up adds (two
// songs ahead become four, and s16, the closest then, is by an artist now
// left out).
TEST_F(Autoqueue, SighupReadsTheConfigurationAndRulesAgain) {
  const std::string original = velmix_test::read_file(dir_ / "config.json");
  auto with = [&](const std::string& members) {
    std::string text = original;
    text.insert(text.rfind('}'), ",\n" + members + "\n");
    velmix_test::write_file(dir_ / "config.json", text);
  };
  with(R"("autoqueue": {"ahead": 2})");
  start_with({20});
  auto service = start();
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; })) << logs(*service);
  EXPECT_EQ(queue(), (std::vector<std::string>{song(20), song(19), song(18)}));

  with(R"("autoqueue": {"ahead": 0})");
  service->signal(SIGHUP);
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return following() == 2; })) << logs(*service);
  EXPECT_EQ(queue().back(), song(17));

  with(R"("autoqueue": {"ahead": 4}, "rules": {"exclude_artist": ["Artist 16"]})");
  service->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return following() == 4; })) << logs(*service);
  std::this_thread::sleep_for(400ms);
  // Near both s17 and the user's s20: s16 but for the rule, then s21, s22.
  EXPECT_EQ(queue(), (std::vector<std::string>{song(20), song(19), song(18), song(17), song(21), song(22)}));
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("keeping the old one"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("1 of them left out by the rules"), std::string::npos) << out.err;
}

// The song closest in direction (cosine) is not the closest in distance
// (euclidean): from s20 at (1, 1), s6 at (2, 0.5) is nearer, s5 at (1, 3)
// turns less aside; the songs on the line lie far out and further aside.
TEST_F(Autoqueue, TheDistanceOptionChoosesTheMetric) {
  auto library = velmix::VelmoLibrary::from_config_path(dir_ / "config.json");
  ASSERT_TRUE(library) << library.error().to_string();
  for (auto [i, x, y] : {std::tuple{20, 1.0f, 1.0f}, {5, 1.0f, 3.0f}, {6, 2.0f, 0.5f}}) {
    auto s = library->song_from_path((server_->music_dir() / song(i)).string());
    ASSERT_TRUE(s) << s.error().to_string();
    s->song.analysis.at(0) = x;
    s->song.analysis.at(1) = y;
    ASSERT_TRUE(library->store_song(*s));
  }
  for (auto [distance, closest] : {std::pair{"euclidean", 6}, {"cosine", 5}}) {
    start_with({20});
    auto service = start({"--ahead", "1", "--follow-last", "--history", "0", "--distance", distance});
    ASSERT_TRUE(eventually([&] { return queue().size() == 2; })) << logs(*service);
    EXPECT_EQ(queue()[1], song(closest)) << distance;
    stop(*service);
  }
  // A metric it does not know, on the command line or in the file, is
  // refused before it starts.
  start_with({20});
  auto refused = start({"--distance", "manhattan"});
  auto out = refused->wait();
  EXPECT_EQ(out.status, 3);  // starting again cannot help
  EXPECT_NE(out.err.find("--distance"), std::string::npos) << out.err;
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(Autoqueue, NeverDeletesNorMovesAndLeavesTheUsersSongsAlone) {
  start_with({10, 30});
  auto service = start({"--ahead", "4"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 5; }));
  // The user adds, deletes one of the service's songs, and moves songs.
  server_->add(song(0));
  server_->command("delete 2");
  server_->command("move 1 3");
  ASSERT_TRUE(eventually([&] { return following() >= 4; }));
  std::this_thread::sleep_for(600ms);
  auto q = queue();
  EXPECT_EQ(q[0], song(10));
  no_repeats(q);
  // The user's songs are where the user put them.
  auto at = [&](const std::string& f) { return std::ranges::find(q, f) - q.begin(); };
  EXPECT_LT(at(song(30)), at(song(0)));
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
  // The service's connection sent no command that changes what is queued.
  for (const auto& client : server_->commands()) {
    if (std::ranges::find(client, "subscribe \"velmix-autoqueue\"") == client.end()) continue;
    for (const auto& line : client) {
      for (const char* banned : {"delete", "move", "clear", "shuffle", "swap", "prio"}) {
        EXPECT_FALSE(line.starts_with(banned)) << line;
      }
    }
  }
}

TEST_F(Autoqueue, AClearThenAddIsNotInterrupted) {
  start_with({5});
  auto service = start({"--ahead", "2", "--debounce", "1"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; })) << logs(*service);
  server_->clear_queue();
  for (int i : {30, 31, 32, 33}) {
    std::this_thread::sleep_for(150ms);
    server_->add(song(i));
  }
  server_->play(0);
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; }));
  std::this_thread::sleep_for(1500ms);
  auto q = queue();
  ASSERT_GE(q.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(q.begin(), q.begin() + 4),
            (std::vector<std::string>{song(30), song(31), song(32), song(33)}));
  stop(*service);
}

TEST_F(Autoqueue, RandomSingleAndRepeatPauseItConsumeWorks) {
  start_with({20});
  server_->command("random 1");
  auto service = start({"--ahead", "2"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(queue().size(), 1u);
  server_->command("random 0");
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; }));
  for (const char* mode : {"single", "repeat"}) {
    server_->command(std::string(mode) + " 1");
    server_->command("next");
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(following(), 1u) << mode;
    server_->command(std::string(mode) + " 0");
    ASSERT_TRUE(eventually([&] { return following() == 2; })) << mode;
  }
  // Consume mode removes each song once played: counted by position, the
  // songs ahead stay two.
  server_->command("consume 1");
  for (int change = 0; change < 3; ++change) {
    const std::string consumed = queue()[std::stoul(*status_field("song"))];
    server_->command("next");
    ASSERT_TRUE(eventually([&] {
      auto q = queue();
      return following() == 2 && std::ranges::find(q, consumed) == q.end();
    })) << change
        << ::testing::PrintToString(queue()) << logs(*service);
  }
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0);
  auto said = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = out.err.find(text); at != std::string::npos; at = out.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(said("random mode is on"), 1u) << out.err;
}

TEST_F(Autoqueue, HistoryIsKeptAcrossARestartAndPlayedSongsAreNotQueuedAgain) {
  start_with({20});
  auto service = start({"--ahead", "1", "--follow-last"});
  std::vector<std::string> played{song(20)};
  for (int change = 0; change < 3; ++change) {
    ASSERT_TRUE(eventually([&] { return following() == 1; }));
    server_->command("next");
    ASSERT_TRUE(eventually([&] { return status_field("song").has_value(); }));
    played.push_back(queue()[std::stoul(*status_field("song"))]);
  }
  ASSERT_TRUE(eventually([&] { return following() == 1; }));
  stop(*service);

  // A new queue around the same songs: none of the played ones comes back.
  start_with_files({played.back()});
  auto again = start({"--ahead", "6", "--follow-last"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 7; }));
  auto q = queue();
  for (std::size_t i = 1; i < q.size(); ++i) {
    EXPECT_EQ(std::ranges::find(played, q[i]), played.end()) << q[i];
  }
  stop(*again);
  auto history = integration::run_velmix(dir_, {"history"}, server_->env_socket());
  ASSERT_EQ(history.status, 0) << history.err;
  for (const auto& f : played) EXPECT_NE(history.out.find(f), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("skipped"), std::string::npos) << history.out;
  auto cleared = integration::run_velmix(dir_, {"history", "--clear"}, server_->env_socket());
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(integration::run_velmix(dir_, {"history"}, server_->env_socket()).out, "");
}

// Plays that ran their length count; a "next" soon after the start is a
// skip, and two of them in the last month leave the song out.
TEST_F(Autoqueue, ASkipIsRecordedAndObeyed) {
  {
    auto history = velmo::PlayHistory::open(dir_ / "history.db");
    ASSERT_TRUE(history);
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    for (auto ago : {48h, 24h}) {
      auto row = history->record_play(song(19), now - ago);
      ASSERT_TRUE(row);
      ASSERT_TRUE(history->mark_skipped(*row));
    }
  }
  start_with({20});
  auto service = start({"--ahead", "2", "--history", "0", "--history-songs", "0"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; }));
  // s19 is the closest to s20, but skipped twice.
  EXPECT_EQ(queue()[1], song(21));
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return following() == 2; }));
  const std::string log = logs(*service);
  auto history = velmo::PlayHistory::open(dir_ / "history.db");
  ASSERT_TRUE(history);
  auto recent = history->recent(10);
  ASSERT_TRUE(recent);
  ASSERT_GE(recent->size(), 4u) << log;
  EXPECT_EQ((*recent)[1].path, song(20)) << log;
  EXPECT_TRUE((*recent)[1].skipped) << log;
  EXPECT_FALSE((*recent)[0].skipped) << log;
}

TEST_F(Autoqueue, CarriesOnWhenMpdIsStoppedAndStartedAgain) {
  server_->stop();
  auto service = start({"--ahead", "2"});
  std::this_thread::sleep_for(700ms);
  server_->start();
  start_with({20});
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; }));
  for (int round = 0; round < 2; ++round) {
    server_->stop();
    std::this_thread::sleep_for(300ms);
    server_->start();
    server_->command("play");
    server_->command("next");
    ASSERT_TRUE(eventually([&] { return following() == 2; })) << round;
  }
  std::this_thread::sleep_for(500ms);
  no_repeats(queue());
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0);
  // One line per outage (the first at start), one per return.
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = out.err.find(text); at != std::string::npos; at = out.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("MPD is not reachable"), 3u) << out.err;
  EXPECT_EQ(count("MPD is back"), 3u) << out.err;
}

// A song that stops and plays again, here across MPD stopping and starting
// again and the service seeing it stopped, is one play, not a skip and a
// second play.
TEST_F(Autoqueue, AStopAndAnMpdRestartAreNoNewPlay) {
  start_with({20});
  auto service = start({"--ahead", "1"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 2; })) << logs(*service);
  server_->stop();
  std::this_thread::sleep_for(300ms);
  server_->start();
  server_->command("stop");
  // Subscribed again: it has seen the player stopped.
  ASSERT_TRUE(eventually([&] {
    auto channels = server_->command("channels");
    return std::ranges::find(channels, "channel: velmix-autoqueue") != channels.end();
  })) << logs(*service);
  std::this_thread::sleep_for(300ms);
  server_->command("play");
  std::this_thread::sleep_for(300ms);
  stop(*service);
  auto history = velmo::PlayHistory::open(dir_ / "history.db");
  ASSERT_TRUE(history);
  auto plays = history->recent(10);
  ASSERT_TRUE(plays);
  ASSERT_EQ(plays->size(), 1u) << ::testing::PrintToString(*plays);
  EXPECT_EQ(plays->front().path, song(20));
  EXPECT_FALSE(plays->front().skipped);
}

TEST_F(Autoqueue, NewSongsAreAnalysedAndBecomeCandidates) {
  start_with({20});
  auto service = start({"--ahead", "1", "--follow-last"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 2; }));
  // Two real tones, far from every stored song (and not so close to each
  // other that one would count as the duplicate of the other).
  velmix_test::make_tone(server_->music_dir() / "new1.flac", 5, 440.0);
  velmix_test::make_tone(server_->music_dir() / "new2.flac", 4, 1760.0);
  server_->update();
  auto library = [&] { return velmix::VelmoLibrary::from_config_path(dir_ / "config.json"); };
  ASSERT_TRUE(eventually(
      [&] {
        auto l = library();
        auto songs = l ? l->analyzed_songs() : velmo::Result<std::vector<velmo::LibrarySong>>{};
        return songs && songs->size() == kSongs + 2;
      },
      60s));
  std::this_thread::sleep_for(500ms);
  start_with_files({"new1.flac"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 2; }));
  EXPECT_EQ(queue().back(), "new2.flac");
  stop(*service);
}

TEST_F(Autoqueue, EndsWithinASecondOfSigtermWhetherMpdIsUpOrNot) {
  start_with({20});
  for (bool up : {true, false}) {
    if (!up) server_->stop();
    auto service = start();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(service->running());
    const auto sent = std::chrono::steady_clock::now();
    service->signal(SIGTERM);
    auto out = service->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << (up ? "up" : "down");
    EXPECT_EQ(out.status, 0) << out.err;
  }
}

TEST_F(Autoqueue, ASecondServiceForTheSameMpdIsRefusedUnlessForced) {
  start_with({20});
  auto first = start();
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; }));
  auto second = start();
  auto refused = second->wait();
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("another velmix autoqueue is already running"), std::string::npos) << refused.err;
  auto forced = start({"--force"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(forced->running());
  stop(*forced);
  // Messages on the channel control the first one.
  server_->command("sendmessage velmix-autoqueue pause");
  server_->command("next");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(following(), 2u);
  server_->command("sendmessage velmix-autoqueue status");
  server_->command("sendmessage velmix-autoqueue resume");
  ASSERT_TRUE(eventually([&] { return following() == 3; }));
  auto out = stop(*first);
  EXPECT_NE(out.err.find("paused by a message"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("status: paused"), std::string::npos) << out.err;
}

}  // namespace
