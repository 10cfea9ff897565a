// Song and album playlists read from a real SQLite library in a temporary folder.

#include <gtest/gtest.h>

#include "support.h"
#include "velmo/library/library.h"
#include "velmo/playlist/album.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/songs.h"

using namespace velmo;
using velmix_test::CountingBuilder;
using velmix_test::make_song;
using velmix_test::paths_of;
using velmix_test::SongSpec;
using Paths = std::vector<std::string>;

namespace {

// Runs the playlist functions against a real library that every test creates anew in its own
// temporary folder. A test stores songs with chosen feature values, then calls playlist() or
// albums(), which return only the songs' paths, so an expectation is a plain list. Errors from the
// library come back unchanged for a test to inspect. Songs have to be stored before a playlist is
// asked for, and the order of storing matters, since it decides ties.
class LibraryPlaylists : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use library_ without
  // checking it.
  void SetUp() override {
    auto base = BaseConfig::create(dir_ / "config.json", dir_ / "songs.db", 1);
    ASSERT_TRUE(base.has_value()) << base.error().to_string();
    auto library = Library::create(*base);
    ASSERT_TRUE(library.has_value()) << library.error().to_string();
    library_.emplace(std::move(*library));
  }

  // Stores the songs in this order, so their ids follow it.
  void store(std::initializer_list<SongSpec> specs) {
    for (const SongSpec& spec : specs) store(make_song(spec));
  }
  // The assertion returns from this helper alone: a failed store is reported, but the calling test
  // carries on.
  void store(const LibrarySong& song) {
    auto stored = library_->store_song(song);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  }

  // Drains the whole iterator, so a test about taking only some songs has to call
  // playlist_from_custom itself.
  Result<Paths> playlist(const Paths& seeds, const PlaylistOrdering& ordering, bool dedup,
                         const DistanceMetricBuilder& builder = euclidean_builder()) {
    auto songs = playlist_from_custom(*library_, seeds, builder, ordering, dedup);
    if (!songs) return std::unexpected(songs.error());
    return paths_of(collect(**songs));
  }

  // n counts the albums wanted after the named one, not songs.
  Result<Paths> albums(const std::string& album, std::size_t n) {
    auto songs = album_playlist_from(*library_, album, n);
    if (!songs) return std::unexpected(songs.error());
    return paths_of(*songs);
  }

  // Declared before library_, so it is destroyed after it and the folder object outlives the open
  // database.
  velmix_test::TempDir dir_;
  std::optional<Library> library_;
};

const PlaylistOrdering closest = closest_to_songs;
const PlaylistOrdering chained = song_to_song;

// The song stored as failed must not turn up as a candidate, under either ordering.
TEST_F(LibraryPlaylists, SeedAloneWhenNothingElseIsAnalysed) {
  store({{"/m/seed.flac", {0.1f}}});
  ASSERT_TRUE(library_->store_failed_song("/m/broken.flac", VelmoError::decoding("bad")).has_value());
  for (const auto& ordering : {closest, chained}) {
    EXPECT_EQ(playlist({"/m/seed.flac"}, ordering, true), Paths{"/m/seed.flac"});
  }
}

TEST_F(LibraryPlaylists, SeedComesOnceAtTheFrontAndTiesFollowIdOrder) {
  // "b" is stored before "a" and both are at 0.5 from the seed.
  store({{"/m/b.flac", {0.5f}}, {"/m/seed.flac", {0.0f}}, {"/m/a.flac", {-0.5f}}, {"/m/near.flac", {0.1f}}});
  // near was stored last yet comes second: distance decides first, and the id only between equals.
  // Sorting ties by path would put a before b.
  EXPECT_EQ(playlist({"/m/seed.flac"}, closest, false),
            (Paths{"/m/seed.flac", "/m/near.flac", "/m/b.flac", "/m/a.flac"}));
}

TEST_F(LibraryPlaylists, OnlyTheCurrentFeaturesVersionIsACandidate) {
  store({{"/m/seed.flac", {0.0f}}, {"/m/current.flac", {0.5f}}});
  auto old = make_song({"/m/old.flac", {0.1f}});
  // At 0.1 from the seed, old would come before current (0.5) if versions were ignored, so its
  // absence is due to the version alone.
  old.song.features_version = 2;
  store(old);
  EXPECT_EQ(playlist({"/m/seed.flac"}, closest, false), (Paths{"/m/seed.flac", "/m/current.flac"}));
  // As a seed, it is found whatever its version.
  EXPECT_EQ(playlist({"/m/old.flac"}, closest, false), (Paths{"/m/old.flac", "/m/seed.flac", "/m/current.flac"}));
}

TEST_F(LibraryPlaylists, TwoSeedsBySumThenSongToSong) {
  // X has the smallest sum of distances to A and B; Z is closest to X alone,
  // Y closest to B.
  store({{"/m/A", {0.0f}}, {"/m/Y", {1.05f}}, {"/m/B", {1.0f}}, {"/m/X", {0.5f}}, {"/m/Z", {0.5f, 0.3f}}});
  // Sums to A and B: X 0.5 + 0.5 = 1.0, Y 1.05 + 0.05 = 1.1, Z about 0.58 + 0.58 = 1.17.
  EXPECT_EQ(playlist({"/m/A", "/m/B"}, closest, false), (Paths{"/m/A", "/m/B", "/m/X", "/m/Y", "/m/Z"}));
  // The first step still measures from both seeds; from B alone, Y at 0.05 would win. After X, Z
  // is 0.3 away and Y 0.55, so they swap places.
  EXPECT_EQ(playlist({"/m/A", "/m/B"}, chained, false), (Paths{"/m/A", "/m/B", "/m/X", "/m/Z", "/m/Y"}));
}

TEST_F(LibraryPlaylists, DedupDropsASecondSeedThatDuplicatesTheFirst) {
  // B is 0.01 from A, near enough to count as a duplicate; C at 0.5 is not.
  store({{"/m/A", {0.0f}}, {"/m/B", {0.01f}}, {"/m/C", {0.5f}}});
  EXPECT_EQ(playlist({"/m/A", "/m/B"}, closest, false), (Paths{"/m/A", "/m/B", "/m/C"}));
  EXPECT_EQ(playlist({"/m/A", "/m/B"}, closest, true), (Paths{"/m/A", "/m/C"}));
}

TEST_F(LibraryPlaylists, AMissingSeedIsTheError) {
  store({{"/m/A", {0.0f}}, {"/m/C", {0.5f}}});
  ASSERT_TRUE(library_->store_failed_song("/m/failed", VelmoError::decoding("bad")).has_value());
  // One unknown seed fails the whole request even after a good one, and a song whose analysis
  // failed counts as missing too.
  for (const Paths& seeds : {Paths{"/m/missing"}, Paths{"/m/A", "/m/missing"}, Paths{"/m/failed"}}) {
    auto result = playlist(seeds, closest, true);
    ASSERT_FALSE(result.has_value()) << seeds.back();
    EXPECT_EQ(result.error().kind(), VelmoError::Kind::ProviderError);
  }
}

TEST_F(LibraryPlaylists, TakingTheFirstSongsComputesOnlyThose) {
  for (int i = 0; i < 200; ++i) store(make_song({"/m/" + std::to_string(i), {static_cast<float>(i) / 10}}));
  // Counts the metrics built, which shows how many steps the ordering really took.
  const CountingBuilder counting;
  auto result = playlist_from_custom(*library_, {"/m/0"}, counting, chained, true);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(paths_of(take(**result, 3)), (Paths{"/m/0", "/m/1", "/m/2"}));
  // The seed comes first without any metric; then two song-to-song steps,
  // where the whole order would take 199 (the duplicate check measures
  // Euclidean distances of its own, whatever the metric).
  EXPECT_EQ(counting.builds, 2u);
}

// Albums for the album playlist: the group "G" (tracks stored out of order),
// and four others at growing distance from it.
class AlbumPlaylists : public LibraryPlaylists {
 protected:
  // The base set-up comes first because store() needs the open library. Distances from G are Near
  // 0.1, Mid 0.5, Far 0.9 and Farther 0.95. The loose song has no album and sits at distance 0, so
  // it would show up early if single songs were let in. Near's two tracks have different artists,
  // yet belong to one album.
  void SetUp() override {
    LibraryPlaylists::SetUp();
    store({{"/m/G10", {0.0f}, "t", "a", "G", "10"},
           {"/m/far", {0.9f}, "t", "a", "Far", "1"},
           {"/m/G2", {0.0f}, "t", "a", "G", "2"},
           {"/m/near2", {0.1f}, "t", "a", "Near", "2"},
           {"/m/loose", {0.0f}, "t", "a"},
           {"/m/mid", {0.5f}, "t", "a", "Mid", "1"},
           {"/m/G1", {0.0f}, "t", "a", "G", "1"},
           {"/m/near1", {0.1f}, "t", "b", "Near", "1"},
           {"/m/farther", {0.95f}, "t", "a", "Farther", "1"}});
  }
};

TEST_F(AlbumPlaylists, KeepsTheGroupAndAtMostNFurtherAlbums) {
  // Track numbers sort as numbers: as text, "10" would come before "2".
  const Paths group{"/m/G1", "/m/G2", "/m/G10"};
  struct Case {
    std::size_t n;
    Paths after_group;
  };
  // One further album brings both Near tracks, so n = 1 adds two songs. With n = 10 only four
  // other albums exist, and all of them come without an error.
  const Case cases[] = {
      {0, {}},
      {1, {"/m/near1", "/m/near2"}},
      {2, {"/m/near1", "/m/near2", "/m/mid"}},
      {4, {"/m/near1", "/m/near2", "/m/mid", "/m/far", "/m/farther"}},
      {10, {"/m/near1", "/m/near2", "/m/mid", "/m/far", "/m/farther"}},
  };
  for (const Case& c : cases) {
    Paths expected = group;
    expected.insert(expected.end(), c.after_group.begin(), c.after_group.end());
    EXPECT_EQ(albums("G", c.n), expected) << "n = " << c.n;
  }
}

TEST_F(AlbumPlaylists, AnUnknownAlbumIsAnError) {
  auto result = albums("Nowhere", 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VelmoError::provider("target album was not found in the database."));
}

TEST_F(LibraryPlaylists, AnAlbumAloneInTheLibraryIsTheWholePlaylist) {
  // x has no album, so it cannot serve as a further one even with n = 5. The tracks come by
  // number, although track 2 was stored first.
  store({{"/m/2", {0.0f}, "t", "a", "G", "2"}, {"/m/1", {0.3f}, "t", "a", "G", "1"}, {"/m/x", {0.1f}, "t", "a"}});
  EXPECT_EQ(albums("G", 5), (Paths{"/m/1", "/m/2"}));
}

}  // namespace
