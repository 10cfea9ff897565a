#include <gtest/gtest.h>

#include "velmo/playlist/album.h"
#include "velmo/playlist/songs.h"

using namespace velmo;
using velmix_test::make_song;
using velmix_test::make_songs;
using velmix_test::paths_of;
using Paths = std::vector<std::string>;
using Text = std::optional<std::string>;

namespace {

struct TrackCase {
  Text a;
  Text b;
  int expected;  // sign of the comparison
};

TEST(TrackNumbers, CompareAsNumbersWhenBothParseElseAsTexts) {
  const TrackCase cases[] = {
      {"2", "10", -1},  // numbers, not texts ("10" < "2" as text)
      {"10", "2", 1},
      {"07", "7", 0},    // equal numbers
      {"+3", "-4", 1},   // signs are part of a 32-bit decimal
      {"A2", "B1", -1},  // texts
      {"B1", "A2", 1},
      {"A1", "A1", 0},
      {"2", "10a", 1},  // one side is no number: byte-wise texts
      {"3/12", "10/12", 1},
      {"1", "1a", -1},          // a shorter prefix first
      {std::nullopt, "1", -1},  // absent before any present text
      {"A1", std::nullopt, 1},
      {std::nullopt, std::nullopt, 0},
      {std::nullopt, "", -1},            // absent before the empty text
      {"2147483647", "2147483648", -1},  // past i32: texts, "...7" < "...8"
      {"2147483648", "300", -1},         // texts: "2" < "3", though larger as numbers
      {"\xc3\xa9", "z", 1},              // bytes compare unsigned
      {" 1", "2", -1},                   // a space makes it text: ' ' < '2'
  };
  for (const auto& c : cases) {
    const int got = compare_track_numbers(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << (c.a ? *c.a : "<absent>") << " vs " << (c.b ? *c.b : "<absent>");
  }
}

// Songs of album `album` numbered with the given tracks, at feature value x.
std::vector<LibrarySong> album(const std::string& name, float x, const std::vector<Text>& tracks,
                               const std::string& artist = "Band") {
  std::vector<LibrarySong> songs;
  for (const Text& track : tracks)
    songs.push_back(make_song({name + "/" + track.value_or("-") + "/" + artist, {x}, "t", artist, name, track}));
  return songs;
}

std::vector<LibrarySong> concat(std::initializer_list<std::vector<LibrarySong>> parts) {
  std::vector<LibrarySong> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Paths ordered(const std::vector<LibrarySong>& group, const std::vector<LibrarySong>& pool) {
  auto result = closest_album_to_group(group, pool);
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  return result ? paths_of(*result) : Paths{};
}

TEST(ClosestAlbum, ListsEachAlbumInTrackOrder) {
  const auto group = album("G", 0.0f, {"1"});
  struct Case {
    const char* name;
    std::vector<Text> tracks;
    Paths expected;
  };
  const Case cases[] = {
      {"numeric", {"10", "2", "1"}, {"X/1/Band", "X/2/Band", "X/10/Band"}},
      {"textual", {"B1", "A2", "A1"}, {"X/A1/Band", "X/A2/Band", "X/B1/Band"}},
      {"absent_first", {"3", std::nullopt, "1"}, {"X/-/Band", "X/1/Band", "X/3/Band"}},
      // Numbers against numbers, texts against anything else.
      {"mixed", {"10", "2", "A1"}, {"X/2/Band", "X/10/Band", "X/A1/Band"}},
      // Equal track numbers keep pool order.
      {"stable", {"1", "01", "1"}, {"X/1/Band", "X/01/Band", "X/1/Band"}},
  };
  for (const Case& c : cases) {
    const auto pool = concat({group, album("X", 0.5f, c.tracks)});
    Paths expected = paths_of(group);
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ordered(group, pool), expected) << c.name;
  }
}

TEST(ClosestAlbum, OrdersAlbumsByDistanceOfTheirMeans) {
  // Group mean 0.2. Near: mean 0.3 (songs at 0.1 and 0.5); Far: 0.9; Mid: 0.6.
  const auto group = concat({album("G", 0.0f, {"1"}), album("G", 0.4f, {"2"})});
  auto near = album("Near", 0.1f, {"1"});
  auto near2 = album("Near", 0.5f, {"2"});
  const auto pool = concat({album("Far", 0.9f, {"1"}), near2, group, album("Mid", 0.6f, {"1"}), near});
  EXPECT_EQ(ordered(group, pool),
            (Paths{"G/1/Band", "G/2/Band", "Near/1/Band", "Near/2/Band", "Mid/1/Band", "Far/1/Band"}));
}

TEST(ClosestAlbum, SameTitleByDifferentArtistsIsOneAlbum) {
  // Alone, "Twin" by A (0.1) would beat "Other" (0.3); with B's song at 0.9
  // their shared mean is 0.5.
  const auto group = album("G", 0.0f, {"1"});
  const auto pool =
      concat({group, album("Twin", 0.1f, {"2"}, "A"), album("Other", 0.3f, {"1"}), album("Twin", 0.9f, {"1"}, "B")});
  EXPECT_EQ(ordered(group, pool), (Paths{"G/1/Band", "Other/1/Band", "Twin/1/B", "Twin/2/A"}));
}

TEST(ClosestAlbum, EqualDistancesKeepPoolOrder) {
  // Four albums all at 0.5 from the group, on both sides and other axes.
  const auto group = album("G", 0.0f, {"1"});
  for (int rotation = 0; rotation < 4; ++rotation) {
    std::vector<std::vector<LibrarySong>> albums{album("A", 0.5f, {"1"}),
                                                 album("B", -0.5f, {"1"}),
                                                 {make_song({"C/1", {0.0f, 0.5f}, "t", "Band", "C", "1"})},
                                                 {make_song({"D/1", {0.0f, 0.0f, -0.5f}, "t", "Band", "D", "1"})}};
    std::rotate(albums.begin(), albums.begin() + rotation, albums.end());
    std::vector<LibrarySong> pool = group;
    Paths expected = paths_of(group);
    for (const auto& a : albums) {
      pool.insert(pool.end(), a.begin(), a.end());
      expected.push_back(a.front().song.path.string());
    }
    EXPECT_EQ(ordered(group, pool), expected) << "rotation " << rotation;
  }
}

TEST(ClosestAlbum, LeavesOutSongsWithoutAlbumAndTheGroupItself) {
  const auto group = album("G", 0.0f, {"1", "2"});
  auto copy_with_other_tags = group[0];
  copy_with_other_tags.song.genre = "Jazz";  // same path, not the same song: stays
  const auto pool = concat({group, {make_song({"loose", {0.0f}, "t", "Band"})}, {copy_with_other_tags}});
  EXPECT_EQ(ordered(group, pool), (Paths{"G/1/Band", "G/2/Band", "G/1/Band"}));
}

TEST(ClosestAlbum, EmptyGroupIsAnError) {
  auto result = closest_album_to_group({}, album("X", 0.5f, {"1"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VelmoError::provider("Mean of empty slice"));
}

}  // namespace
