#include <gtest/gtest.h>


#include <algorithm>
#include <limits>

#include "velmo/playlist/playlist.h"
#include "velmo/playlist/songs.h"

using namespace velmo;
using velmix_test::CountingBuilder;
using velmix_test::make_song;
using velmix_test::make_songs;
using velmix_test::paths_of;
using Paths = std::vector<std::string>;

namespace {

Paths run_closest(const std::vector<LibrarySong>& seeds, const std::vector<LibrarySong>& candidates,
                  const DistanceMetricBuilder& builder = euclidean_builder()) {
  auto it = closest_to_songs(seeds, candidates, builder);
  return paths_of(collect(*it));
}

Paths run_song_to_song(const std::vector<LibrarySong>& seeds, const std::vector<LibrarySong>& candidates,
                       const DistanceMetricBuilder& builder = euclidean_builder()) {
  auto it = song_to_song(seeds, candidates, builder);
  return paths_of(collect(*it));
}

TEST(ClosestToSongs, OrdersByDistanceWithTiesInInputOrder) {
  const auto seeds = make_songs({{"seed", {0.0f}}});
  const auto candidates =
      make_songs({{"far", {0.9f}}, {"tie1", {0.5f}}, {"near", {0.1f}}, {"tie2", {-0.5f}}, {"tie3", {0.0f, 0.5f}}});
  EXPECT_EQ(run_closest(seeds, candidates), (Paths{"near", "tie1", "tie2", "tie3", "far"}));
  // The caller's list is left as it was.
  EXPECT_EQ(paths_of(candidates), (Paths{"far", "tie1", "near", "tie2", "tie3"}));
}

TEST(ClosestToSongs, NotANumberSortsAfterEveryNumber) {
  // With the cosine distance an all-zero vector is at NaN from everything.
  const auto seeds = make_songs({{"seed", {1.0f, 0.0f}}});
  const auto candidates = make_songs(
      {{"zero1", {}}, {"opposite", {-1.0f, 0.0f}}, {"zero2", {}}, {"same", {2.0f, 0.0f}}, {"side", {0.0f, 1.0f}}});
  EXPECT_EQ(run_closest(seeds, candidates, cosine_builder()), (Paths{"same", "side", "opposite", "zero1", "zero2"}));
}

TEST(ClosestToSongs, AgreesWithAStableSortOfManySongs) {
  // Few distinct values, so that many keys tie and the permutation has long cycles.
  std::vector<LibrarySong> candidates;
  for (int i = 0; i < 300; ++i)
    candidates.push_back(
        make_song({"s" + std::to_string(i), {static_cast<float>((i * 37) % 11), static_cast<float>(i % 3)}}));
  const auto seeds = make_songs({{"seed", {4.0f, 1.0f}}});
  auto expected = candidates;
  const FeatureVector seed = seeds[0].song.analysis.as_arr1();
  std::stable_sort(expected.begin(), expected.end(), [&](const LibrarySong& a, const LibrarySong& b) {
    return euclidean_distance(seed, a.song.analysis.as_arr1()) < euclidean_distance(seed, b.song.analysis.as_arr1());
  });
  auto it = closest_to_songs(seeds, candidates, euclidean_builder());
  EXPECT_EQ(collect(*it), expected);
}

TEST(SongToSong, ChainsFromTheClosestToAllSeeds) {
  // A at 0, B at 1 on the first axis. X (0.5) has the smallest sum (1.0);
  // Y is near B (sum 1.1) and Z is near X alone.
  const auto seeds = make_songs({{"A", {0.0f}}, {"B", {1.0f}}});
  const auto candidates = make_songs({{"Y", {1.05f}}, {"X", {0.5f}}, {"Z", {0.5f, 0.3f}}});
  EXPECT_EQ(run_closest(seeds, candidates).front(), "X");
  EXPECT_EQ(run_song_to_song(seeds, candidates), (Paths{"X", "Z", "Y"}));
}

TEST(SongToSong, TiesGoToTheEarliestAndNotANumberLoses) {
  const auto seeds = make_songs({{"seed", {1.0f, 0.0f}}});
  // Under cosine "zero" is NaN away from everything, "a" and "b" are both at
  // exactly 0 from the seed and from each other, "c" is at 1.
  const auto candidates = make_songs({{"zero", {}}, {"a", {2.0f, 0.0f}}, {"b", {3.0f, 0.0f}}, {"c", {0.0f, 1.0f}}});
  EXPECT_EQ(run_song_to_song(seeds, candidates, cosine_builder()), (Paths{"a", "b", "c", "zero"}));
}

// The chain of the plain algorithm (measure the whole pool in its order,
// take the first closest, remove it keeping the others' order), with many
// ties and both functions.
TEST(SongToSong, AgreesWithTheStraightforwardScan) {
  std::vector<LibrarySong> candidates;
  for (int i = 0; i < 300; ++i)
    candidates.push_back(
        make_song({"s" + std::to_string(i), {static_cast<float>((i * 37) % 11), static_cast<float>(i % 3)}}));
  const auto seeds = make_songs({{"seed", {4.0f, 1.0f}}, {"seed2", {1.0f}}});
  for (const DistanceMetricBuilder* builder : {&euclidean_builder(), &cosine_builder()}) {
    Paths expected;
    std::vector<LibrarySong> pool = candidates;
    std::vector<FeatureVector> references = {seeds[0].song.analysis.as_arr1(), seeds[1].song.analysis.as_arr1()};
    while (!pool.empty()) {
      const auto metric = builder->build(references);
      std::size_t best = 0;
      float best_distance = metric->distance(pool[0].song.analysis.as_arr1());
      for (std::size_t k = 1; k < pool.size(); ++k) {
        const float d = metric->distance(pool[k].song.analysis.as_arr1());
        if (distance_less(d, best_distance)) best = k, best_distance = d;
      }
      expected.push_back(pool[best].song.path.string());
      references = {pool[best].song.analysis.as_arr1()};
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    }
    EXPECT_EQ(run_song_to_song(seeds, candidates, *builder), expected);
  }
}

TEST(SongToSong, NoCandidatesEndsAtOnce) {
  auto it = song_to_song(make_songs({{"seed", {1.0f}}}), {}, euclidean_builder());
  EXPECT_FALSE(it->next());
  EXPECT_FALSE(it->next());
}

TEST(SongToSong, ComputesOnlyWhatIsTaken) {
  std::vector<LibrarySong> pool;
  for (int i = 0; i < 1000; ++i)
    pool.push_back(make_song({"song" + std::to_string(i), {static_cast<float>(i) / 1000}}));
  const CountingBuilder counting;
  auto it = song_to_song(make_songs({{"seed", {0.0f}}}), std::move(pool), counting);
  EXPECT_EQ(counting.builds, 0u);
  const auto taken = take(*it, 3);
  EXPECT_EQ(paths_of(taken), (Paths{"song0", "song1", "song2"}));
  EXPECT_EQ(counting.builds, 3u);
  EXPECT_EQ(counting.distances, 1000u + 999u + 998u);
  EXPECT_EQ(collect(*it).size(), 997u);
}

struct DedupCase {
  const char* name;
  std::vector<LibrarySong> input;
  Paths expected;
};

void PrintTo(const DedupCase& c, std::ostream* os) { *os << c.name; }

class Dedup : public testing::TestWithParam<DedupCase> {};

TEST_P(Dedup, DropsOnlyDirectFollowersOfTheSameSong) {
  const DedupCase& c = GetParam();
  auto it = dedup_playlist_custom_distance(closest_to_songs({}, c.input, euclidean_builder()), std::nullopt,
                                           euclidean_builder());
  EXPECT_EQ(paths_of(collect(*it)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dedup,
    testing::Values(
        // An empty seed list puts every candidate at distance 0, so the
        // closest ordering keeps the input order.
        DedupCase{"near_then_same_name_then_other",
                  make_songs({{"S", {0.0f}, "Song", "Band"},
                              {"T", {0.01f}, "Other", "Band"},
                              {"U", {0.9f}, "Song", "Band"},
                              {"V", {-0.9f}, "Else", "Band"}}),
                  {"S", "V"}},
        DedupCase{"duplicate_after_a_non_duplicate_stays",
                  make_songs({{"S", {0.0f}}, {"V", {0.9f}}, {"T", {0.01f}}}),
                  {"S", "V", "T"}},
        DedupCase{"compared_with_S_not_with_the_dropped",
                  // T is near S, W is near T but not near S.
                  make_songs({{"S", {0.0f}}, {"T", {0.04f}}, {"W", {0.08f}}}),
                  {"S", "W"}},
        DedupCase{"same_title_other_artist_kept",
                  make_songs({{"S", {0.0f}, "Song", "Band"}, {"T", {0.5f}, "Song", "Other band"}}),
                  {"S", "T"}},
        DedupCase{"same_title_artist_absent_kept",
                  make_songs({{"S", {0.0f}, "Song", "Band"}, {"T", {0.5f}, "Song"}, {"U", {0.9f}, "Song"}}),
                  {"S", "T", "U"}},
        DedupCase{"exactly_at_threshold_kept", make_songs({{"S", {0.0f}}, {"T", {0.05f}}}), {"S", "T"}},
        DedupCase{"empty", {}, {}}),
    [](const testing::TestParamInfo<DedupCase>& info) { return std::string(info.param.name); });

TEST(DedupDistance, NotANumberIsNeverADuplicate) {
  // Songs whose features hold a NaN are NaN apart: both stay.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto songs = make_songs({{"S", {nan}}, {"T", {nan}}});
  auto it = dedup_playlist_custom_distance(closest_to_songs({}, songs, cosine_builder()), 0.5f, cosine_builder());
  EXPECT_EQ(paths_of(collect(*it)), (Paths{"S", "T"}));
}

TEST(DedupDistance, UsesTheGivenThresholdByTheEuclideanDistanceWhateverTheMetric) {
  const auto songs = make_songs({{"S", {1.0f}}, {"T", {2.0f}}, {"U", {0.0f, 1.0f}}});
  // T is at cosine distance 0 from S (same direction) but 1 away: not the
  // same sound, whichever metric ordered the songs.
  auto cosine =
      dedup_playlist_custom_distance(closest_to_songs({}, songs, cosine_builder()), std::nullopt, cosine_builder());
  EXPECT_EQ(paths_of(collect(*cosine)), (Paths{"S", "T", "U"}));
  auto wide =
      dedup_playlist_custom_distance(closest_to_songs({}, songs, euclidean_builder()), 1.5f, euclidean_builder());
  EXPECT_EQ(paths_of(collect(*wide)), (Paths{"S"}));
}

TEST(DedupDistance, LooksOnlyOneSongAhead) {
  std::vector<LibrarySong> pool;
  for (int i = 0; i < 1000; ++i) pool.push_back(make_song({"song" + std::to_string(i), {static_cast<float>(i) / 10}}));
  const CountingBuilder counting;
  auto it = dedup_playlist_custom_distance(song_to_song(make_songs({{"seed", {0.0f}}}), std::move(pool), counting),
                                           std::nullopt, counting);
  EXPECT_EQ(paths_of(take(*it, 3)), (Paths{"song0", "song1", "song2"}));
  // Four song-to-song steps (the fourth is looked at, not yet produced); the
  // comparisons measure Euclidean distances without the builder.
  EXPECT_EQ(counting.builds, 4u);
}

}  // namespace
