// Learning from skips and plays: two songs skipped near X push X's
// neighbourhood out of the next songs queued, until the penalty fades;
// songs heard to their end draw theirs nearer. The events go through a real
// history file, read back as a restarted service reads it.

#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"
#include "velmix/daemon/choose.h"
#include "velmix/daemon/history_keeper.h"
#include "velmix/daemon/learn.h"

namespace {

using namespace std::chrono_literals;
using velmo::HistoryTime;

std::string a(int i) { return "a" + std::to_string(i) + ".flac"; }
std::string b(int i) { return "b" + std::to_string(i) + ".flac"; }

// The seed s at the origin; a0..a39 on a line 10 from it, b0..b39 on a
// line 11 from it on the other side. Song to song, the walk from s goes
// down the a line: a0 (X), a1, a2...
velmix::CandidatePool two_lines() {
  std::vector<velmo::LibrarySong> songs;
  auto add = [&](const std::string& file, float x, float y) {
    velmo::LibrarySong s;
    s.song.path = "/music/" + file;
    for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
    s.song.analysis.at(0) = x;
    s.song.analysis.at(1) = y;
    songs.push_back(s);
  };
  add("s.flac", 0, 0);
  for (int i = 0; i < 40; ++i) add(a(i), 10, 0.1f * static_cast<float>(i));
  for (int i = 0; i < 40; ++i) add(b(i), -11, 0.1f * static_cast<float>(i));
  auto pool = velmix::CandidatePool::from_candidates(std::move(songs), "/music", {});
  EXPECT_TRUE(pool);
  return std::move(*pool);
}

enum class Than { Fewer, Same, More };

struct Case {
  const char* name;
  std::vector<std::string> skipped;  // in this order, a minute apart
  std::vector<std::string> heard;
  std::chrono::seconds since;  // from the last event to the top-up
  Than x_songs;                // X's neighbourhood among the ten, against no events
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Learn : public ::testing::TestWithParam<Case> {
 protected:
  // The ten songs a top-up after the queue's "s" appends, the service's
  // way: the history's plays held back, the learnt stretch applied, at
  // `now`.
  std::vector<std::string> ten_after(velmix::HistoryKeeper& history, HistoryTime now, bool learn) {
    velmix::ChoiceInput in;
    in.pool = &pool_;
    in.base = "/music";
    in.need = 10;
    in.builder = &velmo::euclidean_builder();
    in.follow_last = true;
    in.queue = {{"s.flac", 0, 1}};
    in.current = 0;
    in.played = history.played(now - 8h, 200);
    std::vector<float> stretch;
    if (learn) {
      stretch = learning_.stretch(pool_, "/music", velmix::learn_events(history.recent(1000), std::nullopt, now), now);
      in.stretch = &stretch;
    }
    return velmix::choose_songs(in);
  }

  // How many of the files are among the 30 songs closest to a0 (X), a0 too.
  static std::size_t of_x(const std::vector<std::string>& files) {
    return static_cast<std::size_t>(std::ranges::count_if(
        files, [](const std::string& f) { return f.starts_with("a") && std::stoi(f.substr(1)) <= 30; }));
  }

  velmix::CandidatePool pool_ = two_lines();
  velmix::Learning learning_;
};

TEST_P(Learn, TheNextTenSongsHoldXsNeighbourhoodAsTheEventsWeigh) {
  const Case& c = GetParam();
  velmix_test::TempDir dir;
  const HistoryTime start{std::chrono::seconds(1'800'000'000)};
  HistoryTime t = start;
  {
    velmix::HistoryKeeper history(dir / "history.db");
    for (const auto& file : c.heard) {
      history.record_play(file, t);
      t += 1min;
    }
    for (const auto& file : c.skipped) {
      history.mark_skipped(history.record_play(file, t));
      t += 1min;
    }
  }
  // A service started again reads what it learnt from the file.
  velmix::HistoryKeeper history(dir / "history.db");
  const HistoryTime now = t + c.since;
  velmix::HistoryKeeper empty(dir / "none.db");
  const std::size_t baseline = of_x(ten_after(empty, now, true));
  EXPECT_EQ(baseline, 10u) << "with nothing learnt the walk goes down X's line";
  const auto ten = ten_after(history, now, true);
  const std::size_t learnt = of_x(ten);
  switch (c.x_songs) {
    case Than::Fewer:
      EXPECT_LT(learnt, baseline) << ::testing::PrintToString(ten);
      break;
    case Than::Same:
      EXPECT_EQ(learnt, baseline) << ::testing::PrintToString(ten);
      break;
    case Than::More:
      EXPECT_GT(learnt, baseline) << ::testing::PrintToString(ten);
      break;
  }
  // Without learning the events count only as plays held back.
  EXPECT_EQ(of_x(ten_after(history, now, false)), baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Events, Learn,
    ::testing::Values(Case{"TwoSkipsNearXPushItAway", {a(0), a(1)}, {}, 1min, Than::Fewer},
                      Case{"HalfFadedStillPushes", {a(0), a(1)}, {}, 6h, Than::Fewer},
                      Case{"FadedAfterTheHorizon", {a(0), a(1)}, {}, 49h, Than::Same},
                      Case{"SkipsFarFromXLeaveIt", {b(0), b(1)}, {}, 1min, Than::Same},
                      Case{"HeardNearTheOtherLineDrawsItNearer", {}, {b(0), b(1)}, 1min, Than::Fewer},
                      Case{"HeardNearXKeepsIt", {}, {a(0), a(1)}, 1min, Than::Same}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The fading itself, from the penalty of a fresh skip: half of it after one
// half-life, next to nothing after eight, none past the horizon.
TEST(LearnFading, ThePushHalvesEachHalfLife) {
  velmix::CandidatePool pool = two_lines();
  velmix::Learning learning;
  const HistoryTime t{std::chrono::seconds(1'800'000'000)};
  const std::vector<velmix::LearnEvent> skip{{a(0), t, true}};
  auto push_on_x = [&](std::chrono::seconds age) {
    auto stretch = learning.stretch(pool, "/music", skip, t + age);
    return stretch.empty() ? 0.0f : stretch[*pool.find("/music/" + a(0))] - 1.0f;
  };
  EXPECT_FLOAT_EQ(push_on_x(0s), 1.0f);
  EXPECT_FLOAT_EQ(push_on_x(6h), 0.5f);
  EXPECT_NEAR(push_on_x(48h), 1.0f / 256, 1e-6);
  EXPECT_EQ(push_on_x(49h), 0.0f);
  // A song outside X's 30 closest is untouched.
  auto fresh = learning.stretch(pool, "/music", skip, t);
  EXPECT_EQ(fresh[*pool.find("/music/" + a(35))], 1.0f);
  EXPECT_EQ(fresh[*pool.find("/music/" + b(0))], 1.0f);
}

// A long history is taken in over several top-ups, the newest events first.
TEST(LearnFading, NeighbourhoodsBeyondTheBudgetWaitForTheNextTopUp) {
  velmix::CandidatePool pool = two_lines();
  velmix::Learning learning(velmix::LearnParams{.measure_at_once = 1});
  const HistoryTime t{std::chrono::seconds(1'800'000'000)};
  const std::vector<velmix::LearnEvent> newest_first{{b(0), t + 1min, true}, {a(0), t, true}};
  const auto a0 = *pool.find("/music/" + a(0));
  const auto b0 = *pool.find("/music/" + b(0));
  auto first = learning.stretch(pool, "/music", newest_first, t + 1min);
  EXPECT_GT(first[b0], 1.0f);
  EXPECT_EQ(first[a0], 1.0f);
  auto second = learning.stretch(pool, "/music", newest_first, t + 1min);
  EXPECT_GT(second[b0], 1.0f);
  EXPECT_GT(second[a0], 1.0f);
}

}  // namespace
