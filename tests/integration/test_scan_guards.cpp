// What init, update and rescan refuse to lose and what they report: another
// MPD's collection, a music folder that is not MPD's, a database another
// program holds locked, and the one line that says what changed.

#include <gtest/gtest.h>

#include "integration.h"
#include "velmo/library/library_test.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// Every test starts with its own temporary folder and its own MPD, whose collection already holds
// three one-second tones. No library exists yet: a test calls init itself, which puts the database
// in that folder. MPD and the program under test see the same files, so a test changes the disk
// through tone or fs::remove and then decides whether MPD hears of it by calling update.
class ScanGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a/one.wav", "a/two.wav", "b/three.wav"}) tone(server_, name);
    server_.update();
  }

  // Writes the file but does not tell MPD, so the caller has to run update before MPD lists it.
  // The length of the name feeds the last argument: "a/one.wav" has 9 characters and gives 420,
  // "b/three.wav" has 11 and gives 440. Names of equal length give the same value.
  static void tone(const MpdServer& server, const std::string& name) {
    fs::create_directories((server.music_dir() / name).parent_path());
    velmix_test::make_tone(server.music_dir() / name, 1.0, 330.0 + 10.0 * static_cast<double>(name.size()));
  }

  fs::path music() const { return server_.music_dir(); }
  fs::path database() const { return dir_ / "songs.db"; }

  // With no env the run talks to the fixture's own MPD. Passing another server's environment
  // points the same library at a different MPD.
  velmix_test::RunResult velmix(const std::vector<std::string>& args, std::optional<Env> env = {}) {
    return integration::run_velmix(dir_, args, env.value_or(server_.env_socket()));
  }
  velmix_test::RunResult init(const fs::path& folder) {
    return velmix({"init", "-d", database().string(), folder.string()});
  }
  // Opens the database afresh at each call, so the result shows what the last velmix process left
  // in it. The order by id makes two snapshots comparable with ==.
  std::vector<std::vector<std::string>> rows() {
    return library_test::Db(database()).rows("select id, path, analyzed, error from song order by id");
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(ScanGuards, AnotherMpdsCollectionDeletesAndAnalysesNothing) {
  ASSERT_EQ(init(music()).status, 0);
  const auto before = rows();
  // Without three stored songs the comparison in the loop could pass on an empty library and prove
  // nothing.
  ASSERT_EQ(before.size(), 3u);
  MpdServer other;
  // The other MPD gets a song of its own, so the case tested is a filled collection that shares
  // nothing with the library, not an empty one.
  tone(other, "x/elsewhere.wav");
  other.update();
  for (const char* command : {"update", "rescan"}) {
    SCOPED_TRACE(command);
    auto r = velmix({command}, other.env_socket());
    // Status 0 is expected: the run reports on stderr that it held back, but does not count as
    // failed.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("The MPD at " + other.socket_path().string() +
                         " lists none of this library's songs under the music folder '" + music().string() +
                         "'; nothing was deleted or analysed."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(ScanGuards, InitRefusesAMusicFolderThatIsNotMpds) {
  fs::create_directories(dir_ / "empty");
  struct Case {
    std::string name;
    fs::path folder;
    std::string error;
    bool writes_configuration;
  };
  // The missing folder stops init before it writes a configuration. The empty one exists, so the
  // mismatch shows only against MPD's song list, and by then config.json is written.
  const std::vector<Case> cases = {
      {"missing", dir_ / "missing", "The music folder '" + (dir_ / "missing").string() + "' does not exist", false},
      {"another folder", dir_ / "empty",
       "none of MPD's first 3 songs are under " + (dir_ / "empty").string() + ": is this MPD's music_directory?", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case wrote, so that the check on config.json below speaks of this
    // case alone.
    fs::remove(dir_ / "config.json");
    auto r = init(c.folder);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(dir_ / "config.json"), c.writes_configuration);
    // A refused init may or may not leave a database file. If there is one, it must hold no songs.
    if (fs::exists(database())) {
      EXPECT_TRUE(rows().empty());
    }
  }
}

TEST_F(ScanGuards, UpdateEndsWithOneLineThatSaysWhatChanged) {
  ASSERT_EQ(init(music()).status, 0);
  auto quiet = velmix({"update"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_NE(quiet.err.find("No (new) songs found.\n"), std::string::npos) << quiet.err;
  // Where the library's own record of it is shown, the user reads it once.
  for (const std::string level : {"warn", "info", "debug"}) {
    SCOPED_TRACE(level);
    // The run is put together by hand because VELMIX_LOG has to join the environment, which the
    // fixture's velmix does not offer.
    velmix_test::RunOptions options;
    options.env = integration::velmix_env(server_.env_socket());
    options.env["VELMIX_LOG"] = level;
    auto r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "update"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t said = 0;
    // Counts the occurrences by searching on from one character past the last hit. The text is
    // sought without its newline, so a log record that goes on after it counts too.
    for (auto at = r.err.find("No (new) songs found."); at != std::string::npos;
         at = r.err.find("No (new) songs found.", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << r.err;
  }

  // One song added, one removed, and one MPD lists that is gone from disk.
  tone(server_, "c/new.wav");
  tone(server_, "c/gone.wav");
  // The order around update makes the counts: three.wav goes before it, so MPD drops the song;
  // gone.wav goes after it, so MPD still lists a file that cannot be read. With new.wav that is 1
  // removed, 1 failed and 1 new.
  fs::remove(music() / "b/three.wav");
  server_.update();
  fs::remove(music() / "c/gone.wav");
  auto r = velmix({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 new, 0 changed, 1 removed, 1 failed (velmix update --show-failures lists them)\n"),
            std::string::npos)
      << r.err;

  // The run before has settled the new and the removed song, so only the failed one is left to
  // count.
  auto failures = velmix({"update", "--show-failures"});
  ASSERT_EQ(failures.status, 0) << failures.err;
  EXPECT_NE(failures.err.find("0 new, 0 changed, 0 removed, 1 failed\n"), std::string::npos) << failures.err;
  // rfind with position 0 can match at the start only, so this tests that the output begins with
  // the path.
  EXPECT_EQ(failures.out.rfind((music() / "c/gone.wav").string() + ": error happened while decoding file", 0), 0u)
      << failures.out;
  // The first newline is also the last character, so the output is a single line.
  EXPECT_EQ(failures.out.find('\n'), failures.out.size() - 1) << failures.out;
}

TEST_F(ScanGuards, ADatabaseAnotherProgramHoldsIsBusyNotDamaged) {
  ASSERT_EQ(init(music()).status, 0);
  // Gives update something to store. Under "begin immediate" it can read, and has to reach a write
  // to meet the lock.
  tone(server_, "c/new.wav");
  server_.update();
  const std::string busy = "The database '" + database().string() +
                           "' is busy: another velmix or sqlite3 is writing to it. Try again once it has finished.";
  // A writer about to commit keeps readers out; one that has only begun
  // lets them read, and the update fails at its first write.
  struct Case {
    std::string lock;
    std::vector<std::string> command;
  };
  for (const Case& c : {Case{"begin exclusive", {"list-db"}}, Case{"begin exclusive", {"update"}},
                        Case{"begin immediate", {"update"}}}) {
    SCOPED_TRACE(c.lock + " " + c.command.front());
    // Holds the lock from a second connection while velmix runs, until the rollback at the end of
    // the round frees the database for the next case.
    library_test::Db writer(database());
    writer.exec(c.lock);
    auto r = velmix(c.command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(busy), std::string::npos) << r.err;
    // Advice to move the file away would be wrong here, as the database is intact and merely
    // locked. The savepoint check keeps the inner SQL step that failed out of the message.
    EXPECT_EQ(r.err.find("move it away"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("savepoint"), std::string::npos) << r.err;
    writer.exec("rollback");
  }
}

}  // namespace
