// Paths between songs and playlists from several seeds, on songs whose
// feature vectors are chosen so that every song and its place are certain.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "velmo/playlist/path.h"
#include "velmo/playlist/seeds.h"
#include "velmo/playlist/songs.h"

using namespace velmo;
using velmix_test::make_song;
using velmix_test::make_songs;
using velmix_test::paths_of;
using velmix_test::SongSpec;
using velmix_test::vec;
using Paths = std::vector<std::string>;

namespace {

// x0 .. x10 on a line (component 0), given out of order, and songs off it.
std::vector<LibrarySong> line_candidates() {
  return make_songs({{"x7", {7.0f}},
                     {"x2", {2.0f}},
                     {"off5", {5.0f, 3.0f}},
                     {"x9", {9.0f}},
                     {"x1", {1.0f}},
                     {"x5", {5.0f}},
                     {"x3", {3.0f}},
                     {"x8", {8.0f}},
                     {"x4", {4.0f}},
                     {"x6", {6.0f}},
                     {"off9", {9.0f, 2.0f}}});
}

std::vector<LibrarySong> stops(std::initializer_list<SongSpec> specs) { return make_songs(specs); }

Paths run_path(std::vector<LibrarySong> ends, std::vector<LibrarySong> candidates, std::size_t steps,
               const DistanceMetricBuilder& builder = euclidean_builder(), bool normalise = false,
               std::optional<float> dedup = std::nullopt, const PlaylistRules& rules = {}, RulesContext context = {}) {
  PathIterator path(std::move(ends), std::move(candidates), steps, normalise, builder, dedup, rules,
                    std::move(context));
  return paths_of(collect(path));
}

TEST(SharedSteps, InProportionToTheLegsTheRestToTheLargestFractions) {
  struct Case {
    std::vector<float> lengths;
    std::size_t n;
    std::vector<std::size_t> shares;
  };
  const std::vector<Case> cases = {
      {{10.0f, 5.0f}, 6, {4, 2}}, {{1.0f, 1.0f, 1.0f}, 4, {2, 1, 1}},
      {{1.0f, 2.0f}, 2, {1, 1}},  {{0.0f, 0.0f}, 3, {2, 1}},
      {{0.0f, 3.0f}, 3, {0, 3}},  {{NAN, 2.0f}, 2, {0, 2}},
      {{4.0f}, 0, {0}},           {{}, 5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_steps(c.lengths, c.n), c.shares) << c.lengths.size() << " legs, " << c.n << " steps";
  }
}

TEST(Path, ALineBetweenTwoFarEndsIsWalkedInOrder) {
  const Paths walked{"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10"};
  EXPECT_EQ(run_path(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), line_candidates(), 9), walked);
  // Fewer steps aim at fewer points: t = 1/4, 2/4, 3/4 of the way.
  EXPECT_EQ(run_path(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), line_candidates(), 3),
            (Paths{"x0", "x2", "x5", "x7", "x10"}));
  // No steps: the two ends alone; more steps than songs: the leg runs short.
  EXPECT_EQ(run_path(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), line_candidates(), 0), (Paths{"x0", "x10"}));
  EXPECT_EQ(run_path(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), make_songs({{"x5", {5.0f}}}), 4),
            (Paths{"x0", "x5", "x10"}));
  // The largest number of steps plans no more than there are candidates.
  EXPECT_EQ(run_path(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), make_songs({{"x5", {5.0f}}}), SIZE_MAX),
            (Paths{"x0", "x5", "x10"}));
}

TEST(Path, EachStepsDistanceIsToItsAim) {
  PathIterator path(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), line_candidates(), 4, false, euclidean_builder(),
                    std::nullopt);
  EXPECT_EQ(paths_of(collect(path)), (Paths{"x0", "x2", "x4", "x6", "x8", "x10"}));
  // The aims are 2, 4, 6 and 8 (to float rounding); the ends are their own aims.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, float>>{
           {"x0", 0.0f}, {"x2", 0.0f}, {"x4", 0.0f}, {"x6", 0.0f}, {"x8", 0.0f}, {"x10", 0.0f}}) {
    ASSERT_TRUE(path.distance_of(name)) << name;
    EXPECT_NEAR(*path.distance_of(name), expected, 1e-5f) << name;
  }
  EXPECT_FALSE(path.distance_of("x5"));
  PathIterator between(stops({{"x0", {0.0f}}, {"x10", {10.0f}}}), make_songs({{"x3", {3.0f}}}), 1, false,
                       euclidean_builder(), std::nullopt);
  collect(between);
  EXPECT_NEAR(*between.distance_of("x3"), 2.0f, 1e-5f);
}

TEST(Path, AWaypointSplitsTheStepsByTheLegsLengths) {
  // Legs of length 10 and 5: six steps go four and two.
  const auto candidates = make_songs({{"b2", {10.0f, 10.0f / 3.0f}},
                                      {"a3", {6.0f}},
                                      {"a1", {2.0f}},
                                      {"b1", {10.0f, 5.0f / 3.0f}},
                                      {"a4", {8.0f}},
                                      {"a2", {4.0f}},
                                      {"elsewhere", {-5.0f, 20.0f}}});
  EXPECT_EQ(run_path(stops({{"start", {0.0f}}, {"turn", {10.0f}}, {"end", {10.0f, 5.0f}}}), candidates, 6),
            (Paths{"start", "a1", "a2", "a3", "a4", "turn", "b1", "b2", "end"}));
}

TEST(Path, CosineAimsAlongTheNormalisedVectors) {
  // From (10, 0) to (0, 1): normalised, the aims of two steps point at
  // 2:1 and 1:2, whatever the candidates' lengths. Along the raw vectors
  // the first aim, (6.67, 0.33), would take "shallow".
  const auto candidates = make_songs({{"shallow", {20.0f, 1.0f}},
                                      {"one_to_two", {1.0f, 2.0f}},
                                      {"two_to_one", {40.0f, 20.0f}},
                                      {"far_side", {-1.0f, 1.0f}}});
  EXPECT_EQ(run_path(stops({{"from", {10.0f}}, {"to", {0.0f, 1.0f}}}), candidates, 2, cosine_builder(), true),
            (Paths{"from", "two_to_one", "one_to_two", "to"}));
  EXPECT_EQ(run_path(stops({{"from", {10.0f}}, {"to", {0.0f, 1.0f}}}), candidates, 2, cosine_builder(), false),
            (Paths{"from", "shallow", "two_to_one", "to"}));
}

TEST(Path, TheRulesAndDeduplicationPassCandidatesOver) {
  auto candidates = line_candidates();
  for (auto& song : candidates) {
    if (song.song.path == "x5") song.song.artist = "Skip";
    if (song.song.path == "x1" || song.song.path == "x2") song.song.artist = "Twice";
  }
  const auto ends = [] { return stops({{"x0", {0.0f}}, {"x10", {10.0f}}}); };
  // Excluded: x5 never comes, the steps after it move on along the line;
  // the report counts it.
  PlaylistRules excluding;
  excluding.exclude_artist = {"skip"};
  RulesContext context;
  context.report = std::make_shared<RulesReport>();
  EXPECT_EQ(run_path(ends(), candidates, 9, euclidean_builder(), false, std::nullopt, excluding, context),
            (Paths{"x0", "x1", "x2", "x3", "x4", "x6", "x7", "x8", "x9", "off9", "x10"}));
  EXPECT_EQ(context.report->total_excluded(), 1u);
  // An artist gap of one: x2 may not follow x1, so x3 comes first, then
  // x2 (as close to 3 as x4, and given first).
  PlaylistRules spaced;
  spaced.artist_gap = 1;
  EXPECT_EQ(run_path(ends(), candidates, 9, euclidean_builder(), false, std::nullopt, spaced),
            (Paths{"x0", "x1", "x3", "x2", "x4", "x5", "x6", "x7", "x8", "x9", "x10"}));
  // The songs before the path count: two songs after a "Twice" song,
  // neither x1 nor x2 may come, so the step aiming at 1 takes x3.
  RulesContext after_twice;
  after_twice.before = {make_song({"queued", {}, "Queued", "Twice"}).song};
  spaced.artist_gap = 2;
  const auto short_leg = [] { return stops({{"x0", {0.0f}}, {"two", {2.0f}}}); };
  EXPECT_EQ(run_path(short_leg(), candidates, 1, euclidean_builder(), false, std::nullopt, spaced, after_twice),
            (Paths{"x0", "x3", "two"}));
  EXPECT_EQ(run_path(short_leg(), candidates, 1, euclidean_builder(), false, std::nullopt, spaced),
            (Paths{"x0", "x1", "two"}));
  // Spacing no candidate keeps never shortens the path: the closest of
  // those that break it least comes, and the report counts it.
  auto same = make_songs({{"y3", {3.0f}, "Y3", "Same"}, {"y5", {5.0f}, "Y5", "Same"}, {"y7", {7.0f}, "Y7", "Same"}});
  RulesContext counted;
  counted.report = std::make_shared<RulesReport>();
  EXPECT_EQ(run_path(ends(), same, 3, euclidean_builder(), false, std::nullopt, spaced, counted),
            (Paths{"x0", "y3", "y5", "y7", "x10"}));
  EXPECT_EQ(counted.report->spacing_broken, 2u);
  // The stops are never excluded.
  PlaylistRules end_excluded;
  end_excluded.exclude_artist = {"band"};
  EXPECT_EQ(run_path(stops({{"x0", {0.0f}}, {"x10", {10.0f}, "End", "Band"}}), line_candidates(), 1,
                     euclidean_builder(), false, std::nullopt, end_excluded),
            (Paths{"x0", "x5", "x10"}));
}

TEST(Path, DeduplicationPassesOverACopyOfTheNextStop) {
  // x9 is the end under another name: a duplicate of the stop after the
  // last step, so off9 takes its place. Without deduplication it stays.
  auto candidates = line_candidates();
  for (auto& song : candidates) {
    if (song.song.path == "x9") song.song.title = "End", song.song.artist = "Band";
  }
  auto ends = stops({{"x0", {0.0f}}, {"x10", {10.0f}, "End", "Band"}});
  EXPECT_EQ(run_path(ends, candidates, 9, euclidean_builder(), false, DEFAULT_DEDUP_THRESHOLD),
            (Paths{"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "off9", "x10"}));
  EXPECT_EQ(run_path(ends, candidates, 9), (Paths{"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10"}));
}

TEST(Seeds, TheDistanceToASetIsTheMeanOfTheDistancesToEachSeed) {
  const std::vector<FeatureVector> seeds{vec({0.0f}), vec({10.0f})};
  EXPECT_FLOAT_EQ(mean_distance(euclidean_builder(), seeds, vec({4.0f})), 5.0f);
  EXPECT_FLOAT_EQ(mean_distance(euclidean_builder(), seeds, vec({5.0f, 12.0f})), 13.0f);
  EXPECT_FLOAT_EQ(mean_distance(euclidean_builder(), std::span(seeds).first(1), vec({4.0f})), 4.0f);
  // Cosine: 0 to the first seed's direction, 1 to a right angle.
  const std::vector<FeatureVector> directions{vec({1.0f}), vec({0.0f, 3.0f})};
  EXPECT_FLOAT_EQ(mean_distance(cosine_builder(), directions, vec({2.0f})), 0.5f);
  EXPECT_FLOAT_EQ(mean_distance(euclidean_builder(), {}, vec({2.0f})), 0.0f);
}

TEST(Seeds, SeveralSeedsOrderByTheMeanAndAreNotRepeated) {
  const auto seeds = make_songs({{"s0", {0.0f}}, {"s10", {10.0f}}});
  // Means to the two seeds: mid 5, above 5.39, below -1 6, beyond 7. From
  // s0 alone, below (1) would come first.
  const auto candidates =
      make_songs({{"beyond", {12.0f}}, {"below", {-1.0f}}, {"above", {5.0f, 2.0f}}, {"mid", {5.0f}}});
  PlaylistOrdering closest = closest_to_songs;
  PlaylistOrdering song_to_song_ordering = [](const std::vector<LibrarySong>& s, std::vector<LibrarySong> c,
                                              const DistanceMetricBuilder& b) -> SongIteratorPtr {
    return song_to_song(s, std::move(c), b);
  };
  struct Case {
    std::string name;
    const PlaylistOrdering* ordering;
    bool lead;
    Paths paths;
  };
  const std::vector<Case> cases = {
      {"closest first, no seed", &closest, false, {"mid", "above", "below", "beyond"}},
      {"closest first after the first seed", &closest, true, {"s0", "mid", "above", "below", "beyond"}},
      // mid from the set, then above (2 away), then below (6.3), then beyond.
      {"song to song from the set", &song_to_song_ordering, false, {"mid", "above", "below", "beyond"}},
  };
  for (const auto& c : cases) {
    auto playlist =
        playlist_from_seed_songs(seeds, candidates, euclidean_builder(), *c.ordering, /*dedup=*/true, c.lead);
    EXPECT_EQ(paths_of(collect(*playlist)), c.paths) << c.name;
  }
  const auto single = make_songs({{"s0", {0.0f}}});
  auto alone = playlist_from_seed_songs(single, candidates, euclidean_builder(), closest, true, true);
  EXPECT_EQ(paths_of(collect(*alone)), (Paths{"s0", "below", "mid", "above", "beyond"}));
}

}  // namespace
