// A songs.db row tampered with after init, in ways SQLite lets through
// (a duration that is no number, an infinite feature value): the song is
// left out of listings and playlists with one warning naming it, nothing
// else fails, and `update` analyses it again, which mends the row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration.h"
#include "velmo/library/library_test.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One case of the parameterised test: how b.wav's stored row is spoiled, and the label the case
// runs under.
struct Tamper {
  std::string name;
  std::string sql;  // run on the song b.wav
};

// SQLite lets text into a numeric column, and reads 9e999 as infinity because it is beyond the
// range of a double. Each statement changes values in place and neither adds nor deletes rows, so
// the row counts taken after it still describe the database as init left it.
const Tamper tampers[] = {
    {"NullDuration", "update song set duration = null where path like '%/b.wav'"},
    {"TextDuration", "update song set duration = 'long' where path like '%/b.wav'"},
    {"PlusInfinityFeature",
     "update feature set feature = 9e999 where feature_index = 4 and song_id = (select id from song where path like "
     "'%/b.wav')"},
    {"MinusInfinityFeature",
     "update feature set feature = -9e999 where feature_index = 0 and song_id = (select id from song where path "
     "like '%/b.wav')"},
};

// GoogleTest finds this by argument lookup and shows the case's name when a test fails, in place
// of the struct's raw bytes.
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class TamperedRows : public ::testing::TestWithParam<Tamper> {
 protected:
  TamperedRows() {
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
      // The last argument follows the file's letter, 300 for a.wav up to 600 for d.wav, so no two
      // files are alike.
      velmix_test::make_tone(music() / name, 1.0, 300.0 + 100.0 * static_cast<double>(name[0] - 'a'));
    }
    // The server has to know the files before the test can add a.wav to its queue by name.
    server_.update();
  }

  fs::path music() const { return server_.music_dir(); }
  fs::path database() const { return dir_ / "songs.db"; }
  velmix_test::RunResult velmix(const std::vector<std::string>& args) {
    return integration::run_velmix(dir_, args, server_.env_socket());
  }
  std::vector<std::string> queue() const {
    std::vector<std::string> files;
    for (const auto& entry : server_.queue()) files.push_back(entry.file);
    return files;
  }

  velmix_test::TempDir dir_;
  velmix_test::MpdServer server_;
};

TEST_P(TamperedRows, LeftOutWithOneWarningAndMendedByUpdate) {
  auto made = velmix({"init", "-d", database().string(), "--number-cores", "2", music().string()});
  ASSERT_EQ(made.status, 0) << made.err;
  library_test::Db(database()).exec(GetParam().sql);
  // Both counts in one string, "songs/features", compared again after the listing and the
  // playlist.
  const std::string rows_before = library_test::Db(database()).scalar("select count(*) from song") + "/" +
                                  library_test::Db(database()).scalar("select count(*) from feature");
  const std::string warning = "1 song is left out: its stored analysis cannot be read whole ('" +
                              (music() / "b.wav").string() + "'); an update analyses it again";

  auto listed = velmix({"list-db"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, (music() / "a.wav").string() + "\n" + (music() / "c.wav").string() + "\n" +
                            (music() / "d.wav").string() + "\n");
  EXPECT_THAT(listed.err, HasSubstr(warning));
  // The first and the last match at the same place mean a single warning. A missing warning would
  // pass here too, both searches giving npos, so the check above is needed as well.
  EXPECT_EQ(listed.err.find(warning), listed.err.rfind(warning)) << listed.err;

  server_.clear_queue();
  server_.add("a.wav");
  server_.play(0);
  // Paused, so that playback does not move on from a.wav while the command runs.
  server_.command("pause 1");
  auto queued = velmix({"playlist", "4"});
  EXPECT_EQ(queued.status, 0) << queued.err;
  EXPECT_THAT(queued.err, HasSubstr(warning));
  const auto files = queue();
  // Four songs are asked for but only three can be read, hence a lower bound. It also stops the
  // test before front() is called on an empty vector.
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(files.front(), "a.wav");
  EXPECT_THAT(files, Not(::testing::Contains("b.wav")));

  // Nothing was deleted on the way.
  EXPECT_EQ(library_test::Db(database()).scalar("select count(*) from song") + "/" +
                library_test::Db(database()).scalar("select count(*) from feature"),
            rows_before);

  auto updated = velmix({"update"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  // One song, not four: the intact rows are not analysed again.
  EXPECT_THAT(updated.err, HasSubstr("Analyzed 1 song(s) successfully."));
  auto mended = velmix({"list-db"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_THAT(mended.out, HasSubstr((music() / "b.wav").string()));
  EXPECT_THAT(mended.err, Not(HasSubstr("left out")));
  // Once mended, the next update has nothing to do.
  auto again = velmix({"update"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("Analyzed")));
}

// GoogleTest takes only letters, digits and underscores in these names, so a new case's name must
// be free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, TamperedRows, ::testing::ValuesIn(tampers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
