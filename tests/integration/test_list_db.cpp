// list-db end to end: the velmix binary, a real mpd and a database written
// by the library; and the ways every command reaches MPD (MPD_HOST,
// MPD_PORT, passwords), seen through a playlist run that stops at MPD's
// first answer.

#include <gtest/gtest.h>

#include "integration.h"

namespace {

using integration::make_config;
using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::TempDir;

// Each test writes songs into a fresh database through the library, closes it, then runs the
// velmix binary as a separate process and compares its exit status, output and error text. The
// server and the temporary folder belong to the fixture, so no test sees another's songs. Two
// kinds of run share them: list-db, which needs only the database, and a dry playlist run, which
// fails on purpose and shows by its error how far the connection got. The connection tests change
// nothing but the environment handed to the child process. The songs built here differ by path and
// seed, and their features fall in steps of 0.0625, so a seed of 0.5 gives 0.5, 0.4375, 0.375 and
// so on.
velmo::LibrarySong song(const std::string& path, float seed = 0.5f) {
  velmo::LibrarySong s;
  s.song.path = path;
  s.song.title = "Title " + path;
  s.song.duration = std::chrono::seconds(3);
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) {
    s.song.analysis.at(i) = seed - static_cast<float>(i) * 0.0625f;
  }
  return s;
}

class ListDb : public ::testing::Test {
 protected:
  ListDb() = default;
  // Lets a derived fixture start the same server with other options, such as a password.
  explicit ListDb(MpdServerOptions options) : server_(std::move(options)) {}

  // Creates the configuration and the database, stores the songs in this
  // order (their ids follow it) and closes the database again.
  void store(const std::vector<velmo::LibrarySong>& songs, const std::vector<std::string>& failed = {}) {
    // The library is local to this call, so it is closed before a test starts the binary on the
    // same database. The ASSERT macros return from the function they stand in, which is why it
    // must return void.
    auto library = velmix::VelmoLibrary::create(make_config(dir_, server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (const auto& s : songs) ASSERT_TRUE(library->store_song(s)) << s.song.path;
    for (const auto& path : failed) {
      ASSERT_TRUE(library->store_failed_song(path, velmo::VelmoError::decoding("bad file")));
    }
  }

  velmix_test::RunResult list_db(const Env& env, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"list-db"};
    args.insert(args.end(), extra.begin(), extra.end());
    return integration::run_velmix(dir_, args, env);
  }

  // A run that reaches MPD and stops there: with nothing playing, a
  // playlist fails on MPD's answer once connected and logged in.
  velmix_test::RunResult reach(const Env& env) {
    return integration::run_velmix(dir_, {"playlist", "0", "--dry-run"}, env);
  }
  // Tests look for this text anywhere in the error output, as log records may surround it. Finding
  // it proves that both connection and login succeeded.
  static constexpr std::string_view kReached = "Error: No song is currently playing.";

  TempDir dir_;
  MpdServer server_;
};

TEST_F(ListDb, EmptyLibraryPrintsNothing) {
  store({});
  auto r = list_db(server_.env_tcp());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ListDb, ListsCurrentAnalysesInByteOrder) {
  // This song has an analysis, but of another features version, so it must be missing from the
  // list just like the failed song.
  auto old = song("/m/old.flac");
  old.song.features_version = 2;
  // Stored out of order, so that listing by id would fail the comparison. The dot after \xA9 ends
  // the hex escape; a letter from a to f there would be read as part of it.
  store({song("/m/a.flac"), song("/b/y.flac"), song("/m/\xC3\xA9.flac"), song("/m/B.flac"), old, song("/b/x.flac")},
        {"/m/broken.flac"});
  auto r = list_db(server_.env_tcp());
  EXPECT_EQ(r.status, 0) << r.err;
  // Upper case before lower case, and bytes above 0x7F after both.
  EXPECT_EQ(r.out, "/b/x.flac\n/b/y.flac\n/m/B.flac\n/m/a.flac\n/m/\xC3\xA9.flac\n");
}

TEST_F(ListDb, DetailedAddsTheAnalysis) {
  auto first = song("/m/2.flac", 0.25f);
  auto second = song("/m/1.flac", -0.75f);
  store({first, second});
  auto r = list_db(server_.env_tcp(), {"--detailed"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The song stored second has to come first, since details follow path order too.
  EXPECT_EQ(r.out, "/m/1.flac: " + second.song.analysis.to_string() +
                       "\n/m/2.flac: " + first.song.analysis.to_string() + "\n");
  // The expected text above comes from to_string itself and would follow a change in its format.
  // This literal pins the start of the format independently.
  EXPECT_TRUE(r.out.starts_with("/m/1.flac: Analysis {")) << r.out;
}

TEST_F(ListDb, ABrokenRowFailsBeforeAnythingIsPrinted) {
  store({song("/m/a.flac"), song("/m/b.flac")});
  // A lone brace is not valid JSON, so reading this row fails. It sorts after /m/a.flac: a command
  // printing rows as it read them would already have written that path, and the empty output rules
  // this out.
  auto sql = velmix_test::run(
      {"sqlite3", (dir_ / "songs.db").string(),
       "update song set extra_info = '{' where path = '/m/b.flac'"});
  ASSERT_EQ(sql.status, 0) << sql.err;
  auto r = list_db(server_.env_tcp());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
}

TEST_F(ListDb, CommandsReachMpdEveryWay) {
  store({song("/m/a.flac")});
  Env plus_port = server_.env_tcp("127.0.0.1");
  // Only the port's spelling changes: the sign must be accepted and the same server reached.
  plus_port["MPD_PORT"] = "+" + std::to_string(server_.port());
  const std::vector<std::pair<std::string, Env>> ways = {
      {"host name", server_.env_tcp("localhost")},
      {"socket path", server_.env_socket()},
      {"abstract name", server_.env_abstract()},
      {"port with a plus sign", plus_port},
  };
  for (const auto& [name, env] : ways) {
    SCOPED_TRACE(name);
    auto r = reach(env);
    EXPECT_NE(r.err.find(kReached), std::string::npos) << r.err;
  }
}

TEST_F(ListDb, TildeInMpdHostIsTheHomeFolder) {
  store({song("/m/a.flac")});
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_symlink(server_.socket_path(), dir_ / "home" / "mpd.sock");
  // The port plays no part in reaching a socket, but it still has to be a valid number, because a
  // bad one fails for every kind of host.
  Env env{{"MPD_HOST", "~/mpd.sock"}, {"MPD_PORT", "6600"}, {"HOME", (dir_ / "home").string()}};
  auto found = reach(env);
  EXPECT_NE(found.err.find(kReached), std::string::npos) << found.err;

  // Elsewhere, the error names the path tried, "~" expanded.
  env["HOME"] = (dir_ / "nowhere").string();
  auto missing = reach(env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: Could not connect to MPD at " + (dir_ / "nowhere" / "mpd.sock").string() +
                             ": No such file or directory (os error 2)."),
            std::string::npos)
      << missing.err;
}

TEST_F(ListDb, ListsWithMpdDownWhileCommandsThatNeedItNameTheAddress) {
  store({song("/m/a.flac")});
  Env tcp = server_.env_tcp("127.0.0.1");
  // The address is taken while the server runs, then the server is stopped, so the port is a real
  // one where nothing listens any more.
  server_.stop();
  auto r = list_db(tcp);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/m/a.flac\n");
  auto down = reach(tcp);
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("Error: Could not connect to MPD at 127.0.0.1:" + std::to_string(server_.port()) +
                          ": Connection refused (os error 111)."),
            std::string::npos)
      << down.err;
}

TEST_F(ListDb, ABadPortFailsForEveryKindOfHost) {
  store({song("/m/a.flac")});
  // 65536 is one above the largest 16-bit port. A minus sign counts as an invalid digit, just as
  // letters do, although a plus sign is accepted.
  const std::vector<std::pair<std::string, std::string>> ports = {
      {"65536", "number too large to fit in target type"},
      {"-1", "invalid digit found in string"},
      {"abc", "invalid digit found in string"},
  };
  // Copied by value because the elements of an initializer list are const, and operator[] below
  // needs a map it may modify.
  for (auto base : {server_.env_tcp(), server_.env_socket(), server_.env_abstract()}) {
    for (const auto& [port, cause] : ports) {
      SCOPED_TRACE(*base["MPD_HOST"] + " port " + port);
      Env env = base;
      env["MPD_PORT"] = port;
      auto r = reach(env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Error: while trying to coerce MPD_PORT to an integer\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
    }
  }
}

TEST_F(ListDb, TheAddressLeftToTheDefaultsIsSaidOnceAtInfoLevel) {
  store({});
  const std::string port = std::to_string(server_.port());
  const std::string socket = server_.socket_path().string();
  // An unset variable is written as nullopt. Sockets expect no message even without MPD_PORT,
  // since no default address is used for them.
  const struct {
    const char* name;
    Env env;
    std::string said;  // at info level; "" for nothing
  } cases[] = {
      {"neither",
       {{"MPD_HOST", std::nullopt}, {"MPD_PORT", std::nullopt}},
       "MPD_HOST and MPD_PORT are not set: connecting to MPD at 127.0.0.1:6600."},
      {"a port alone",
       {{"MPD_HOST", std::nullopt}, {"MPD_PORT", port}},
       "MPD_HOST is not set: connecting to MPD at 127.0.0.1:" + port + "."},
      {"a host name alone",
       {{"MPD_HOST", "localhost"}, {"MPD_PORT", std::nullopt}},
       "MPD_PORT is not set: connecting to MPD at localhost:6600."},
      {"a socket path", {{"MPD_HOST", socket}, {"MPD_PORT", std::nullopt}}, ""},
      {"a socket path under ~",
       {{"MPD_HOST", "~/mpd.sock"}, {"MPD_PORT", std::nullopt}, {"HOME", (dir_ / "home").string()}},
       ""},
      {"an abstract name", {{"MPD_HOST", "@velmix-none"}, {"MPD_PORT", std::nullopt}}, ""},
      {"both", server_.env_tcp("127.0.0.1"), ""},
  };
  // Each case runs twice with the same arguments, first at the default log level and then at info.
  // Whether the connection succeeds is not checked: some addresses have no server behind them, and
  // the message is what counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmix_test::RunOptions options;
    options.env = integration::velmix_env(c.env);
    const std::vector<std::string> args{"-c", (dir_ / "config.json").string(), "playlist", "0", "--dry-run"};
    auto quiet = velmix_test::run_velmix(args, options);
    EXPECT_EQ(quiet.err.find("not set"), std::string::npos) << "nothing at the default level: " << quiet.err;
    options.env["VELMIX_LOG"] = "info";
    auto r = velmix_test::run_velmix(args, options);
    if (c.said.empty()) {
      EXPECT_EQ(r.err.find("not set"), std::string::npos) << r.err;
      continue;
    }
    // The second search starts just past the first match, so a repeat in any wording with "not
    // set" fails the test.
    const auto at = r.err.find(c.said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not set", at + c.said.size()), std::string::npos) << "said once: " << r.err;
    EXPECT_NE(r.err.find("velmix"), std::string::npos) << "records carry the tool's target: " << r.err;
  }
}

class ListDbWithPassword : public ListDb {
 protected:
  ListDbWithPassword() : ListDb(MpdServerOptions{.password = "open-sesame", .connection_timeout = {}}) {}
};

TEST_F(ListDbWithPassword, LogsInEveryWayAndShowsMpdsRefusal) {
  store({song("/m/a.flac")});
  for (const auto& env : {server_.env_tcp(), server_.env_socket(), server_.env_abstract()}) {
    SCOPED_TRACE(*env.at("MPD_HOST"));
    auto r = reach(env);
    EXPECT_NE(r.err.find(kReached), std::string::npos) << r.err;

    Env wrong = env;
    std::string host = *env.at("MPD_HOST");
    // Replaces what stands before the first '@' and keeps the rest. An abstract name has an '@' of
    // its own, which survives: "word@@name" becomes "not-the-password@@name".
    wrong["MPD_HOST"] = "not-the-password" + host.substr(host.find('@'));
    auto refused = reach(wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Error: incorrect password\n"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos) << "the password is never shown";
  }
}

}  // namespace
