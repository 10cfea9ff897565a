// The listing of analysed songs (one scan of the feature table, assembled
// by song id) against the statement pair walked in step, on libraries with
// rows the library would never write: the same songs, values and errors,
// whether the scan runs on one connection or is shared out over several.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library_test.h"
#include "velmo/library/listing.h"
#include "velmo/library/records.h"

namespace {

using library_test::Db;
using library_test::make_config;
using library_test::make_song;
using velmix_test::TempDir;
using velmo::Library;
using Songs = velmo::Result<std::vector<velmo::LibrarySong>>;
using velmix_test::LogCapture;
using velmo::detail::ScanSharing;

constexpr auto VERSION = static_cast<int64_t>(velmo::FEATURES_VERSION);

struct Case {
  std::string name;
  std::string sql;  // run on the library of the fixture
};

// Songs 1 to 6 analysed (ids in that order), 7 failed, 8 of another
// features version; "/m/3.flac" is the path left out where one is.
const Case cases[] = {
    {"AsStored", ""},
    {"MissingValue", "delete from feature where song_id = 3 and feature_index = 7"},
    {"MissingValueOfTheSongLeftOut", "delete from feature where song_id = 3 and feature_index = 0"},
    {"ExtraValue", "insert into feature (song_id, feature, feature_index) values (2, 0.5, 20)"},
    {"NoValues", "delete from feature where song_id = 5"},
    {"ValuesInReverseOrder",
     "create temp table f as select * from feature where song_id = 4;"
     "delete from feature where song_id = 4;"
     "insert into feature (song_id, feature, feature_index) select song_id, feature, feature_index from f"
     " order by feature_index desc"},
    {"IndexesOutOfRangeButTwenty", "update feature set feature_index = 25 where song_id = 5 and feature_index = 3"},
    {"NegativeIndex", "update feature set feature_index = -1 where song_id = 2 and feature_index = 19"},
    {"RealAndTextIndexes",
     "update feature set feature_index = 2.5 where song_id = 6 and feature_index = 10;"
     "update feature set feature_index = 'x' where song_id = 6 and feature_index = 0"},
    {"RowsMovedToAnotherSong",
     "update feature set song_id = 1, feature_index = feature_index + 20 where song_id = 2 and feature_index < 10"},
    {"OrphanRows",
     "insert into feature (song_id, feature, feature_index) values (999, 1, 0), (7, 1, 0), (8, 1, 21),"
     " (3.5, 1, 0), ('abc', 1, 0), (-1, 1, 0), (0, 1, 0)"},
    {"SongIdAsNumericText", "insert into feature (song_id, feature, feature_index) values ('4', 1, 20)"},
    {"TextValue", "update feature set feature = 'x' where song_id = 4 and feature_index = 3"},
    {"BlobValueWithAMissingOne",
     "update feature set feature = x'00' where song_id = 2 and feature_index = 3;"
     "delete from feature where song_id = 2 and feature_index = 4"},
    {"TextValueOfTheSongLeftOut", "update feature set feature = 'x' where song_id = 3 and feature_index = 3"},
    {"InfiniteValues",
     "update feature set feature = 9e999 where song_id = 2 and feature_index = 4;"
     " update feature set feature = -9e999 where song_id = 4 and feature_index = 0"},
    {"ValueBeyondAFloat", "update feature set feature = 1e39 where song_id = 5 and feature_index = 2"},
    {"InfiniteValueOfTheSongLeftOut", "update feature set feature = 9e999 where song_id = 3 and feature_index = 1"},
    {"NullAndTextDurations",
     "update song set duration = null where id = 2; update song set duration = 'x' where id = 3"},
    {"DamagedRowsOfEveryKind",
     "update song set duration = null where id = 4; update feature set feature = -9e999 where song_id = 2;"
     " delete from feature where song_id = 5 and feature_index = 9"},
    {"IntegerValues", "update feature set feature = cast(feature * 1000 as integer) where song_id = 1"},
    {"BadRowAfterABadCount",
     "delete from feature where song_id = 2 and feature_index = 1; update song set duration = -1 where id = 4"},
    {"BadCountAfterABadRow",
     "delete from feature where song_id = 4 and feature_index = 1; update song set duration = -1 where id = 2"},
    {"BadRowOfTheFirstSong", "update song set extra_info = '{' where id = 1"},
    {"BadJsonAndCueOfLaterSongs",
     "update song set extra_info = '[1, 2' where id = 5; update song set cue_path = '/m/x.cue' where id = 6"},
    {"OddButValidRows",
     "update song set extra_info = '{\"a\": [1, 2.5]}', artist = x'41ff42', title = null where id = 2;"
     "update song set cue_path = '/m/s.cue', audio_file_path = '/m/s.flac', duration = 7 where id = 3;"
     "update song set extra_info = null, path = '/m/caf' || x'e9' || '.flac' where id = 4;"
     "update song set extra_info = 42, album_artist = '' where id = 5"},
    {"IdBeyond32Bits",
     "update song set id = 5000000000 where id = 6; update feature set song_id = 5000000000 where song_id = 6"},
    {"SparseIds",
     "update song set id = 4000000 where id = 6; update feature set song_id = 4000000 where song_id = 6;"
     "update song set id = 70000 where id = 5; update feature set song_id = 70000 where song_id = 5"},
    {"SongsOfAnotherVersionOnly", "update song set version = 2 where analyzed = true"},
    {"NothingAnalysed", "delete from feature; delete from song"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScanListing : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto library = Library::create(make_config(dir.path()));
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(lib->store_song(make_song("/m/" + std::to_string(i) + ".flac", static_cast<float>(i))));
    }
    ASSERT_TRUE(lib->store_failed_song("/m/7.flac", velmo::VelmoError::decoding("bad")));
    auto other = make_song("/m/8.flac", 8.0f);
    other.song.features_version = 2;
    ASSERT_TRUE(lib->store_song(other));
    if (!GetParam().sql.empty()) Db(dir / "songs.db").exec(GetParam().sql);
  }

  // The pair walked in step, as the listing used to read it.
  Songs reference() {
    return lib->_songs_from_statement(velmo::detail::LIST_SONGS, velmo::detail::LIST_FEATURES, {VERSION});
  }

  TempDir dir;
  std::optional<Library> lib;
};

void expect_same(const Songs& listed, const Songs& expected, const std::string& what) {
  ASSERT_EQ(listed.has_value(), expected.has_value())
      << what << ": " << (listed ? expected.error() : listed.error()).to_string();
  if (!expected) {
    EXPECT_EQ(listed.error(), expected.error()) << what;
    return;
  }
  ASSERT_EQ(listed->size(), expected->size()) << what;
  for (std::size_t i = 0; i < expected->size(); ++i) {
    EXPECT_EQ((*listed)[i], (*expected)[i]) << what << ", song " << i << ": " << (*expected)[i].song.path;
  }
}

Songs made(velmo::Result<velmo::SongCandidates> candidates) {
  if (!candidates) return std::unexpected(candidates.error());
  return std::move(*candidates).to_songs();
}

TEST_P(ScanListing, GivesWhatThePairGives) {
  std::vector<std::string> warned;
  const Songs expected = [&] {
    LogCapture log("velmo_audio::library");
    Songs songs = reference();
    warned = log.records();
    return songs;
  }();
  {
    // The same warning for the songs left out, if any.
    LogCapture log("velmo_audio::library");
    expect_same(lib->analyzed_songs(), expected, "songs");
    expect_same(made(lib->analyzed_candidates()), expected, "candidates");
    auto twice = warned;
    twice.insert(twice.end(), warned.begin(), warned.end());
    EXPECT_EQ(log.records(), twice);
  }

  // Leaving a song out lists the others, and still checks it.
  Songs without = expected;
  if (without) std::erase_if(*without, [](const auto& s) { return s.song.path == "/m/3.flac"; });
  const std::unordered_set<std::string> left_out{"/m/3.flac", "/m/none.flac"};
  expect_same(lib->analyzed_songs_except(left_out), without, "songs except");
  expect_same(made(lib->analyzed_candidates_except(left_out)), without, "candidates except");

  // The scan shared out over four connections, even at this size: a song's
  // rows fall into different shares.
  auto connection = velmo::detail::Connection::open(dir / "songs.db");
  ASSERT_TRUE(connection) << connection.error().to_string();
  const ScanSharing shared{4, 0};
  const auto keep = velmo::detail::keep_except(left_out);
  using velmo::detail::list_analyzed_candidates;
  using velmo::detail::list_analyzed_songs;
  expect_same(list_analyzed_songs(**connection, VERSION, nullptr, shared), expected, "shared songs");
  expect_same(made(list_analyzed_candidates(**connection, VERSION, nullptr, shared)), expected, "shared candidates");
  expect_same(list_analyzed_songs(**connection, VERSION, keep, shared), without, "shared songs except");
  expect_same(made(list_analyzed_candidates(**connection, VERSION, keep, shared)), without, "shared candidates except");
}

INSTANTIATE_TEST_SUITE_P(Libraries, ScanListing, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// The listing reads what was committed when it began.
TEST(ScanListingTransaction, AnotherConnectionsUncommittedChangeIsNotSeen) {
  TempDir dir;
  auto lib = Library::create(make_config(dir.path()));
  ASSERT_TRUE(lib) << lib.error().to_string();
  ASSERT_TRUE(lib->store_song(make_song("/m/a.flac")));
  Db db(dir / "songs.db");
  db.exec("begin; delete from feature where feature_index = 3");
  // The other connection's uncommitted change is not seen.
  auto listed = lib->analyzed_candidates();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 1u);
  db.exec("commit");
  auto damaged = lib->analyzed_songs();
  ASSERT_TRUE(damaged) << damaged.error().to_string();
  EXPECT_TRUE(damaged->empty());
  // The library goes on writing after a listing that left a song out.
  EXPECT_TRUE(lib->store_song(make_song("/m/a.flac")));
  auto mended = lib->analyzed_songs();
  ASSERT_TRUE(mended) << mended.error().to_string();
  EXPECT_EQ(mended->size(), 1u);
}

// A few thousand songs as years of updates leave them: ids with holes,
// deleted songs (holes in the feature rowids, some rows left behind), songs
// analysed again (their rows at the end, some in reverse order, some split
// far apart), failed songs and songs of another version with their rows, a
// jump in the rowids that makes the shares uneven.
class SharedScan : public ::testing::Test {
 protected:
  static constexpr int SONGS = 3000;

  void SetUp() override {
    auto library = Library::create(make_config(dir.path()));
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
    Db db(dir / "songs.db");
    db.exec(
        "begin;"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
        std::to_string(SONGS) +
        ") insert into song (id, path, artist, title, duration, analyzed, version, extra_info)"
        "  select 3 * i + i % 2, '/music/' || i || '.flac', 'Artist ' || (i % 40), 'Title ' || i, i * 0.5,"
        "    i % 19 != 0, case when i % 23 = 0 then 2 else 1 end, 'null' from n;"
        "insert into feature (song_id, feature, feature_index)"
        "  select song.id, (song.id % 1000) * 0.00137 - (f.j * 0.011), f.j from song,"
        "  (with recursive f(j) as (select 0 union all select j + 1 from f where j < 19) select j from f) f"
        "  order by song.id, f.j;"
        // Deleted songs, most with their rows.
        "delete from feature where song_id in (select id from song where id % 7 = 0 and id % 17 != 0);"
        "delete from song where id % 7 = 0;"
        // Analysed again: every row at the end, in reverse order.
        "create temp table again as select song_id, feature, feature_index from feature where song_id % 11 = 0;"
        "delete from feature where song_id % 11 = 0;"
        "insert into feature (song_id, feature, feature_index)"
        "  select * from again order by song_id, feature_index desc;"
        // Half of a song's rows far from the other half, after a jump.
        "create temp table split as select song_id, feature, feature_index from feature"
        "  where song_id % 13 = 0 and feature_index >= 10;"
        "delete from feature where song_id % 13 = 0 and feature_index >= 10;"
        "insert into feature (id, song_id, feature, feature_index)"
        "  select 5000000 + rowid, song_id, feature, feature_index from split;"
        "commit;");
  }

  Songs reference() {
    return lib->_songs_from_statement(velmo::detail::LIST_SONGS, velmo::detail::LIST_FEATURES, {VERSION});
  }

  TempDir dir;
  std::optional<Library> lib;
};

TEST_F(SharedScan, ListsWhatOneConnectionLists) {
  const Songs expected = reference();
  ASSERT_TRUE(expected) << expected.error().to_string();
  ASSERT_GT(expected->size(), 2000u);
  auto connection = velmo::detail::Connection::open(dir / "songs.db");
  ASSERT_TRUE(connection) << connection.error().to_string();
  for (std::size_t readers : {1, 2, 3, 4}) {
    LogCapture log("velmo_audio::library", spdlog::level::debug);
    const std::string what = std::to_string(readers) + " readers";
    const ScanSharing sharing{readers, 0};
    expect_same(velmo::detail::list_analyzed_songs(**connection, VERSION, nullptr, sharing), expected, what);
    expect_same(made(velmo::detail::list_analyzed_candidates(**connection, VERSION, nullptr, sharing)), expected,
                what + ", candidates");
    const std::string why =
        readers == 1 ? "one connection: one reader" : fmt::format("runs on {} connections", readers);
    EXPECT_THAT(log.records(), ::testing::ElementsAre(::testing::EndsWith(why), ::testing::EndsWith(why))) << what;
  }
  // The scanners' read transactions are over: the library writes again.
  EXPECT_TRUE(lib->store_song(make_song("/music/new.flac")));
}

struct Fallback {
  std::string name;
  std::string set_up;  // run on the database file first
  ScanSharing sharing;
  bool in_transaction;  // the listing's connection inside its caller's transaction
  std::string why;      // the end of the listing's debug record ({}: the songs listed)
};

const Fallback fallbacks[] = {
    {"WalMode", "pragma journal_mode = wal", {4, 0}, false, "one connection: WAL mode"},
    {"InsideATransaction", "", {4, 0}, true, "one connection: inside a transaction"},
    {"SmallLibrary", "", {4, 20'000}, false, "one connection: {} songs"},
    {"Shared", "", {4, 0}, false, "runs on 4 connections"},
};

void PrintTo(const Fallback& c, std::ostream* os) { *os << c.name; }

class SharedScanFallback : public SharedScan, public ::testing::WithParamInterface<Fallback> {};

TEST_P(SharedScanFallback, ListsTheSameOnOneConnection) {
  const Fallback& c = GetParam();
  if (!c.set_up.empty()) Db(dir / "songs.db").exec(c.set_up);
  const Songs expected = reference();
  ASSERT_TRUE(expected) << expected.error().to_string();
  auto connection = velmo::detail::Connection::open(dir / "songs.db");
  ASSERT_TRUE(connection) << connection.error().to_string();
  if (c.in_transaction) {
    ASSERT_TRUE((*connection)->execute("begin"));
  }
  LogCapture log("velmo_audio::library", spdlog::level::debug);
  expect_same(made(velmo::detail::list_analyzed_candidates(**connection, VERSION, nullptr, c.sharing)), expected,
              c.name);
  EXPECT_THAT(log.records(),
              ::testing::ElementsAre(::testing::EndsWith(fmt::format(fmt::runtime(c.why), expected->size()))));
  // The caller's transaction is still open, and nothing else is.
  EXPECT_EQ(sqlite3_get_autocommit((*connection)->get()) == 0, c.in_transaction);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedScanFallback, ::testing::ValuesIn(fallbacks),
                         [](const auto& info) { return info.param.name; });

}  // namespace
