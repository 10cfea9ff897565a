// `velmix autoqueue` choosing what to add: the closest songs after each
// song change, the playlist rules, SIGHUP, the metric, the user's own edits
// (one made while a top-up adds too) and MPD's modes.

#include <gtest/gtest.h>
#include <signal.h>

#include <tuple>

#include "autoqueue.h"
#include "mpd_proxy.h"

namespace {

using namespace autoqueue_test;

constexpr int kSongs = 40;

std::string song(int i) { return long_song(i); }

class Autoqueue : public Service {
 protected:
  void SetUp() override {
    velmix_test::MpdServerOptions options;
    options.log_commands = true;
    make_library(long_songs(kSongs), options);
  }
  using Service::start_with;
  void start_with(const std::vector<int>& songs) {
    std::vector<std::string> names;
    for (int i : songs) names.push_back(song(i));
    start_with(names);
  }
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

// Someone else edits the queue while a top-up adds: here the user deletes
// the last song just before the service's "addid" reaches MPD (the proxy
// holds it meanwhile). Nothing is undone, and the next top-up waits out the
// debounce: the song the user deleted is not queued again at once.
TEST_F(Autoqueue, AnEditWhileATopUpAddsIsWaitedOut) {
  velmix_test::MpdProxy proxy(*server_, dir_ / "proxy.socket");
  start_with({20});
  auto service = start({"--ahead", "2", "--debounce", "1.5"}, proxy.env());
  ASSERT_TRUE(eventually([&] { return following() == 2; })) << logs(*service);
  std::this_thread::sleep_for(300ms);
  const auto before = queue();
  const std::string deleted = before.back();
  proxy.before("addid ", [&] { server_->command("delete 2"); });
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return proxy.ran() && queue().size() == 3; })) << logs(*service);
  const auto edited = queue();
  EXPECT_EQ(edited[1], before[1]);
  EXPECT_NE(edited[2], deleted);
  // Within the debounce nothing more comes, whatever is short.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(queue(), edited);
  ASSERT_TRUE(eventually([&] { return following() == 2; }, 5s)) << logs(*service);
  EXPECT_EQ(std::ranges::count(queue(), deleted), 0) << ::testing::PrintToString(queue());
  auto out = stop(*service);
  EXPECT_NE(out.err.find("someone else changed the queue while songs were added"), std::string::npos) << out.err;
}

// A "pause" holds from the moment MPD has it, whenever the service reads
// it: sent while the service starts and checks the channel for another one
// (before its first "readmessages"), or just before a top-up reads the
// status that shows a song change (before its "plchanges"), its own event
// coming after the change's. The proxy sends it at that point.
TEST_F(Autoqueue, APauseHoldsFromWhenMpdHasIt) {
  struct Case {
    std::string name;
    std::string before;  // the service's command the pause goes just before
    bool at_start;       // sent as the service starts, else at a song change
  };
  for (const Case& c : {Case{"while the service starts", "readmessages", true},
                        Case{"before the change a top-up sees", "plchanges", false}}) {
    SCOPED_TRACE(c.name);
    velmix_test::MpdProxy proxy(*server_, dir_ / "proxy.socket");
    start_with({20});
    auto pause = [&] { server_->command("sendmessage velmix-autoqueue pause"); };
    if (c.at_start) proxy.before(c.before, pause);
    auto service = start({"--ahead", "2"}, proxy.env());
    if (!c.at_start) {
      ASSERT_TRUE(eventually([&] { return following() == 2; })) << logs(*service);
      std::this_thread::sleep_for(300ms);
      proxy.before(c.before, pause);
      server_->command("next");
    }
    ASSERT_TRUE(eventually([&] { return proxy.ran(); })) << logs(*service);
    ASSERT_TRUE(service->says("paused by a message")) << logs(*service);
    // A while for a wrong add to show.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(following(), c.at_start ? 0u : 1u) << ::testing::PrintToString(queue());
    server_->command("sendmessage velmix-autoqueue resume");
    ASSERT_TRUE(eventually([&] { return following() == 2; })) << logs(*service);
    auto out = stop(*service);
    EXPECT_EQ(out.status, 0) << out.err;
  }
}

TEST_F(Autoqueue, RandomSingleAndRepeatPauseItConsumeWorks) {
  start_with({20});
  server_->command("random 1");
  auto service = start({"--ahead", "2"});
  // Once the service has seen random mode, a while for a wrong add to show.
  ASSERT_TRUE(service->says("random mode is on")) << logs(*service);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(queue().size(), 1u);
  server_->command("random 0");
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; }));
  int modes_said = 0;
  for (const char* mode : {"single", "repeat"}) {
    server_->command(std::string(mode) + " 1");
    const std::string left = current();
    server_->command("next");
    ASSERT_TRUE(service->says("single or repeat mode is on", ++modes_said)) << mode << logs(*service);
    ASSERT_TRUE(service->says("skipped: " + left)) << mode << logs(*service);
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

}  // namespace
