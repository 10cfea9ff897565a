// What velmix says when it cannot do what it was asked: each message names
// what is at fault and says what to do. The velmix binary against a real
// mpd, with a configuration and database of its own for every case.

#include <gtest/gtest.h>

#include <functional>

#include "integration.h"
#include "velmo/library/library_test.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// One case's own configuration and database, over the shared server.
struct Own {
  // Both paths derive from this folder, so it must exist before either file is written; `fresh()`
  // creates it. The struct removes nothing itself, as the folders lie under the fixture's `root_`.
  fs::path dir;
  fs::path config() const { return dir / "config.json"; }
  fs::path database() const { return dir / "songs.db"; }
  // Points the configuration's database_path at another file.
  void use_database(const fs::path& path) const {
    std::string text = velmix_test::read_file(config());
    // The configuration must hold the path spelled exactly as `database()` gives it. If it did
    // not, `find` would return npos and `replace` would throw `std::out_of_range`, so a case
    // cannot go on silently with the old database.
    auto at = text.find(database().string());
    text.replace(at, database().string().size(), path.string());
    velmix_test::write_file(config(), text);
  }
  // The `Db` object lasts for this one statement only, so it is gone before velmix opens the same
  // file.
  void sql(const std::string& statement) const { library_test::Db(database()).exec(statement); }
};

// One row of the table test. `prepare` runs first, then `args` is called, velmix runs, its status
// and output are checked, and `then` comes last. `args` is a function because some arguments need
// the case's folder, which does not exist yet when the table is built.
struct Case {
  std::string name;
  std::function<void(const Own&)> prepare;  // may be empty
  std::function<std::vector<std::string>(const Own&)> args;
  Env env;  // on top of the server's socket
  int status;
  // Matched as a part of the text, so a message can be given without the temporary path in front
  // of it. An empty string asks for something else: that the word "Error" appears nowhere.
  std::string err;  // what standard error holds
  std::function<void(const Own&)> then = {};
  std::optional<std::string> out = std::nullopt;  // what standard output holds, when it matters
};

// The server and its music folder serve all the cases of one test, so the MPD queue carries over
// from one case to the next. The configuration and database do not: each `fresh()` call makes new
// ones.
class Messages : public ::testing::Test {
 protected:
  // The tones must lie in the music folder before `update()`, or MPD would not list them and
  // `play()` could not queue them.
  Messages() {
    velmix_test::make_tone(server_.music_dir() / "s0.wav", 0.5);
    velmix_test::make_tone(server_.music_dir() / "u0.wav", 0.5);
    server_.update();
  }

  // A fresh configuration and database holding s0 (u0 is in MPD only).
  Own fresh() {
    // The counter goes up before use, so the first case gets folder "1", the next "2", and no case
    // sees files an earlier one damaged.
    Own s{root_ / std::to_string(++count_)};
    fs::create_directories(s.dir);
    velmix::Config config;
    config.library_config.config_path = s.config();
    config.library_config.database_path = s.database();
    config.library_config.features_version = velmo::FEATURES_VERSION;
    // Two cases depend on this 2: one looks for the text `"number_cores": 2` to replace it, the
    // other checks that it is still there after a refused option.
    config.library_config.number_cores = 2;
    config.mpd_base_path = server_.music_dir();
    auto library = velmix::VelmoLibrary::create(config);
    if (!library) throw std::runtime_error(library.error().to_string());
    velmo::LibrarySong song;
    // The row is stored directly, without analysing the tone, which is why the duration of one
    // second need not match the half-second file.
    song.song.path = server_.music_dir() / "s0.wav";
    song.song.duration = std::chrono::seconds(1);
    if (!library->store_song(song)) throw std::runtime_error("store s0");
    // `library` is destroyed on return, before `prepare` may overwrite or remove the database
    // file.
    return s;
  }

  void play(const std::string& file) {
    server_.clear_queue();
    server_.add(file);
    server_.play(0);
    // The tones last half a second. Pausing keeps the song current while velmix starts; left
    // playing, it could end first and velmix would find no song.
    server_.command("pause 1");
  }

  velmix_test::RunResult velmix(const Own& s, const std::vector<std::string>& args, const Env& env) {
    Env all = integration::velmix_env(server_.env_socket());
    // Assignment overwrites, so a case's MPD_HOST replaces the one for the shared server.
    for (const auto& [k, v] : env) all[k] = v;
    // The case's own configuration, unless the arguments name another.
    std::vector<std::string> argv;
    // `{"list-db"}` becomes `-c <dir>/config.json list-db`. Only the first argument is looked at,
    // so a case with its own `-c` must put it first.
    if (args.empty() || args.front() != "-c") argv = {"-c", s.config().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    velmix_test::RunOptions options;
    options.env = all;
    return velmix_test::run_velmix(argv, options);
  }

  // Also the parent of `no-mpd.sock`, a name no case creates, so that connecting to it gives "No
  // such file or directory".
  TempDir root_;
  MpdServer server_;
  int count_ = 0;
};

// For arguments that do not depend on the case's folder. The lambda keeps its own copy of the
// list, since it is called long after the parameter is gone.
std::function<std::vector<std::string>(const Own&)> plain(std::vector<std::string> args) {
  return [args](const Own&) { return args; };
}

TEST_F(Messages, EachSaysWhatIsWrongAndWhatToDo) {
  const std::string music = server_.music_dir().string();
  const std::string update = "Run `velmix update` to analyse it again (or `velmix rescan` for the whole library).";
  const std::string init = "`velmix init MPD_BASE_PATH`";
  // Follows the advice in the message and checks that it works: `update` must succeed, and the
  // song with the wrong number of features must be listed again.
  auto features_fixed_by_update = [&](const Own& s) {
    auto updated = velmix(s, {"update"}, {});
    EXPECT_EQ(updated.status, 0) << updated.err;
    auto listed = velmix(s, {"list-db"}, {});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // `u0.wav` appears as well, because MPD lists it and the update analyses what the database
    // lacked.
    EXPECT_EQ(listed.out, music + "/s0.wav\n" + music + "/u0.wav\n");
  };
  const std::vector<Case> cases = {
      {"the playing song is not in the database",
       [&](const Own&) { play("u0.wav"); },
       plain({"playlist", "3"}),
       {},
       1,
       "Error: The song playing, 'u0.wav', is not in velmix's database. Run `velmix update` to analyse it, and try "
       "again.\n"},
      {"--from-song is not in the database",
       [&](const Own&) { play("s0.wav"); },
       plain({"playlist", "3", "--from-song", "gone.flac"}),
       {},
       1,
       "Error: The song '" + music +
           "/gone.flac' given with --from-song is not analysed: velmix's database has no "
           "song under that path."},
      {"a missing database",
       [](const Own& s) { s.use_database(s.dir / "missing.db"); },
       plain({"list-db"}),
       {},
       1,
       "does not exist. Run " + init + " to make it, or set `database_path` in the configuration",
       [](const Own& s) { EXPECT_FALSE(fs::exists(s.dir / "missing.db")) << "nothing is created"; }},
      {"a database path that is a folder",
       [](const Own& s) {
         fs::create_directories(s.dir / "folder.db");
         // The folder has to exist under the new name, or the case would get the message for a
         // missing database instead.
         s.use_database(s.dir / "folder.db");
       },
       plain({"list-db"}),
       {},
       1,
       "folder.db' is a folder. Set `database_path` in the configuration"},
      {"an empty database",
       [](const Own& s) { velmix_test::write_file(s.database(), ""); },
       plain({"list-db"}),
       {},
       1,
       "songs.db' is empty. Run " + init + " to set it up and analyse the library.\n"},
      {"a corrupt database",
       [](const Own& s) { velmix_test::write_file(s.database(), std::string(4096, 'x')); },
       plain({"list-db"}),
       {},
       1,
       "songs.db' cannot be read: file is not a database. If it is damaged or not a velmix database, move it away "
       "and run " +
           init + " to make a new one.\n"},
      {"init over a corrupt database",
       [](const Own& s) { velmix_test::write_file(s.database(), std::string(4096, 'x')); },
       [&](const Own& s) {
         // The first argument is `init`, so the helper still puts the case's `-c` before it, while
         // `-d` names the damaged file.
         return std::vector<std::string>{"init", "-d", s.database().string(), music};
       },
       {},
       1,
       "songs.db' cannot be set up. If it is damaged or not a velmix database, move it away and run `velmix init` "
       "again, or give another database with -d.\n\nCaused by:\n    file is not a database\n",
       [](const Own& s) {
         // The message tells the user to move the file away, so a failed `init` must not have
         // changed a byte of it.
         EXPECT_EQ(velmix_test::read_file(s.database()), std::string(4096, 'x')) << "the file is left as it was";
       }},
      {"number_cores above what a machine can have in config.json",
       [](const Own& s) {
         std::string text = velmix_test::read_file(s.config());
         auto at = text.find("\"number_cores\": 2");
         // 17 is the length of `"number_cores": 2`, the text just searched for; the rest of the
         // JSON stays as it was.
         text.replace(at, 17, "\"number_cores\": 5000");
         velmix_test::write_file(s.config(), text);
       },
       plain({"list-db"}),
       {},
       1,
       "invalid value for `number_cores`: 5000, expected an integer from 1 to 1024"},
      {"autoqueue over a corrupt database",
       [](const Own& s) { velmix_test::write_file(s.database(), std::string(4096, 'x')); },
       plain({"autoqueue"}),
       {},
       velmix::EXIT_CANNOT_RETRY,
       "songs.db' cannot be read: file is not a database. If it is damaged or not a velmix database, move it away "
       "and run " +
           init + " to make a new one.\n",
       [](const Own& s) {
         EXPECT_EQ(velmix_test::read_file(s.database()), std::string(4096, 'x')) << "the file is left as it was";
       }},
      {"autoqueue over a missing database",
       [](const Own& s) { s.use_database(s.dir / "missing.db"); },
       plain({"autoqueue"}),
       {},
       velmix::EXIT_CANNOT_RETRY,
       "does not exist. Run " + init + " to make it, or set `database_path` in the configuration",
       [](const Own& s) { EXPECT_FALSE(fs::exists(s.dir / "missing.db")) << "nothing is created"; }},
      {"a database of another schema",
       [](const Own& s) {
         // The old file goes first. Otherwise `tracks` would be added beside the existing `song`
         // table and the listing would still find its songs.
         fs::remove(s.database());
         library_test::Db(s.database()).exec("create table tracks (name text)");
       },
       plain({"list-db"}),
       {},
       1,
       "songs.db' cannot be read: no such table: song. If it is damaged"},
      {"a song stored with 19 features, in a listing",
       [](const Own& s) { s.sql("delete from feature where feature_index = 19"); },
       plain({"list-db"}),
       {},
       0,
       "warning velmo_audio::library] 1 song is left out: its stored analysis cannot be read whole ('" + music +
           "/s0.wav'); an update analyses it again\n",
       features_fixed_by_update,
       ""},
      {"a song stored with 21 features, as the playing song",
       [&](const Own& s) {
         // Feature indexes run from 0 to 19. Selecting the rows with index 0 gives one row per
         // song, so each song gains exactly one feature, at index 20, and has 21.
         s.sql(
             "insert into feature (song_id, feature, feature_index) select song_id, 0, 20 from feature where "
             "feature_index = 0");
         play("s0.wav");
       },
       plain({"playlist", "3"}),
       {},
       1,
       "Song " + music + "/s0.wav has 21 features stored instead of 20. " + update + "\n",
       features_fixed_by_update},
      {"--number-cores abc",
       nullptr,
       plain({"rescan", "--number-cores", "abc"}),
       {},
       1,
       "Error: --number-cores must be a whole number from 1 to 1024, not 'abc'.\n"},
      {"playlist 5x",
       nullptr,
       plain({"playlist", "5x"}),
       {},
       1,
       "Error: PLAYLIST_LENGTH must be a whole number, not '5x'.\n"},
      {"--number-choices x",
       nullptr,
       plain({"interactive-playlist", "--number-choices", "x"}),
       {},
       1,
       "Error: --number-choices must be a whole number from 1 to 9, not 'x'.\n"},
      {"--number-choices= (empty)",
       nullptr,
       plain({"interactive-playlist", "--number-choices="}),
       {},
       1,
       "Error: The value given to --number-choices is empty.\n"},
      {"--number-cores above what a machine can have",
       nullptr,
       plain({"update", "--number-cores", "18446744073709551615"}),
       {},
       1,
       "Error: --number-cores must be a whole number from 1 to 1024, not '18446744073709551615'.\n",
       [](const Own& s) {
         // A refused value must not reach the configuration: the 2 written by `fresh()` is still
         // there.
         EXPECT_NE(velmix_test::read_file(s.config()).find("\"number_cores\": 2"), std::string::npos);
       }},
      {"a configuration path that is a folder",
       nullptr,
       [](const Own& s) {
         // Starts with `-c`, so the helper adds no configuration of its own and velmix is given
         // the folder itself.
         return std::vector<std::string>{"-c", s.dir.string(), "list-db"};
       },
       {},
       1,
       "is a folder; give the path of the configuration file, such as '"},
      {"MPD unreachable",
       nullptr,
       plain({"playlist", "3"}),
       {{"MPD_HOST", (root_ / "no-mpd.sock").string()}},
       1,
       "Error: Could not connect to MPD at " + (root_ / "no-mpd.sock").string() +
           ": No such file or directory (os error 2). Check that MPD runs there, or set MPD_HOST and MPD_PORT to the "
           "server's address.\n"},
      {"~ at the start of MPD_HOST",
       [&](const Own& s) {
         fs::create_directories(s.dir / "home");
         // With HOME set to this folder, `~/mpd.sock` leads through the link to the shared
         // server's socket.
         fs::create_symlink(server_.socket_path(), s.dir / "home" / "mpd.sock");
         // Earlier cases leave a song in the queue. Once it is empty, the expected error can only
         // come from a server that was reached, which shows that `~` was expanded.
         server_.clear_queue();
       },
       plain({"playlist", "0", "--dry-run"}),
       {{"MPD_HOST", "~/mpd.sock"}},
       1,
       // Reached: MPD answers that nothing plays.
       "Error: No song is currently playing."},
      {"list-db with MPD down",
       nullptr,
       plain({"list-db"}),
       {{"MPD_HOST", (root_ / "no-mpd.sock").string()}},
       0,
       "",
       {},
       music + "/s0.wav\n"},
  };
  // The checks are EXPECTs, so a failing case does not stop the later ones; the trace names the
  // case at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Own s = fresh();
    if (c.prepare) c.prepare(s);
    Env env = c.env;
    // HOME depends on the case's folder, unknown when the table was built, so it is set here. The
    // case is picked by the first character of its name: renaming it, or starting another name
    // with `~`, changes who gets HOME.
    if (c.name.starts_with("~")) env["HOME"] = (s.dir / "home").string();
    auto r = velmix(s, c.args(s), env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Searching for an empty string would succeed on any output, so this case needs its own check.
    // Warnings are still allowed.
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // An empty string and no value differ: `""` demands that nothing was printed, as when the only
    // song is left out, while `nullopt` leaves the output unchecked.
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    }
    // Comes after the checks because it may run velmix again and change the database.
    if (c.then) c.then(s);
  }
}

// Before the first init there is no configuration file: every command that
// needs the set-up says to run init, whether the file is the default one or
// given with -c, and creates nothing.
TEST_F(Messages, BeforeTheFirstInitEveryCommandSaysToRunInit) {
  // Compared with the whole of standard error below, so an extra warning or a second line fails
  // the test too.
  const std::string said = "Error: no velmix database yet: run `velmix init /path/to/music`\n";
  struct Command {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Command> commands = {
      {{"list-db"}, 1},
      {{"update"}, 1},
      {{"rescan"}, 1},
      {{"playlist", "3"}, 1},
      {{"playlist", "3", "--dry-run", "--from-song", "s0.wav"}, 1},
      {{"interactive-playlist", "--json"}, 1},
      {{"rules"}, 1},
      {{"history"}, 1},
      {{"history", "--clear"}, 1},
      // The service manager is told that starting again cannot help.
      {{"autoqueue"}, velmix::EXIT_CANNOT_RETRY},
  };
  // With a song current in MPD, the playlist commands lack nothing but the set-up, and cannot fail
  // for want of a playing song.
  play("s0.wav");
  for (bool given : {false, true}) {
    for (const auto& c : commands) {
      // The argument count tells apart commands that share a first word: "playlist 2" is the plain
      // one, "playlist 5" the one with `--dry-run` and `--from-song`.
      SCOPED_TRACE((given ? "-c " : "default ") + c.args.front() + " " + std::to_string(c.args.size()));
      TempDir home;
      // All three variables point into a new empty folder, so a configuration belonging to whoever
      // runs the tests is not found.
      Env env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()}};
      std::vector<std::string> args = c.args;
      // Neither the file nor its folder `nowhere` exists, so creating even the folder would show
      // in the last check. The option goes before the command.
      if (given) args.insert(args.begin(), {"-c", (home / "nowhere" / "config.json").string()});
      Env all = integration::velmix_env(server_.env_socket());
      all.insert(env.begin(), env.end());
      velmix_test::RunOptions options;
      options.env = all;
      auto r = velmix_test::run_velmix(args, options);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err, said);
      EXPECT_TRUE(r.out.empty()) << r.out;
      // Each command has a home of its own, so anything left behind was made by that command.
      EXPECT_TRUE(fs::is_empty(home.path())) << "nothing is created";
    }
  }
}

}  // namespace
