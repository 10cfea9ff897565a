// Storing songs and reading them back, on real SQLite files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library_test.h"
#include "log_capture.h"

namespace {

using library_test::Db;
using library_test::make_config;
using library_test::make_song;
using ::testing::HasSubstr;
using velmix_test::TempDir;
using velmo::Library;
using velmo::LibrarySong;

// Stores songs and failures through Library and reads them back through its lookups and listings.
// A second connection to the same file shows what those calls do not: NULL columns, kept row ids
// and left-over feature rows. The same connection also damages or alters rows between two library
// calls. Each test starts with an empty database of its own.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    auto library = Library::create(make_config(dir.path()));
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
  }

  // A failed assertion here returns from this helper only; the test is marked as failed but runs
  // on.
  void store(const LibrarySong& song) {
    auto r = lib->store_song(song);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::filesystem::path db_file() const { return dir / "songs.db"; }

  TempDir dir;
  std::optional<Library> lib;
};

TEST_F(Records, SongsReadBackAsStored) {
  LibrarySong full = make_song("/music/full.flac", 0.5f);
  // Only the path and the duration are set, so this song shows that absent tags come back absent
  // and not as empty text.
  LibrarySong bare;
  bare.song.path = "/music/bare.ogg";
  bare.song.duration = std::chrono::seconds(2);
  // A track of a cue sheet has a path below the sheet's; the sheet and its audio file are stored
  // in two columns of their own.
  LibrarySong cue = make_song("/music/album.cue/CUE_TRACK002", 0.25f);
  cue.song.cue_info = velmo::CueInfo{"/music/album.cue", "/music/album.flac"};
  LibrarySong unicode = make_song("/music/\u00e9t\u00e9 \u266b.mp3", -0.5f);
  unicode.song.title = "\u00c9t\u00e9";
  unicode.extra_info = {{"rating", 4}};
  const std::vector<LibrarySong> songs = {full, bare, cue, unicode};

  for (const auto& song : songs) store(song);

  // A separate loop, so each song is looked up after all the others were stored and a store that
  // disturbs an earlier row is noticed.
  for (const auto& song : songs) {
    auto found = lib->song_from_path(song.song.path.native());
    ASSERT_TRUE(found) << song.song.path << ": " << found.error().to_string();
    EXPECT_EQ(*found, song) << song.song.path;
  }
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed) << listed.error().to_string();
  // Comparing whole vectors also checks the order: songs are listed as they were first stored.
  EXPECT_EQ(*listed, songs);

  // A song without tags and outside a sheet leaves all eight columns NULL;
  // the tool's extra information is the JSON text null.
  Db db(db_file());
  EXPECT_EQ(db.rows("select artist, title, album, album_artist, track_number, genre, cue_path, audio_file_path,"
                    " extra_info, analyzed, version, error from song where path = '/music/bare.ogg'"),
            (std::vector<std::vector<std::string>>{
                {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "null", "1", "1", "NULL"}}));
}

TEST_F(Records, StoringTwiceKeepsOneRowAndItsId) {
  store(make_song("/music/a.flac", 0.0f));
  Db db(db_file());
  // Taken before the second store, to tell an updated row from one deleted and inserted again.
  std::string id = db.scalar("select id from song where path = '/music/a.flac'");

  LibrarySong changed = make_song("/music/a.flac", 0.3f);
  changed.song.title = "New title";
  store(changed);

  EXPECT_EQ(db.scalar("select count(*) from song"), "1");
  EXPECT_EQ(db.scalar("select id from song"), id);
  // 20 and not 40: the second store replaces the old values. The next check adds that each of the
  // 20 has its own index and belongs to the kept id.
  EXPECT_EQ(db.scalar("select count(*) from feature"), "20");
  EXPECT_EQ(db.scalar("select count(distinct feature_index) from feature where song_id = " + id), "20");
  auto found = lib->song_from_path("/music/a.flac");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, changed);
}

TEST_F(Records, StoringOverAFailedRowKeepsItsIdAndStampAndClearsItsError) {
  ASSERT_TRUE(lib->store_failed_song("/music/a.flac", velmo::VelmoError::decoding("broken file")));
  Db db(db_file());
  // A fixed old time, since a stamp rewritten by the store could otherwise equal the first one.
  db.exec("update song set stamp = '2001-02-03 04:05:06'");
  std::string id = db.scalar("select id from song");

  store(make_song("/music/a.flac"));

  EXPECT_EQ(db.rows("select id, analyzed, stamp, error, title from song"),
            (std::vector<std::vector<std::string>>{{id, "1", "2001-02-03 04:05:06", "NULL", "Title"}}));
  EXPECT_EQ(db.scalar("select count(*) from feature"), "20");
}

TEST_F(Records, RecordingAFailureReplacesAnAnalysedRow) {
  store(make_song("/music/a.flac"));
  velmo::VelmoError error = velmo::VelmoError::analysis("empty or too short song.");
  ASSERT_TRUE(lib->store_failed_song("/music/a.flac", error));

  Db db(db_file());
  // Everything the analysis had filled is NULL again, and the error column holds the full
  // to_string() text, not just the message.
  EXPECT_EQ(db.rows("select analyzed, version, title, duration, extra_info, error from song"),
            (std::vector<std::vector<std::string>>{{"0", "NULL", "NULL", "NULL", "NULL", error.to_string()}}));
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The two lookups report a song without analysis differently: find_song_from_path succeeds with
  // an empty optional, song_from_path returns an error.
  auto found = lib->find_song_from_path("/music/a.flac");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(found->has_value());
  EXPECT_FALSE(lib->song_from_path("/music/a.flac"));
}

// The listing filters on the features version, while the lookup by path returns the song with
// whatever version it was stored.
TEST_F(Records, OtherFeaturesVersionIsFoundButNotListed) {
  LibrarySong newer = make_song("/music/newer.flac");
  newer.song.features_version = 2;
  store(newer);
  store(make_song("/music/current.flac"));

  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].song.path, "/music/current.flac");
  auto found = lib->song_from_path("/music/newer.flac");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->song.features_version, 2);
}

TEST_F(Records, EmptyDatabaseListsNothing) {
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
}

TEST_F(Records, ListingLeavesOutTheSongWithMissingFeaturesNamingIt) {
  store(make_song("/music/a.flac"));
  store(make_song("/music/b.flac"));
  Db db(db_file());
  std::string id = db.scalar("select id from song where path = '/music/b.flac'");
  // Leaves 19 of the 20 values, which makes the song unreadable as a whole without failing the
  // listing.
  db.exec("delete from feature where song_id = " + id + " and feature_index = 7");

  velmix_test::LogCapture log("velmo_audio::library");
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].song.path, "/music/a.flac");
  EXPECT_THAT(log.records(),
              ::testing::ElementsAre("velmo_audio::library|warning|1 song is left out: its stored analysis cannot be"
                                     " read whole ('/music/b.flac'); an update analyses it again"));
}

TEST_F(Records, PathNotValidUtf8) {
  // The literal is split because a hex escape takes in every hex digit after it, and the b that
  // follows is one.
  const std::string path =
      "/music/a\xff"
      "b.flac";
  auto stored = lib->store_song(make_song(path));
  ASSERT_FALSE(stored);
  // The message shows that the path reached the statement as NULL, which the column refuses;
  // neither table keeps anything of the song.
  EXPECT_THAT(stored.error().message(), HasSubstr("NOT NULL constraint failed: song.path"));
  Db db(db_file());
  EXPECT_EQ(db.scalar("select count(*) from song"), "0");
  EXPECT_EQ(db.scalar("select count(*) from feature"), "0");

  // Recording a failure does accept such a path: the invalid byte becomes U+FFFD, so the stored
  // text differs from the path passed in.
  ASSERT_TRUE(lib->store_failed_song(path, velmo::VelmoError::decoding("x")));
  EXPECT_EQ(db.scalar("select path from song"),
            "/music/a\uFFFD"
            "b.flac");
}

TEST_F(Records, AlbumSongsInTrackOrder) {
  struct Track {
    std::string path, album, track;
  };
  // As text, 10 would sort before 2, and 1/12 must count as track 1. The two tracks numbered 2
  // come out as 2.flac, 2bis.flac, which is both their stored order and their path order.
  const std::vector<Track> tracks = {
      {"/music/10.flac", "Album", "10"},   {"/music/2.flac", "Album", "2"},    {"/music/1.flac", "Album", "1/12"},
      {"/music/other.flac", "Other", "1"}, {"/music/2bis.flac", "Album", "2"},
  };
  for (const auto& t : tracks) {
    // The second argument follows the path length, 0.13 for 2.flac and 0.16 for 2bis.flac, so the
    // two tracks numbered 2 are not stored with the same one.
    LibrarySong s = make_song(t.path, static_cast<float>(t.path.size()) * 0.01f);
    s.song.album = t.album;
    s.song.track_number = t.track;
    store(s);
  }
  auto album = lib->album_songs("Album");
  ASSERT_TRUE(album) << album.error().to_string();
  std::vector<std::string> paths;
  for (const auto& s : *album) {
    paths.push_back(s.song.path.native());
    auto stored = lib->song_from_path(s.song.path.native());
    ASSERT_TRUE(stored);
    // An album listing has to give the same complete song as the lookup by path, features
    // included.
    EXPECT_EQ(s, *stored);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/music/1.flac", "/music/2.flac", "/music/2bis.flac", "/music/10.flac"}));
}

TEST_F(Records, StatementPairWithWrongParameterCountFails) {
  store(make_song("/music/a.flac"));
  const std::string songs =
      "select path, artist, title, album, album_artist, track_number, genre, duration, version, extra_info,"
      " cue_path, audio_file_path, id from song where version = ?";
  // Ordered by song, then by index, because the pair is read in step: each song takes its values
  // from the next rows.
  const std::string features = "select feature, song_id from feature order by song_id, feature_index";
  // The same values are bound to both statements. Without any, the song statement lacks its
  // version; with one, the feature statement has no placeholder to take it.
  EXPECT_FALSE(lib->_songs_from_statement(songs, features, {}));
  EXPECT_FALSE(lib->_songs_from_statement(songs, features, {int64_t{1}}));
  // With one value, the song cannot be read whole.
  auto listed = lib->_songs_from_statement(songs, features + " limit ?", {int64_t{1}});
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
}

TEST(RepeatVars, PlaceholderLists) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {{1, "?"}, {3, "?,?,?"}, {4, "?,?,?,?"}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(velmo::repeat_vars(n), expected) << n;
}

}  // namespace
