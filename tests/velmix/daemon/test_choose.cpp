// Choosing the songs of a top-up: the seeds drifting towards the user's own
// choice, what the queue and the history leave out, and the history giving
// way oldest first.

#include <gtest/gtest.h>

#include <set>

#include "velmix/daemon/choose.h"

namespace {

using namespace std::chrono_literals;
using velmix::ChoiceInput;
using velmix::MpdQueueEntry;

std::string song(int i) { return "s" + std::to_string(i) + ".flac"; }

// s0..s19 on a line, ever further apart (feature 0 is i squared), so that
// from s_k the closest is s_(k-1), then s_(k+1), s_(k-2)...
velmix::CandidatePool line_pool() {
  std::vector<velmo::LibrarySong> songs;
  for (int i = 0; i < 20; ++i) {
    velmo::LibrarySong s;
    s.song.path = "/music/" + song(i);
    for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
    s.song.analysis.at(0) = static_cast<float>(i * i);
    songs.push_back(s);
  }
  auto pool = velmix::CandidatePool::from_candidates(std::move(songs), "/music", {});
  EXPECT_TRUE(pool);
  return std::move(*pool);
}

class Choose : public ::testing::Test {
 protected:
  ChoiceInput input(std::vector<int> queue, std::size_t need) {
    ChoiceInput in;
    in.pool = &pool_;
    in.base = "/music";
    in.need = need;
    in.builder = &velmo::euclidean_builder();
    unsigned id = 100;
    for (unsigned pos = 0; pos < queue.size(); ++pos) in.queue.push_back({song(queue[pos]), pos, id++});
    return in;
  }
  velmix::CandidatePool pool_ = line_pool();
};

TEST_F(Choose, EachSongClosestToTheOneBeforeFromTheQueuesLastLeavingOutWhatIsQueued) {
  auto in = input({10, 12}, 3);
  in.follow_last = true;
  // From s12: s11; from s11 (s10 and s12 queued): s9; from s9: s8.
  EXPECT_EQ(velmix::choose_songs(in), (std::vector<std::string>{song(11), song(9), song(8)}));
}

TEST_F(Choose, SeedsAreTheLastSongAndTheUsersLastChoice) {
  auto in = input({2, 15, 16}, 1);
  // The service added s15 and s16; s2 is the user's.
  in.added = {{101, song(15)}, {102, song(16)}};
  EXPECT_EQ(velmix::choose_seeds(in), (std::vector<velmix::CandidatePool::Index>{16, 2}));
  in.follow_last = true;
  EXPECT_EQ(velmix::choose_seeds(in), (std::vector<velmix::CandidatePool::Index>{16}));
  // An id reused for another file is not the service's: s16 is then the
  // user's, and the one seed.
  in.follow_last = false;
  in.added = {{101, song(15)}, {102, song(9)}};
  EXPECT_EQ(velmix::choose_seeds(in), (std::vector<velmix::CandidatePool::Index>{16}));
  // No analysed song in the queue: no seed.
  auto unknown = input({}, 1);
  unknown.queue.push_back({"elsewhere.flac", 0, 1});
  EXPECT_TRUE(velmix::choose_seeds(unknown).empty());
  EXPECT_TRUE(velmix::choose_songs(unknown).empty());
}

TEST_F(Choose, HistoryAndSkipsAreLeftOutUntilTooFewAreLeftThenTheLongestAgoGiveWay) {
  auto in = input({10}, 2);
  in.follow_last = true;
  auto t = [](int s) { return velmo::HistoryTime(std::chrono::seconds(s)); };
  in.played = {{song(11), t(1)}, {song(9), t(2)}};
  in.skipped = {{song(12), t(3)}};
  in.refused = {song(8)};
  // From s10 (100): s9 (81), s11 (121), s8 (64), s12 (144) held back, then
  // s7 (49); from s7: s6 (36).
  EXPECT_EQ(velmix::choose_songs(in), (std::vector<std::string>{song(7), song(6)}));
  // A song the service queued lately and that left the queue unseen.
  in.queued = {song(7)};
  EXPECT_EQ(velmix::choose_songs(in), (std::vector<std::string>{song(6), song(5)}));
  in.queued.clear();

  // Three songs in all beside the queued one: each gives way by the last
  // time it was held back for, plays and skips alike; ties go to the closer
  // song whatever the order or the paths; those let back in come in the
  // order they give way, so that two songs asked at once are the two one
  // after the other would have been.
  std::vector<velmo::LibrarySong> few;
  for (int i : {10, 11, 9, 12}) few.push_back(pool_.song(static_cast<velmix::CandidatePool::Index>(i)));
  pool_ = *velmix::CandidatePool::from_candidates(std::move(few), "/music", {});
  in.refused.clear();
  struct Case {
    const char* name;
    std::vector<velmo::LastPlay> played;
    std::vector<velmo::LastPlay> skipped;
    std::size_t need;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"longest-ago play first", {{song(11), t(1)}, {song(9), t(2)}}, {{song(12), t(3)}}, 1, {song(11)}},
      {"then the next", {{song(11), t(1)}, {song(9), t(2)}}, {{song(12), t(3)}}, 2, {song(11), song(9)}},
      {"all of them", {{song(11), t(1)}, {song(9), t(2)}}, {{song(12), t(3)}}, 5, {song(11), song(9), song(12)}},
      {"a skip longer ago than the plays", {{song(11), t(5)}, {song(9), t(6)}}, {{song(12), t(3)}}, 1, {song(12)}},
      {"a tie goes to the closer", {{song(12), t(1)}, {song(11), t(1)}, {song(9), t(1)}}, {}, 1, {song(9)}},
      {"the latest reason counts", {{song(12), t(1)}, {song(11), t(4)}, {song(9), t(5)}}, {{song(12), t(6)}}, 1,
       {song(11)}},
  };
  for (const Case& c : cases) {
    in.played = c.played;
    in.skipped = c.skipped;
    in.need = c.need;
    EXPECT_EQ(velmix::choose_songs(in), c.expected) << c.name;
  }
}

// Only the current song and those after it count as queued: the songs
// before it give way as the history does; with nothing left at all, the
// choice says what left nothing.
TEST_F(Choose, SongsBeforeTheCurrentOneGiveWayAndNothingLeftIsNamed) {
  std::vector<velmo::LibrarySong> few;
  for (int i : {10, 11, 9, 12}) few.push_back(pool_.song(static_cast<velmix::CandidatePool::Index>(i)));
  auto t = [](int s) { return velmo::HistoryTime(std::chrono::seconds(s)); };
  pool_ = *velmix::CandidatePool::from_candidates(few, "/music", {});
  auto in = input({9, 11, 12, 10}, 1);
  in.follow_last = true;
  in.played = {{song(9), t(1)}, {song(11), t(2)}, {song(12), t(3)}};

  in.current = 0;
  auto none = velmix::choose(in);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.nothing_left, "every analysed song is already in the queue from the current one on");
  in.current.reset();
  EXPECT_EQ(velmix::choose(in).nothing_left, "every analysed song is already in the queue from the current one on");

  // s10 plays last: the three before it come back, the longest-ago play first.
  in.current = 3;
  auto chosen = velmix::choose(in);
  EXPECT_EQ(chosen.files, std::vector<std::string>{song(9)});
  EXPECT_TRUE(chosen.nothing_left.empty());
  in.current = 2;
  EXPECT_EQ(velmix::choose_songs(in), std::vector<std::string>{song(9)});
  in.current = 1;
  EXPECT_EQ(velmix::choose_songs(in), std::vector<std::string>{song(9)});
  // The queue ran out (its length given as the current place): every song
  // in it has played and gives way, all but the last one, which the songs
  // follow and which is no song to follow itself.
  in.current = 4;
  in.need = 4;
  auto after_end = velmix::choose_songs(in);
  EXPECT_EQ(std::set<std::string>(after_end.begin(), after_end.end()),
            (std::set<std::string>{song(9), song(11), song(12)}));
  in.need = 1;

  // The rules leave nothing: they are named, with what they left out.
  velmo::PlaylistRules rules;
  rules.min_duration = 10;
  pool_ = *velmix::CandidatePool::from_candidates(few, "/music", rules);
  in.rules = &rules;
  in.current = 3;
  EXPECT_EQ(velmix::choose(in).nothing_left, "the rules leave out every analysed song (4 by --min-duration)");
  rules.min_duration.reset();
  rules.exclude_path = {"s9.flac"};
  pool_ = *velmix::CandidatePool::from_candidates(few, "/music", rules);
  in.current = 0;
  EXPECT_EQ(velmix::choose(in).nothing_left,
            "every song the rules leave in is already in the queue from the current one on (1 left out: 1 by "
            "--exclude-path)");
}

// What the pool keeps: the songs MPD can be asked for, a track of a CUE
// sheet as MPD names it, and the rules' exclusions decided once (a user's
// excluded song in the queue still seeds).
TEST_F(Choose, ThePoolHoldsTheSongsMpdCanPlayUnderTheRules) {
  std::vector<velmo::LibrarySong> songs;
  auto add = [&](const std::string& path, float feature, const char* artist) {
    velmo::LibrarySong s;
    s.song.path = path;
    s.song.artist = artist;
    s.song.duration = std::chrono::seconds(200);
    for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
    s.song.analysis.at(0) = feature;
    songs.push_back(s);
    return &songs.back();
  };
  add("/music/a.flac", 0, "Me");
  add("/elsewhere/close.flac", 1, "Other");  // not under the music folder
  add("/musicals/close.flac", 1, "Other");   // nor this one
  add("/music/b.flac", 2, "Left Out");
  add("/music/sheet.cue/CUE_TRACK002", 3, "Other")->song.cue_info =
      velmo::CueInfo{"/music/sheet.cue", "/music/sheet.flac"};
  add("/music/c.flac", 4, "Other");
  velmo::PlaylistRules rules;
  rules.exclude_artist = {"left out", "me"};
  pool_ = *velmix::CandidatePool::from_candidates(std::move(songs), "/music/", rules);
  EXPECT_EQ(pool_.size(), 4u);
  EXPECT_EQ(pool_.ruled_out(), 2u);
  // Found however the folder is written.
  EXPECT_EQ(pool_.find("/music/c.flac"), 3u);
  EXPECT_EQ(pool_.find("/music//c.flac"), 3u);
  EXPECT_FALSE(pool_.find("/elsewhere/close.flac"));
  EXPECT_EQ(pool_.song(2).song.path, "/music/sheet.cue/CUE_TRACK002");

  auto in = input({}, 3);
  in.queue.push_back({"a.flac", 0, 1});
  in.rules = &rules;
  EXPECT_EQ(velmix::choose_songs(in), (std::vector<std::string>{"sheet.cue/track0002", "c.flac"}));
}

}  // namespace
