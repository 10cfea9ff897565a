// `velmix autoqueue` and the history: plays and skips recorded and obeyed
// across restarts of the service and of MPD, short songs played to their
// end, and a library smaller than the history window.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "autoqueue.h"
#include "velmo/library/history.h"

namespace {

using namespace autoqueue_test;

std::string song(int i) { return long_song(i); }

// Forty long songs, then four short ones.
class AutoqueueHistory : public Service {
 protected:
  void SetUp() override {
    auto songs = long_songs(40);
    for (int i = 0; i < 4; ++i) songs.push_back({short_song(i), 2s});
    make_library(songs);
  }
  using Service::start_with;
  void start_with(const std::vector<int>& songs) {
    std::vector<std::string> names;
    for (int i : songs) names.push_back(song(i));
    start_with(names);
  }
};

TEST_F(AutoqueueHistory, HistoryIsKeptAcrossARestartAndPlayedSongsAreNotQueuedAgain) {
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
  start_with({played.back()});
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
TEST_F(AutoqueueHistory, ASkipIsRecordedAndObeyed) {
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

// A song that stops and plays again, here across MPD stopping and starting
// again and the service seeing it stopped, is one play, not a skip and a
// second play.
TEST_F(AutoqueueHistory, AStopAndAnMpdRestartAreNoNewPlay) {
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

// A short song played to its end is a play, however short; a "next" early
// in a long song is a skip.
TEST_F(AutoqueueHistory, ShortSongsPlayedToTheirEndAreNoSkips) {
  // The first song waits, paused, for the service to have seen it.
  start_with({short_song(0), short_song(1), long_song(7), long_song(8)});
  server_->command("pause 1");
  auto service = start({"--ahead", "1"});
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  server_->command("pause 0");
  ASSERT_TRUE(eventually([&] { return status_field("song") == "2"; }, 10s));
  std::this_thread::sleep_for(1500ms);
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return status_field("song") == "3"; }));
  std::this_thread::sleep_for(300ms);
  auto out = stop(*service);
  auto history = velmo::PlayHistory::open(dir_ / "history.db");
  ASSERT_TRUE(history);
  auto plays = history->recent(10);
  ASSERT_TRUE(plays);
  std::map<std::string, bool> skipped;
  for (const auto& play : *plays) skipped[play.path] = play.skipped;
  EXPECT_EQ(skipped, (std::map<std::string, bool>{
                         {short_song(0), false}, {short_song(1), false}, {long_song(7), true}, {long_song(8), false}}))
      << out.err;
  EXPECT_NE(out.err.find("played: " + short_song(0)), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("skipped: " + long_song(7)), std::string::npos) << out.err;
}

// A history.db that cannot be opened for writing, even by root (here a
// folder in its place): the service starts all the same, says so once
// naming the file, goes on queueing, and writes what it kept in memory once
// the file can be made. A full tmpfs is the other way in; mounting one needs
// rights a test machine may not give, and this fault is the same one.
TEST_F(AutoqueueHistory, AHistoryThatCannotBeWrittenIsAWarningAndIsWrittenOnceItCan) {
  const auto path = dir_ / "history.db";
  fs::create_directories(path);
  // The first song waits, paused, for the service to have seen it.
  start_with({short_song(0), short_song(1), short_song(2), long_song(9)});
  server_->command("pause 1");
  auto service = start({"--ahead", "2"});
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  server_->command("pause 0");
  ASSERT_TRUE(eventually([&] { return status_field("song") == "1"; }, 10s)) << logs(*service);
  ASSERT_TRUE(eventually([&] { return following() == 2; })) << logs(*service);
  fs::remove(path);
  ASSERT_TRUE(eventually([&] { return status_field("song") == "3"; }, 10s)) << logs(*service);
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(path); })) << logs(*service);
  std::this_thread::sleep_for(300ms);
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
  const std::string warned = "the history '" + path.string() + "' cannot be written";
  const auto first = out.err.find(warned);
  EXPECT_NE(first, std::string::npos) << out.err;
  EXPECT_EQ(out.err.find(warned, first + 1), std::string::npos) << "said once:\n" << out.err;
  auto history = velmo::PlayHistory::open(path);
  ASSERT_TRUE(history);
  auto plays = history->recent(10);
  ASSERT_TRUE(plays);
  std::vector<std::string> played;
  for (const auto& play : *plays) played.push_back(play.path);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(std::ranges::find(played, short_song(i)), played.end()) << short_song(i) << "\n" << out.err;
  }
}

// A library smaller than the history window (five songs; the window is 200
// plays and 8 hours): once each has played, the songs come back oldest play
// first, and the music never stops. The history counts in whole seconds, so
// the changes come more than a second apart.
class AutoqueueSmallLibrary : public Service {
 protected:
  void SetUp() override { make_library(long_songs(5)); }
};

TEST_F(AutoqueueSmallLibrary, SongsComeBackOldestPlayFirst) {
  start_with({song(0)});
  auto service = start({"--ahead", "1"});
  std::vector<std::string> played{song(0)};
  for (int change = 0; change < 8; ++change) {
    ASSERT_TRUE(eventually([&] { return following() == 1; }))
        << change << ::testing::PrintToString(played) << logs(*service);
    std::this_thread::sleep_for(1100ms);
    server_->command("next");
    played.push_back(current());
    EXPECT_EQ(status_field("state"), "play") << change;
  }
  // Any five plays in a row are the five songs: each came back only once
  // the other four had played since.
  for (std::size_t i = 0; i + 5 <= played.size(); ++i) {
    EXPECT_EQ(std::set<std::string>(played.begin() + i, played.begin() + i + 5).size(), 5u)
        << i << ::testing::PrintToString(played);
  }
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(count(out.err, "nothing to add"), 0u) << out.err;
}

}  // namespace
