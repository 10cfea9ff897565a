// Deleting songs by path and emptying the library.

#include <gtest/gtest.h>

#include <algorithm>

#include "library_test.h"

namespace {

using library_test::Db;
using library_test::make_config;
using library_test::make_song;
using velmix_test::TempDir;
using velmo::Library;

// Deletes songs through Library from a songs.db in a temporary directory, then reads the tables
// back over a second SQLite connection, so the checks rest on committed rows rather than on the
// library's own view. Each test starts from three analysed songs and one failed one: four song
// rows, and 20 feature rows for each analysed song.
class Delete : public ::testing::Test {
 protected:
  void SetUp() override {
    auto library = Library::create(make_config(dir.path()));
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
    for (const char* path : {"/music/a.flac", "/music/b.flac", "/music/c.flac"}) {
      ASSERT_TRUE(lib->store_song(make_song(path)));
    }
    ASSERT_TRUE(lib->store_failed_song("/music/failed.flac", velmo::VelmoError::decoding("x")));
  }

  std::vector<std::string> remaining() {
    std::vector<std::string> out;
    for (auto& row : Db(dir / "songs.db").rows("select path from song order by id")) out.push_back(row[0]);
    return out;
  }

  // Declared before lib, so it is destroyed after it: the library is closed while its directory
  // still exists.
  TempDir dir;
  std::optional<Library> lib;
};

// More paths than one statement may carry parameters: 32766 in SQLite's
// default build, more in some distributions' builds, so the count follows
// the limit of the SQLite linked here.
TEST_F(Delete, ManyPathsAtOnce) {
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &probe), SQLITE_OK);
  // A new limit of -1 changes nothing and returns the current one.
  int limit = sqlite3_limit(probe, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(probe);
  // With a limit of 32766 this gives 40000; with 250000 it gives 250001, still one more than a
  // statement can bind.
  std::size_t count = std::max<std::size_t>(40000, static_cast<std::size_t>(limit) + 1);

  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) paths.push_back("/music/gone/" + std::to_string(i) + ".flac");
  // The stored paths sit near the start, in the middle and at the very end, so a chunk that is
  // skipped, the last short one included, leaves a song behind.
  paths[123] = "/music/a.flac";
  paths[count - 1] = "/music/failed.flac";
  paths[count / 2] = "/music/c.flac";

  auto r = lib->delete_paths(paths);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(remaining(), std::vector<std::string>{"/music/b.flac"});
  // The 20 values of b.flac; those of a.flac and c.flac went with their songs.
  EXPECT_EQ(Db(dir / "songs.db").scalar("select count(*) from feature"), "20");
}

TEST_F(Delete, PathsAreMatchedExactly) {
  // Another case, a trailing slash and a missing extension match nothing, which is still a
  // success.
  ASSERT_TRUE(lib->delete_paths({"/music/A.flac", "/music/b.flac/", "/music/c"}));
  EXPECT_EQ(remaining().size(), 4u);
  ASSERT_TRUE(lib->delete_paths({}));
  EXPECT_EQ(remaining().size(), 4u);
}

// A failing chunk undoes the chunks before it.
TEST_F(Delete, FailureDeletesNothing) {
  Db db(dir / "songs.db");
  db.exec(
      "create trigger keep_c before delete on song when old.path = '/music/c.flac'"
      " begin select raise(abort, 'kept'); end");
  // The one deletable song comes first and the refused one last, at index 9001, so a.flac is
  // already deleted when the trigger aborts.
  std::vector<std::string> paths = {"/music/a.flac"};
  for (int i = 0; i < 9000; ++i) paths.push_back("/music/gone/" + std::to_string(i) + ".flac");
  paths.push_back("/music/c.flac");
  const auto before = db.snapshot();

  auto r = lib->delete_paths(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kept");
  EXPECT_EQ(db.snapshot(), before);
}

TEST_F(Delete, AllEmptiesBothTables) {
  Db db(dir / "songs.db");
  // A feature row no song owns, as left behind by a connection without
  // foreign keys.
  db.exec("insert into feature (song_id, feature, feature_index) values (999, 0.5, 0)");
  auto r = lib->delete_all();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(db.scalar("select count(*) from song"), "0");
  EXPECT_EQ(db.scalar("select count(*) from feature"), "0");
  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(Delete, AnalyzedPathsAreTheCurrentVersionsOnly) {
  auto newer = make_song("/music/newer.flac");
  newer.song.features_version = 2;
  ASSERT_TRUE(lib->store_song(newer));
  auto paths = lib->analyzed_paths();
  ASSERT_TRUE(paths);
  // The failed song is absent too, as it has no analysis.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/music/a.flac", "/music/b.flac", "/music/c.flac"}));
}

}  // namespace
