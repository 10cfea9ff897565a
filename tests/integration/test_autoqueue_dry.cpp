// `velmix autoqueue` keeping the music going where it used to stop: the
// queue running out, MPD's consume mode with quick skips, a full queue, and
// a queue that holds every song the rules allow.

#include <gtest/gtest.h>
#include <signal.h>

#include "autoqueue.h"
#include "mpd_proxy.h"

namespace {

using namespace autoqueue_test;

// Four short songs, then twelve long ones.
std::vector<SongFile> mixed_songs() {
  std::vector<SongFile> songs;
  for (int i = 0; i < 4; ++i) songs.push_back({short_song(i), 2s});
  for (int i = 0; i < 12; ++i) songs.push_back({long_song(i), 600s});
  return songs;
}

class AutoqueueDry : public Service {
 protected:
  void SetUp() override { make_library(mixed_songs()); }
};

// When MPD stops at the end of the queue, the next songs follow the last one
// played, and --play plays the first of them, not the evening's first song.
TEST_F(AutoqueueDry, AQueueThatRanOutGoesOnFromTheLastSongPlayed) {
  start_with({long_song(5), short_song(3)});
  server_->play(1);
  auto service = start({"--ahead", "2", "--play"});
  // Two songs after a current one, in one status: the service's. (A queue
  // that ran out before the service came shows two songs and none current.)
  ASSERT_TRUE(eventually([&] {
    const Status s = status();
    return s.contains("song") && following(s) == 2;
  })) << logs(*service);
  server_->command("sendmessage velmix-autoqueue pause");
  ASSERT_TRUE(service->says("paused by a message")) << logs(*service);
  // Played to the end of the queue, MPD stops with no current song. The
  // last song is a short one unless the service came late and short ones
  // ran out: a long one is sought to its last seconds.
  const auto queued = server_->queue();
  const std::string last = std::to_string(queued.size() - 1);
  server_->command(queued.back().file.starts_with("t") ? "play " + last : "seek " + last + " 598");
  ASSERT_TRUE(eventually([&] { return status_field("state") == "stop" && !status_field("song"); }, 15s))
      << logs(*service);
  const auto ended = server_->queue().size();
  server_->command("sendmessage velmix-autoqueue resume");
  ASSERT_TRUE(eventually([&] { return status_field("state") == "play" && server_->queue().size() > ended; }));
  EXPECT_EQ(status_field("song"), std::to_string(ended));
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
}

// The queue runs out while the service's songs go in (the proxy holds its
// "addid" until MPD has stopped): --play plays the first of them, not the
// queue again from its first song.
TEST_F(AutoqueueDry, AQueueThatRunsOutWhileSongsGoInPlaysTheFirstOfThem) {
  velmix_test::MpdProxy proxy(*server_, dir_ / "proxy.socket");
  start_with({long_song(5), short_song(3)});
  server_->play(1);
  proxy.before("addid ", [&] {
    eventually([&] { return status_field("state") == "stop" && !status_field("song"); }, 15s);
  });
  auto service = start({"--ahead", "2", "--play"}, proxy.env());
  ASSERT_TRUE(eventually([&] { return proxy.ran() && status_field("state") == "play"; }, 20s)) << logs(*service);
  EXPECT_EQ(status_field("song"), std::string("2")) << ::testing::PrintToString(queue());
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
}

// Without --play a queue that ran out stays stopped: the songs the service
// added since are the ones to come, so --ahead of them go in once, not one
// more at every change the service's own adds make.
TEST_F(AutoqueueDry, AQueueThatRanOutWithoutPlayGetsItsSongsAheadOnce) {
  start_with({short_song(3)});
  ASSERT_TRUE(eventually([&] { return status_field("state") == "stop" && !status_field("song"); }, 15s));
  auto service = start({"--ahead", "2"});
  ASSERT_TRUE(eventually([&] { return server_->queue().size() >= 3; }, 20s)) << logs(*service);
  // The top-up the service's own add calls for has been and gone.
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  EXPECT_EQ(queue().size(), 3u) << ::testing::PrintToString(queue());
  EXPECT_EQ(status_field("state"), "stop");
  auto out = stop(*service);
  EXPECT_EQ(count(out.err, "added: "), 2u) << out.err;
}

// MPD's consume mode removes each song that ends: skips 0.3 s apart never
// leave the queue dry, nor wait out the debounce of a real edit. A service
// that waited the debounce out would run dry at the fifth skip; one that
// tops up on each change has the slack of five songs, so a loaded machine
// does not fail it.
TEST_F(AutoqueueDry, ConsumeModeWithQuickSkipsKeepsTheQueueGoing) {
  start_with({long_song(6)});
  server_->command("consume 1");
  auto service = start({"--ahead", "5", "--debounce", "6"});
  ASSERT_TRUE(eventually([&] { return following() == 5; }));
  for (int skip = 0; skip < 6; ++skip) {
    server_->command("next");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_field("state"), "play") << "after skip " << skip;
  }
  // Well before the 6 s debounce would have ended.
  EXPECT_TRUE(eventually([&] { return following() == 5; }, 2s)) << following();
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
}

// A full queue is not a missing song: nothing is left out, the warning says
// what is full, and the next change of the queue tries again.
TEST_F(AutoqueueDry, AFullQueueIsToldApartAndTriedAgain) {
  velmix_test::MpdServerOptions options;
  options.max_playlist_length = 6;
  make_library(mixed_songs(), options);
  start_with({long_song(0), long_song(1), long_song(2), long_song(3), long_song(4)});
  // Two songs wanted, room for one.
  auto service = start({"--ahead", "6"});
  ASSERT_TRUE(eventually([&] { return server_->queue().size() == 6; })) << stop(*service).err;
  std::this_thread::sleep_for(300ms);
  server_->command("delete 3:5");
  ASSERT_TRUE(eventually([&] { return server_->queue().size() == 6 && following() == 5; })) << stop(*service).err;
  auto out = stop(*service);
  EXPECT_NE(out.err.find("MPD's queue is full (its max_playlist_length)"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("MPD has no song"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("mpc update"), std::string::npos) << out.err;
}

// The rules leave the four short songs, and the queue holds them all.
// While all four are still to come nothing can be added: said once, naming
// the rule. As they play each gives way again, the one played longest ago
// first, so the music never stops; nor once the queue has run out, which
// --play starts again.
TEST_F(AutoqueueDry, AQueueHoldingEveryAllowedSongKeepsPlaying) {
  start_with({short_song(0), short_song(1), short_song(2), short_song(3)});
  auto service = start({"--ahead", "4", "--max-duration", "10", "--play"});
  // Until the fifth song plays, the music never stops. MPD plays the queue
  // in order and the service only appends, so the queue is the order the
  // songs play in: read whole from MPD, not sampled, which a loaded
  // machine could make miss a song of two seconds.
  auto position = [&] { return std::stoul(status_field("song").value_or("0")); };
  for (const auto until = std::chrono::steady_clock::now() + 30s; position() < 4;) {
    ASSERT_EQ(status_field("state"), "play") << ::testing::PrintToString(queue()) << logs(*service);
    ASSERT_LT(std::chrono::steady_clock::now(), until) << ::testing::PrintToString(queue()) << logs(*service);
    std::this_thread::sleep_for(50ms);
  }
  const auto played = queue();
  for (std::size_t i = 0; i + 4 <= played.size(); ++i) {
    EXPECT_EQ(std::set<std::string>(played.begin() + i, played.begin() + i + 4).size(), 4u)
        << i << ::testing::PrintToString(played);
  }
  for (const auto& file : played) EXPECT_TRUE(file.starts_with("t")) << file;

  server_->command("sendmessage velmix-autoqueue pause");
  ASSERT_TRUE(eventually([&] { return status_field("state") == "stop" && !status_field("song"); }, 15s));
  server_->command("sendmessage velmix-autoqueue resume");
  ASSERT_TRUE(eventually([&] { return status_field("state") == "play"; })) << logs(*service);
  auto out = stop(*service);
  EXPECT_EQ(count(out.err, "nothing to add"), 1u) << out.err;
  EXPECT_NE(out.err.find("(12 left out: 12 by --max-duration)"), std::string::npos) << out.err;
}

}  // namespace
