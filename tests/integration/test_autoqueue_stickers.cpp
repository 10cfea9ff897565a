// `velmix autoqueue --stickers`: plays and skips counted in MPD's sticker
// database for other clients, and an MPD without one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "autoqueue.h"

namespace {

using namespace autoqueue_test;
using velmix_test::MpdServer;

// With --stickers, the service counts plays and skips in MPD's stickers for
// other clients: by the history's own rules, beside the stickers it must
// never touch.
class AutoqueueStickers : public Service {
 protected:
  void SetUp() override {
    velmix_test::MpdServerOptions options;
    options.stickers = sticker_database();
    options.log_commands = true;
    make_library(songs(), options);
  }
  virtual bool sticker_database() const { return true; }
  // Four short songs, then twelve long ones.
  static std::vector<SongFile> songs() {
    std::vector<SongFile> out;
    for (int i = 0; i < 4; ++i) out.push_back({short_song(i), 2s});
    auto more = long_songs(12);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  std::map<std::string, std::string> stickers(const std::string& file) const {
    std::map<std::string, std::string> out;
    for (const auto& line : server_->command("sticker list song " + MpdServer::quote(file))) {
      const auto eq = line.find('=');
      if (line.starts_with("sticker: ") && eq != std::string::npos) out[line.substr(9, eq - 9)] = line.substr(eq + 1);
    }
    return out;
  }
  // How many whole reads of a sticker ("sticker find") MPD was sent.
  std::size_t sticker_finds() const {
    std::size_t n = 0;
    for (const auto& client : server_->commands()) {
      for (const auto& line : client) {
        n += line.starts_with("sticker find ") || line.starts_with("sticker \"find\" ") ? 1 : 0;
      }
    }
    return n;
  }
};

class AutoqueueNoStickers : public AutoqueueStickers {
 protected:
  bool sticker_database() const override { return false; }
};

TEST_F(AutoqueueStickers, PlaysAndSkipsAreCountedAndOtherStickersLeftAlone) {
  server_->set_sticker(short_song(0), "rating", "8");
  server_->set_sticker(short_song(0), "like", "2");
  server_->set_sticker(short_song(1), "playCount", "4");
  server_->set_sticker(short_song(1), "lastSkipped", "1000");
  // The first song waits, paused, for the service to have seen it: a
  // service slow to start must not miss it.
  start_with({short_song(0), short_song(1), long_song(7), long_song(8)});
  server_->command("pause 1");
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto service = start({"--ahead", "1", "--stickers"});
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  server_->command("pause 0");
  ASSERT_TRUE(eventually([&] { return status_field("song") == "2"; }, 10s));
  std::this_thread::sleep_for(1500ms);
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return status_field("song") == "3"; }));
  ASSERT_TRUE(eventually([&] { return stickers(long_song(7)).contains("lastSkipped"); }));
  auto out = stop(*service);
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto time_now = [&](const std::string& text) {
    const long long t = std::stoll(text);
    return t >= before && t <= after;
  };

  auto first = stickers(short_song(0));
  EXPECT_EQ(first["playCount"], "1") << out.err;
  EXPECT_TRUE(time_now(first["lastPlayed"])) << first["lastPlayed"];
  EXPECT_EQ(first["rating"], "8");
  EXPECT_EQ(first["like"], "2");
  EXPECT_FALSE(first.contains("skipCount"));
  // A count already there goes on; a sticker of the other kind stays.
  auto second = stickers(short_song(1));
  EXPECT_EQ(second["playCount"], "5") << out.err;
  EXPECT_EQ(second["lastSkipped"], "1000");
  auto skipped = stickers(long_song(7));
  EXPECT_EQ(skipped["skipCount"], "1") << out.err;
  EXPECT_TRUE(time_now(skipped["lastSkipped"])) << skipped["lastSkipped"];
  EXPECT_FALSE(skipped.contains("playCount"));
  // The song still playing is neither yet.
  EXPECT_TRUE(stickers(long_song(8)).empty());
  EXPECT_EQ(out.err.find(" warning "), std::string::npos) << out.err;
}

// The service's own counters wake MPD's "sticker" event after every play
// or skip, which must not cost a whole read of the marks each time; a
// listener's change still counts at the next top-up. The songs change by
// "next" alone, each one a skip the service counts: a service slowed down
// by a busy machine sees every change however late.
TEST_F(AutoqueueStickers, TheServicesOwnCountersDoNotReadTheMarksAgainButAListenersChangeCounts) {
  start_with({long_song(10), long_song(11)});
  server_->command("pause 1");
  auto service = start({"--ahead", "1", "--stickers", "--no-learn"});
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return stickers(long_song(10)).contains("skipCount"); }, 20s)) << logs(*service);
  // Once at the start (the default rules read "like" alone), never after:
  // not for the "sticker" event of the count just written either.
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  EXPECT_EQ(sticker_finds(), 1u);
  ASSERT_EQ(queue().size(), 3u) << ::testing::PrintToString(queue());

  // Every song not queued yet disliked but one: it comes next.
  const std::string added = queue().back();
  for (int i = 0; i < 4; ++i) server_->set_sticker(short_song(i), "like", "0");
  for (int i = 0; i < 10; ++i) {
    if (long_song(i) != added && i != 5) server_->set_sticker(long_song(i), "like", "0");
  }
  ASSERT_TRUE(caught_up(*service)) << logs(*service);
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << logs(*service);
  EXPECT_EQ(queue().back(), long_song(5)) << ::testing::PrintToString(queue());
  auto out = stop(*service);
  EXPECT_EQ(out.err.find(" warning "), std::string::npos) << out.err;
}

// An MPD without a sticker database refuses every write: one warning, and
// the queue is kept topped up all the same.
TEST_F(AutoqueueNoStickers, StickersMpdCannotKeepAreAWarningNotAStop) {
  start_with({short_song(0), short_song(1), short_song(2), long_song(7)});
  auto service = start({"--ahead", "1", "--stickers"});
  ASSERT_TRUE(eventually([&] { return status_field("song") == "3"; }, 15s));
  ASSERT_TRUE(eventually([&] { return following() == 1; }));
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("stickers of " + short_song(0) + " were not written"), std::string::npos) << out.err;
  EXPECT_EQ(count(out.err, "were not written"), 1u) << "said once: " << out.err;
}

}  // namespace
