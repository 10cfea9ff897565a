// Rows the library would never write, and failures in the middle of a
// store: reading fails naming the song (a listing leaves out, with a
// warning naming it, a song it cannot read whole), and nothing changes
// the database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "library_test.h"
#include "log_capture.h"

namespace {

using library_test::Db;
using library_test::make_config;
using library_test::make_song;
using ::testing::HasSubstr;
using velmix_test::read_file;
using velmix_test::TempDir;
using velmo::Library;

// The table's statements name no song, so they count on this being the only one stored; the row
// added for index 20 also takes its id to be 1.
const std::string PATH = "/music/bad.flac";
const std::string NAMED = "invalid data in the song library for '/music/bad.flac': ";
// Stops before the number, so that the same prefix serves the case with 19 values and the one with
// 21.
const std::string FEATURE_COUNT_LOOKUP = "Song /music/bad.flac has ";

// One damaged row and what each way of reading must make of it. A listing has three outcomes: an
// error, an empty list with a warning, or an empty list with no warning.
struct BadRow {
  std::string name;
  // The tag columns of the real schema have text affinity, which turns any
  // number into text; a table without declared types keeps the number.
  bool untyped_schema;
  std::string sql;
  std::string listing_error;  // none: the listing has no such song
  // Matched as a substring. Each case needs one, since looking the song up by path must fail even
  // where the listing succeeds.
  std::string lookup_error;
  // Looked at only when listing_error is empty.
  bool left_out = false;  // the listing leaves the song out, with a warning naming it
};

// SQLite reads 9e999 as infinity because it overflows a double, while 1e300 stays finite and is
// refused as a duration all the same. Feature indexes run from 0 to 19, so deleting index 19
// leaves 19 values and adding index 20 makes 21.
const BadRow bad_rows[] = {
    {"NegativeDuration", false, "update song set duration = -1", NAMED + "duration -1", NAMED + "duration -1"},
    {"InfiniteDuration", false, "update song set duration = 9e999", NAMED + "duration inf", NAMED + "duration inf"},
    {"DurationBeyondAnyClock", false, "update song set duration = 1e300", NAMED + "duration 1e+300",
     NAMED + "duration 1e+300"},
    {"NullDuration", false, "update song set duration = null", "", NAMED + "duration is not a number", true},
    {"TextDuration", false, "update song set duration = 'long'", "", NAMED + "duration is not a number", true},
    {"NumberInArtist", true, "update song set artist = 42", NAMED + "artist holds a number",
     NAMED + "artist holds a number"},
    {"NumberInTrackNumber", true, "update song set track_number = 3.5", NAMED + "track_number holds a number",
     NAMED + "track_number holds a number"},
    {"ExtraInfoNotJson", false, "update song set extra_info = '{not json'", NAMED + "extra_info is not JSON",
     NAMED + "extra_info is not JSON"},
    {"CuePathWithoutAudioFile", false, "update song set cue_path = '/music/bad.cue', audio_file_path = null",
     NAMED + "cue_path is set but audio_file_path is not", NAMED + "cue_path is set but audio_file_path is not"},
    {"VersionOutOfRange", false, "update song set version = 70000", "", NAMED + "version 70000 is out of range"},
    {"TextFeature", false, "update feature set feature = 'x' where feature_index = 3", "",
     NAMED + "a feature value is not a number", true},
    {"InfiniteFeature", false, "update feature set feature = 9e999 where feature_index = 3", "",
     NAMED + "a feature value is not a finite number", true},
    {"NegativeInfiniteFeature", false, "update feature set feature = -9e999 where feature_index = 0", "",
     NAMED + "a feature value is not a finite number", true},
    {"NineteenFeatures", false, "delete from feature where feature_index = 19", "", FEATURE_COUNT_LOOKUP, true},
    {"TwentyOneFeatures", false, "insert into feature (song_id, feature, feature_index) values (1, 0.5, 20)", "",
     FEATURE_COUNT_LOOKUP, true},
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of BadRow; failures
// then show the case's name.
void PrintTo(const BadRow& c, std::ostream* os) { *os << c.name; }

class BadRows : public ::testing::TestWithParam<BadRow> {};

TEST_P(BadRows, ReadFailsNamingTheSongAndChangesNothing) {
  const BadRow& c = GetParam();
  TempDir dir;
  // The table has to exist before the library opens the file. If create put typed columns in its
  // place, 42 would turn into text and the two number cases would not fail as expected.
  if (c.untyped_schema) {
    Db(dir / "songs.db")
        .exec(
            "create table song (id integer primary key, path text not null unique, duration, album_artist, artist,"
            " title, album, track_number, genre, cue_path, audio_file_path, stamp default current_timestamp, version,"
            " analyzed default false, extra_info, error)");
  }
  auto lib = Library::create(make_config(dir.path()));
  ASSERT_TRUE(lib) << lib.error().to_string();
  ASSERT_TRUE(lib->store_song(make_song(PATH)));
  // The temporary Db closes its connection at the end of this statement, so the change is in place
  // before the file is read below.
  Db(dir / "songs.db").exec(c.sql);
  // Comparing the file's bytes also catches a write that leaves the rows looking the same.
  const std::string before = read_file(dir / "songs.db");

  // Starts after the store, so that only records from reading are counted.
  velmix_test::LogCapture log("velmo_audio::library");
  auto listed = lib->analyzed_songs();
  if (c.listing_error.empty()) {
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->empty());
    if (c.left_out) {
      EXPECT_THAT(log.records(), ::testing::ElementsAre(HasSubstr("1 song is left out: its stored analysis cannot be"
                                                                  " read whole ('/music/bad.flac')")));
    } else {
      // The out-of-range version comes here: the listing passes over that row silently, and only
      // the lookup reports it.
      EXPECT_THAT(log.records(), ::testing::IsEmpty());
    }
  } else {
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), velmo::VelmoError::Kind::ProviderError);
    EXPECT_THAT(listed.error().message(), HasSubstr(c.listing_error));
  }
  auto found = lib->song_from_path(PATH);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(), HasSubstr(c.lookup_error));
  // A damaged row must not pass for a missing song, so this lookup has to give the very same
  // error.
  auto maybe = lib->find_song_from_path(PATH);
  ASSERT_FALSE(maybe);
  EXPECT_EQ(maybe.error(), found.error());

  EXPECT_EQ(read_file(dir / "songs.db"), before);
}

// The names become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, BadRows, ::testing::ValuesIn(bad_rows),
                         [](const auto& info) { return info.param.name; });

// Rows that are odd but valid read back as values.
struct OddRow {
  std::string name;
  std::string sql;
  // Edits the stored song into what reading must return; it does nothing where the odd value is to
  // be ignored.
  std::function<void(velmo::LibrarySong&)> expect;
};

TEST(OddRows, ReadAsValues) {
  // In the blob, byte ff can never occur in UTF-8, so 41 ff 42 reads as A, the replacement
  // character, B.
  const std::vector<OddRow> cases = {
      {"NullExtraInfoIsJsonNull", "update song set extra_info = null",
       [](velmo::LibrarySong& s) { s.extra_info = nullptr; }},
      {"JsonNumberExtraInfo", "update song set extra_info = '42'", [](velmo::LibrarySong& s) { s.extra_info = 42; }},
      {"BlobTagIsLossyText", "update song set artist = x'41ff42'",
       [](velmo::LibrarySong& s) { s.song.artist = "A\uFFFDB"; }},
      {"IntegerDuration", "update song set duration = 7",
       [](velmo::LibrarySong& s) { s.song.duration = std::chrono::seconds(7); }},
      {"AudioFileWithoutCuePathIsNoCue", "update song set audio_file_path = '/music/x.flac'",
       [](velmo::LibrarySong&) {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto lib = Library::create(make_config(dir.path()));
    ASSERT_TRUE(lib);
    velmo::LibrarySong expected = make_song(PATH);
    ASSERT_TRUE(lib->store_song(expected));
    Db(dir / "songs.db").exec(c.sql);
    // Runs after the store; done earlier, the library itself would write the odd value and the SQL
    // would prove nothing.
    c.expect(expected);

    auto found = lib->song_from_path(PATH);
    ASSERT_TRUE(found) << c.name << ": " << found.error().to_string();
    EXPECT_EQ(*found, expected) << c.name;
    auto listed = lib->analyzed_songs();
    ASSERT_TRUE(listed) << c.name;
    ASSERT_EQ(listed->size(), 1u) << c.name;
    EXPECT_EQ((*listed)[0], expected) << c.name;
  }
}

// A trigger fails the tenth feature insert. Whatever SQLite does with the
// transaction on its side (the three RAISE forms differ), the database
// ends as it was and takes the next store normally.
struct Injection {
  std::string name;
  // Goes into the trigger unquoted, as a keyword. In SQLite, abort undoes the statement and keeps
  // the transaction open, fail keeps what the statement had already done, and rollback ends the
  // whole transaction.
  std::string raise;
  // Chooses between a failed store of a new path and a failed replacement of a song already there.
  bool path_stored_before;
};

void PrintTo(const Injection& c, std::ostream* os) { *os << c.name; }

class FailedStore : public ::testing::TestWithParam<Injection> {};

TEST_P(FailedStore, LeavesTheDatabaseUnchanged) {
  const Injection& c = GetParam();
  TempDir dir;
  auto lib = Library::create(make_config(dir.path()));
  ASSERT_TRUE(lib);
  // A bystander: the snapshot would also show damage to another song's rows.
  ASSERT_TRUE(lib->store_song(make_song("/music/other.flac", 0.1f)));
  if (c.path_stored_before) {
    ASSERT_TRUE(lib->store_song(make_song(PATH, 0.2f)));
  }
  Db db(dir / "songs.db");
  // Created after the setup stores, which it would make fail too. Index 9 is the tenth value, so a
  // store writing in index order has nine rows to undo.
  db.exec("create trigger fail_tenth before insert on feature when new.feature_index = 9 begin select raise(" +
          c.raise + ", 'injected failure'); end");
  const auto before = db.snapshot();

  // Differs from the stored song in its title and every feature (the first is -0.25 instead of
  // -0.75), so a partly written store shows up in the snapshot.
  velmo::LibrarySong changed = make_song(PATH, 0.7f);
  changed.song.title = "Changed";
  auto stored = lib->store_song(changed);
  ASSERT_FALSE(stored);
  // The exact text matters: an error from cleaning up afterwards must not replace the one that
  // caused the failure.
  EXPECT_EQ(stored.error().message(), "injected failure");
  EXPECT_EQ(db.snapshot(), before);

  db.exec("drop trigger fail_tenth");
  // Uses the same library object, so a transaction left open by the failure would show here.
  auto again = lib->store_song(changed);
  ASSERT_TRUE(again) << again.error().to_string();
  auto found = lib->song_from_path(PATH);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStore,
                         ::testing::Values(Injection{"AbortNewPath", "abort", false},
                                           Injection{"AbortStoredPath", "abort", true},
                                           Injection{"FailStoredPath", "fail", true},
                                           Injection{"RollbackStoredPath", "rollback", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
