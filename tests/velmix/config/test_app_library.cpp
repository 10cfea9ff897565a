// The tool's library: creating and opening the database with its
// configuration (folders, tables, the configuration file, the
// features-version check, foreign keys on every connection), and the
// configuration written after an analysis.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmix/config/library.h"
#include "velmo/library/library_test.h"

namespace {

namespace fs = std::filesystem;
using library_test::Db;
using library_test::make_song;
using velmix_test::LogCapture;
using velmix_test::read_file;
using velmix_test::TempDir;
using velmix_test::write_file;
using Library = velmix::AppLibrary;

// The tests below count on this configuration naming config.json and songs.db directly inside the
// folder. The music folder is named but not created here.
velmix::Config make_config(const fs::path& folder) {
  return velmix::Config{library_test::make_config(folder), folder / "music"};
}
using ::testing::HasSubstr;

TEST(Create, TwiceKeepsSongsAndRewritesTheConfiguration) {
  TempDir dir;
  velmix::Config config = make_config(dir.path());
  {
    // The block ends the first library's lifetime, so the second create works on files left behind
    // by a finished run.
    auto lib = Library::create(config);
    ASSERT_TRUE(lib) << lib.error().to_string();
    ASSERT_TRUE(lib->store_song(make_song("/music/a.flac")));
  }
  // A changed member tells a rewritten file from the one the first create left: the configuration
  // read back at the end must hold 7.
  config.library_config.number_cores = 7;
  auto lib = Library::create(config);
  ASSERT_TRUE(lib) << lib.error().to_string();
  auto found = lib->song_from_path("/music/a.flac");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, make_song("/music/a.flac"));
  // The 20 rows are the features of the one stored song. A second create that emptied the tables
  // would give 0 here.
  EXPECT_EQ(Db(dir / "songs.db").scalar("select count(*) from feature"), "20");
  auto written = velmix::Config::read(dir / "config.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, config);
}

TEST(Create, MakesTheConfigurationFolderOnly) {
  TempDir dir;
  velmix::Config config = make_config(dir.path());
  // Neither a nor a/b exists yet, so create has two levels of folder to make before it can write
  // the file.
  config.library_config.config_path = dir / "a/b/config.json";
  auto lib = Library::create(config);
  ASSERT_TRUE(lib) << lib.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(dir / "a/b/config.json"));

  // The configuration folder exists by now, which leaves the database's missing parent as the one
  // reason to fail. The message is SQLite's own.
  config.library_config.database_path = dir / "missing/songs.db";
  auto missing = Library::create(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Create, ConfigurationPathWithoutParentFails) {
  TempDir dir;
  // The message repeats the path as given. For the empty path that puts two spaces in a row
  // between "path" and "is".
  for (const std::string path : {"/", ""}) {
    velmix::Config config = make_config(dir.path());
    config.library_config.config_path = path;
    auto lib = Library::create(config);
    ASSERT_FALSE(lib) << path;
    EXPECT_EQ(lib.error().to_string(),
              "error happened with the music library provider - specified path " + path + " is not a valid file path.");
    // The path is refused before the database is opened, so a failed create leaves no songs.db
    // behind.
    EXPECT_FALSE(fs::exists(dir / "songs.db"));
  }
}

// A file cannot be renamed over a folder, so saving the configuration fails. Create has to pass
// that error on instead of returning a library whose configuration was not stored.
TEST(Create, ConfigurationWriteFailureIsReturned) {
  TempDir dir;
  velmix::Config config = make_config(dir.path());
  fs::create_directory(dir / "config.json");  // a folder where the file should go
  EXPECT_FALSE(Library::create(config));
}

TEST(FromConfigPath, OpensWhatTheConfigurationNames) {
  TempDir dir;
  velmix::Config config = make_config(dir.path());
  // The library is a temporary that ends with this statement, so the database is closed again
  // before the copy is used to open it.
  ASSERT_TRUE(Library::create(config)->store_song(make_song("/music/a.flac")));
  // A copy elsewhere still names the original paths.
  fs::copy_file(dir / "config.json", dir / "copy.json");
  auto lib = Library::from_config_path(dir / "copy.json");
  ASSERT_TRUE(lib) << lib.error().to_string();
  EXPECT_EQ(lib->config(), config);
  EXPECT_TRUE(lib->song_from_path("/music/a.flac"));
}

TEST(FromConfigPath, DatabaseWithoutTablesFails) {
  // SQLite takes an empty file for an empty database, so an existing file of no bytes and a
  // missing file must end in the same error.
  for (bool file_exists : {true, false}) {
    TempDir dir;
    velmix::Config config = make_config(dir.path());
    // Writing the configuration alone, without create, is what leaves the database without its
    // tables.
    ASSERT_TRUE(config.write());
    if (file_exists) write_file(dir / "songs.db", "");
    auto lib = Library::from_config_path(dir / "config.json");
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().message(), "no such table: song");
    // Opening creates the file, and nothing in it.
    EXPECT_TRUE(fs::exists(dir / "songs.db"));
    EXPECT_TRUE(Db(dir / "songs.db").rows("select name from sqlite_master").empty());
  }
}

TEST(FromConfigPath, MissingConfigurationFails) {
  TempDir dir;
  // The configuration is read first, and without it there is no database path to open, hence no
  // songs.db afterwards.
  EXPECT_FALSE(Library::from_config_path(dir / "config.json"));
  EXPECT_FALSE(fs::exists(dir / "songs.db"));
}

// One database to build: each number in versions is one song, stored under its position, and
// warnings is how many records opening it must log.
struct VersionCase {
  std::string name;
  std::vector<int> versions;  // 0: a failed song
  std::size_t warnings;
};

// What counts is whether the analysed songs hold more than one distinct version. {1, 1, 0, 0}
// holds one and stays silent, as failed songs do not count; {1, 2, 3} holds three and still gives
// a single warning.
TEST(FromConfigPath, WarnsOnceWhenVersionsDiffer) {
  const std::vector<VersionCase> cases = {
      {"Empty", {}, 0},
      {"OneVersionAndFailedSongs", {1, 1, 0, 0}, 0},
      {"TwoVersionsAndAFailedSong", {1, 2, 2, 0}, 1},
      {"ThreeVersions", {1, 2, 3}, 1},
  };
  const std::string warning =
      "velmo_audio::library|warning|Songs have been analyzed with different versions of velmo; older versions will "
      "be ignored from playlists. Update your velmo library to correct the issue.";
  for (const auto& c : cases) {
    TempDir dir;
    {
      auto lib = Library::create(make_config(dir.path()));
      ASSERT_TRUE(lib);
      for (std::size_t i = 0; i < c.versions.size(); ++i) {
        // The position makes each path unique, so two songs of the same version stay two songs.
        std::string path = "/music/" + std::to_string(i) + ".flac";
        if (c.versions[i] == 0) {
          ASSERT_TRUE(lib->store_failed_song(path, velmo::VelmoError::decoding("x")));
        } else {
          auto song = make_song(path);
          song.song.features_version = static_cast<uint16_t>(c.versions[i]);
          ASSERT_TRUE(lib->store_song(song));
        }
      }
    }
    // Capturing starts after the songs are stored, so the records compared come from opening the
    // library.
    LogCapture log("velmo_audio::library", spdlog::level::warn);
    auto lib = Library::from_config_path(dir / "config.json");
    ASSERT_TRUE(lib) << c.name << ": " << lib.error().to_string();
    // The expected list is the warning repeated c.warnings times, which for 0 is an empty list.
    EXPECT_EQ(log.records(), std::vector<std::string>(c.warnings, warning)) << c.name;
  }
}

// Deleting songs takes their features along, whichever way the connection
// was opened.
TEST(ForeignKeys, EnforcedOnEveryConnection) {
  TempDir dir;
  ASSERT_TRUE(Library::create(make_config(dir.path()))->store_song(make_song("/music/a.flac")));
  // SQLite keeps foreign key enforcement as a setting of the connection, not of the database file.
  // What create switched on is therefore gone here, and this way of opening must switch it on
  // again.
  auto lib = Library::from_config_path(dir / "config.json");
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->delete_paths({"/music/a.flac"}));
  EXPECT_EQ(Db(dir / "songs.db").scalar("select count(*) from feature"), "0");
}

// A run that analysed songs records the features version in the
// configuration file; one that found nothing to analyse writes nothing.
TEST(Update, WritesTheFeaturesVersionOnlyAfterAnAnalysis) {
  TempDir dir;
  auto lib = Library::create(make_config(dir.path()));
  ASSERT_TRUE(lib);
  // The 5 is a marker. It is written out by hand because changing the configuration in memory does
  // not touch the file.
  lib->config_mut().library_config.features_version = 5;
  ASSERT_TRUE(lib->config().write());
  // Reads the file anew at each call, so the checks see what is on disk and not the library's own
  // copy.
  auto version = [&] { return velmix::Config::read(dir / "config.json")->library_config.features_version; };

  auto none = lib->update_library({}, true, false);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->analysed);
  EXPECT_EQ(version(), 5);

  // The file does not exist, so its analysis fails. The run still counts as one that analysed,
  // with one failure, and that is enough for the version to be written.
  auto run = lib->analyze_paths({dir / "music/missing.flac"}, false);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_TRUE(run->analysed);
  EXPECT_EQ(run->failures, 1u);
  EXPECT_EQ(version(), velmo::FEATURES_VERSION);
  EXPECT_EQ(lib->features_version(), velmo::FEATURES_VERSION);
}

}  // namespace
