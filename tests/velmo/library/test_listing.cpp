// Listings of a larger library on real files, in SQLite's default journal
// mode and in WAL mode, where every connection reads its own snapshot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library_test.h"
#include "log_capture.h"

namespace {

using library_test::Db;
using library_test::make_config;
using velmix_test::TempDir;
using velmo::Library;

// Fills a library by SQL with songs whose values follow a formula, then checks what analyzed_songs
// makes of them: whole, with damaged rows, and beside a writer that has not committed. Each test
// runs once per journal mode. Row ids equal song numbers and the listing comes in id order, so the
// tests can find song i at position i - 1.
constexpr int SONGS = 1500;  // 30,000 feature rows

// The insert in SetUp computes the same formula in SQL, so the two must change together. Song 700
// has 0.7 at index 0 and 19.7 at index 19.
double stored_value(int song, int index) { return song * 0.001 + index; }

class LargeListing : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto library = Library::create(make_config(dir.path()));
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
    Db db(dir / "songs.db");
    // Set before the transaction below, since SQLite cannot switch into or out of WAL inside one.
    db.exec("pragma journal_mode = " + GetParam());
    // The recursive queries count songs from 1 to SONGS and indexes from 0 to 19; the second
    // insert pairs each song with each index. One transaction spares a commit per statement.
    db.exec(
        "begin;"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
        std::to_string(SONGS) +
        ") insert into song (id, path, duration, analyzed, version, extra_info)"
        "  select i, '/music/' || i || '.flac', i, true, 1, 'null' from n;"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
        std::to_string(SONGS) +
        "), f(j) as (select 0 union all select j + 1 from f where j < 19)"
        " insert into feature (song_id, feature, feature_index) select i, i * 0.001 + j, j from n, f order by i, j;"
        "commit;");
  }

  TempDir dir;
  std::optional<Library> lib;
};

TEST_P(LargeListing, ListsEverySongWithItsFeatures) {
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(SONGS));
  for (int i = 1; i <= SONGS; ++i) {
    const velmo::LibrarySong& song = (*listed)[static_cast<std::size_t>(i - 1)];
    ASSERT_EQ(song.song.path, "/music/" + std::to_string(i) + ".flac");
    EXPECT_EQ(song.song.duration, std::chrono::seconds(i));
    for (int j = 0; j < 20; ++j) {
      // The database holds doubles and the analysis floats, so the expected value is narrowed
      // before the exact comparison.
      ASSERT_EQ(song.song.analysis.at(static_cast<std::size_t>(j)), static_cast<float>(stored_value(i, j)))
          << "song " << i << ", value " << j;
    }
  }
}

TEST_P(LargeListing, DamagedSongsDeepInTheListAreLeftOutNamedInOneWarning) {
  // Three kinds of damage on six different songs: a missing value, an infinite one (9e999
  // overflows a double) and a null duration.
  Db(dir / "songs.db")
      .exec(
          "delete from feature where song_id = 1234 and feature_index = 5;"
          "update feature set feature = 9e999 where song_id in (20, 1400, 1498) and feature_index = 19;"
          "update song set duration = null where id in (7, 1499);");
  velmix_test::LogCapture log("velmo_audio::library");
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(SONGS - 6));
  for (const auto& song : *listed) {
    for (int id : {7, 20, 1234, 1400, 1498, 1499}) EXPECT_NE(song.song.path, "/music/" + std::to_string(id) + ".flac");
  }
  // The names follow id order, not the kind of damage, and stop after five; song 1499 is the one
  // more.
  EXPECT_THAT(log.records(),
              ::testing::ElementsAre(
                  "velmo_audio::library|warning|6 songs are left out: their stored analysis cannot be read whole"
                  " ('/music/7.flac', '/music/20.flac', '/music/1234.flac', '/music/1400.flac', '/music/1498.flac'"
                  " and 1 more); an update analyses them again"));
  // The listing ended cleanly: the library goes on working.
  EXPECT_TRUE(lib->store_song(library_test::make_song("/music/new.flac")));
}

// A writer that has not committed holds a lock that lets readers in; the
// listing sees only what was committed.
TEST_P(LargeListing, AnotherConnectionsOpenTransactionIsNotSeen) {
  Db writer(dir / "songs.db");
  // Had these changes been visible, the list would hold 1501 songs and song 700 would read -1
  // instead of 0.7.
  writer.exec(
      "begin immediate;"
      "update feature set feature = -1 where song_id = 700;"
      "insert into song (id, path, duration, analyzed, version, extra_info)"
      " values (5000, '/music/uncommitted.flac', 1, true, 1, 'null');");
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(SONGS));
  EXPECT_EQ((*listed)[699].song.analysis.at(0), static_cast<float>(stored_value(700, 0)));
  writer.exec("rollback");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, LargeListing, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return info.param; });

}  // namespace
