// The play history file: plays and skips kept across connections, the
// windows of recent plays and of skips, and the added entries.

#include <gtest/gtest.h>

#include "support.h"
#include "velmo/library/history.h"

namespace {

using namespace std::chrono_literals;
using velmo::HistoryTime;
using velmo::PlayHistory;

HistoryTime t(int seconds) { return HistoryTime(std::chrono::seconds(seconds)); }

TEST(History, PlaysSkipsAndAddedEntriesSurviveReopening) {
  velmix_test::TempDir dir;
  const auto path = PlayHistory::path_beside(dir / "songs.db");
  EXPECT_EQ(path, dir / "history.db");
  {
    auto h = PlayHistory::open(path);
    ASSERT_TRUE(h) << h.error().to_string();
    for (int i = 0; i < 6; ++i) {
      auto row = h->record_play("s" + std::to_string(i % 3), t(1000 + 100 * i));
      ASSERT_TRUE(row);
      if (i % 3 == 1) {
        ASSERT_TRUE(h->mark_skipped(*row));
      }
    }
    ASSERT_TRUE(h->remember_added({{7, "a"}, {8, "b"}, {9, "c"}}));
  }
  auto h = PlayHistory::open(path);
  ASSERT_TRUE(h);
  auto recent = h->recent(2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].path, "s2");
  EXPECT_EQ((*recent)[0].started, t(1500));
  EXPECT_TRUE((*recent)[1].skipped);

  // Played since 1350, or among the last 4 plays (from 1200 on): each song
  // once, with its last play, oldest first.
  auto played = h->played(t(1350), 4);
  ASSERT_TRUE(played);
  EXPECT_EQ(*played, (std::vector<velmo::LastPlay>{{"s0", t(1300)}, {"s1", t(1400)}, {"s2", t(1500)}}));
  played = h->played(t(1450), 1);
  ASSERT_TRUE(played);
  EXPECT_EQ(*played, (std::vector<velmo::LastPlay>{{"s2", t(1500)}}));

  EXPECT_EQ(*h->skipped(t(0), 2), (std::vector<velmo::LastPlay>{{"s1", t(1400)}}));
  EXPECT_TRUE(h->skipped(t(1200), 2)->empty());

  ASSERT_TRUE(h->keep_added({9, 7, 42}));
  EXPECT_EQ(*h->added(), (std::vector<velmo::AddedEntry>{{7, "a"}, {9, "c"}}));
  ASSERT_TRUE(h->clear());
  EXPECT_TRUE(h->recent(10)->empty());
  EXPECT_EQ(h->added()->size(), 2u);
}

}  // namespace
