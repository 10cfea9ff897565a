// The command line as a user meets it: the built velmix binary, its
// arguments, environment, exit status and output.

#include <gtest/gtest.h>

#include "support.h"
#include "velmix/commands/commands.h"

using velmix_test::run_velmix;
using velmix_test::RunOptions;
using velmix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// An environment in which every default location points into a fresh folder.
RunOptions isolated(const TempDir& dir) {
  // The data and home folders are only named here, not created, and the working folder is the
  // temporary folder itself. It therefore stays empty until the program writes something, which is
  // what the tests check at their end.
  RunOptions o;
  o.env["XDG_DATA_HOME"] = (dir / "data").string();
  o.env["HOME"] = (dir / "home").string();
  // No value means the variable is removed, not set to an empty text. A log setting of whoever
  // runs the tests then cannot reach the program, whose error output several tests compare as a
  // whole.
  o.env["VELMIX_LOG"] = std::nullopt;
  o.cwd = dir.path();
  return o;
}

bool folder_is_empty(const fs::path& p) { return fs::is_empty(p); }

TEST(Cli, NoSubcommandDoesNothing) {
  TempDir dir;
  auto r = run_velmix({}, isolated(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(folder_is_empty(dir.path()));
}

// All runs share one folder, so the emptiness check at the end covers every one of them, the
// failed ones included.
TEST(Cli, VersionHelpAndParseErrors) {
  TempDir dir;
  auto version = run_velmix({"--version"}, isolated(dir));
  EXPECT_EQ(version.status, 0);
  // VELMIX_VERSION is a text literal that the preprocessor joins to its neighbours, so this
  // expects the version the tests were built with.
  EXPECT_EQ(version.out, "velmix " VELMIX_VERSION "\n");
  EXPECT_EQ(run_velmix({"-V"}, isolated(dir)).out, "velmix " VELMIX_VERSION "\n");

  auto help = run_velmix({"--help"}, isolated(dir));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Analyze and make smart playlists from an MPD music database."), std::string::npos);
  // Subcommands listed in their order.
  std::size_t last = 0;
  // The spaces around the name tie the search to the listing: "  playlist " cannot match inside
  // "interactive-playlist", where a hyphen comes before it. Each name must be found further on
  // than the one before.
  for (const char* name : {"list-db", "init", "rescan", "update", "playlist", "interactive-playlist", "help"}) {
    auto at = help.out.find(std::string("  ") + name + " ");
    // Stops the test when a name is missing, because npos is the largest value there is: it would
    // pass the comparison below and then make every later name fail.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(run_velmix({"help", "playlist"}, isolated(dir)).status, 0);

  // The bare init and playlist are known subcommands, yet in this empty environment they must end
  // like a misspelt option: status 1 and some text on standard error.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"init"}, {"list-db", "--nope"}, {"frobnicate"}, {"playlist"}}) {
    auto r = run_velmix(bad, isolated(dir));
    EXPECT_EQ(r.status, 1) << bad[0];
    EXPECT_FALSE(r.err.empty()) << bad[0];
  }
  EXPECT_TRUE(folder_is_empty(dir.path()));
}

// The manual page is made from doc/velmix.1 when the build is configured:
// its title line names the version the binary prints.
TEST(Cli, ManualPageNamesTheBinarysVersion) {
  TempDir dir;
  std::string version = run_velmix({"--version"}, isolated(dir)).out;
  // This has to hold before the next line, as removing the last character of an empty text is
  // undefined.
  ASSERT_TRUE(version.ends_with('\n'));
  version.pop_back();
  const std::string page = velmix_test::read_file(VELMIX_MANUAL_PAGE);
  // If the page has no line break, find gives npos and the whole page is taken as the title.
  const std::string title = page.substr(0, page.find('\n'));
  EXPECT_TRUE(title.starts_with(".TH VELMIX 1 ")) << title;
  // The program's full output, name included, must stand between double quotes: for version 1.2.3
  // the title has to contain "velmix 1.2.3".
  EXPECT_NE(title.find('"' + version + '"'), std::string::npos) << title;
  // Looks through the whole page, since the placeholder could be left in a place other than the
  // title.
  EXPECT_EQ(page.find("@PROJECT_VERSION@"), std::string::npos);
}

TEST(Cli, HelpTextsAsWritten) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  // Each text must appear unbroken in the help, so a long sentence here also shows that it is not
  // wrapped. A text ending in a line break shows in addition that nothing follows it on its line.
  // The order of the texts is not checked.
  const Case cases[] = {
      {{"--help"},
       {"Optional argument specifying the configuration path, for both loading and initializing velmix. Example: "
        "\"/path/to/config.json\"."}},
      {{"list-db", "--help"},
       {"Print songs that have been analyzed and are in velmix's database.",
        "Display analyzed song paths, as well as the corresponding analysis."}},
      {{"init", "--help"},
       {"Initializes an MPD library", "MPD base path. The value of `music_directory` in your mpd.conf.",
        "Optional argument specifying where to store the database containing analyzed songs. Example: "
        "\"/path/to/velmo.db\"",
        "Number of CPU cores the analysis should use (defaults to the number of cores the CPU has).\n",
        "Useful to avoid a too heavy load on a machine.", "--max-memory",
        "Memory the songs analysed at once may take, e.g. 2G or 512M (defaults to half the machine's memory; kept "
        "for later runs).\n",
        "A file that needs more is analysed alone."}},
      {{"rescan", "--help"},
       {"(Re)scan completely an MPD library", "Useful to avoid a too heavy load on a machine.", "--max-memory"}},
      {{"update", "--help"}, {"Scan new songs that were added to the MPD library since last scan.", "--max-memory"}},
      {{"playlist", "--help"},
       {"Erase the current playlist and make playlist of PLAYLIST_LENGTH from the currently played song. Since the "
        "song is playing, it will not be added again to the playlist.",
        "Number of items to queue, including the first song.",
        // The second line starts where the help texts do, as every continued line.
        "Choose the distance metric used to make the playlist. Default is 'euclidean',\n"
        "                              other option is 'cosine'\n",
        "distance metric", "song path", "songs similar to the selected song",
        "Instead of making a playlist from the current playing song, make a playlist from 'song path', and add the "
        "corresponding songs to the queue. This will also add the song in 'song path' to the playlist.",
        "--seed-song", "--no-deduplication", "--keep-current-queue", "--dry-run", "--album-playlist",
        "Do not deduplicate songs based both on the title / artist and their sheer proximity.",
        "Doesn't actually make any changes to the playlist, but just print songs that would have been added on "
        "stdout.",
        "Make a playlist of similar albums from the current album."}},
      {{"interactive-playlist", "--help"},
       {"Make a playlist, prompting a set of close songs, and asking which one will be the most appropriate.",
        "Take the current playlist's last song as a starting point, instead of removing the current playlist and "
        "starting from the first song.",
        "Choose the number of proposed items you get each time.\n", "Defaults to 3, cannot be more than 9.",
        "--number-choices", "choices"}},
  };
  for (const auto& c : cases) {
    auto r = run_velmix(c.args, isolated(dir));
    EXPECT_EQ(r.status, 0) << c.args[0];
    // A missing text does not stop the loop, so one run reports all of them, each with its
    // command.
    for (const auto& t : c.texts) EXPECT_NE(r.out.find(t), std::string::npos) << c.args[0] << ": " << t;
  }
}

TEST(Cli, EveryValueHasAName) {
  TempDir dir;
  // The empty name stands for the program's own help. The rules, autoqueue and history commands
  // are covered here although the listing test above does not look for them.
  for (const char* command : {"", "help", "list-db", "init", "rescan", "update", "playlist", "interactive-playlist",
                              "rules", "autoqueue", "history"}) {
    std::vector<std::string> args;
    // An empty name adds no argument at all; passing it on would hand the program an empty first
    // argument instead.
    if (*command) args.emplace_back(command);
    args.emplace_back("--help");
    auto r = run_velmix(args, isolated(dir));
    EXPECT_EQ(r.status, 0) << command;
    // These are the words that must not stand where a value's own name belongs. The search is
    // case-sensitive and starts with a space, so lower-case prose does not match.
    for (const char* unnamed : {" TEXT", " UINT", " INT"})
      EXPECT_EQ(r.out.find(unnamed), std::string::npos) << command << ":\n" << r.out;
  }
  auto init = run_velmix({"init", "--help"}, isolated(dir));
  for (const char* named :
       {"init [OPTIONS] [MPD_BASE_PATH]", "-d,--database-path DATABASE", "--number-cores N", "--max-memory SIZE"}) {
    EXPECT_NE(init.out.find(named), std::string::npos) << named;
  }
  EXPECT_NE(run_velmix({"--help"}, isolated(dir)).out.find("-c,--config-path PATH"), std::string::npos);
}

TEST(Cli, NumberOfCoresIsCheckedBeforeAnythingIsCreated) {
  // 1025 is just past the upper limit, and 18446744073709551615 is the largest unsigned 64-bit
  // number, which would turn into -1 if it were forced into a signed type. Each value gets a fresh
  // folder, so a leftover points to the value that caused it.
  for (std::string bad : {"0", "-2", "x", "", "1025", "18446744073709551615"}) {
    TempDir dir;
    // The base path is given, so the number is what the command has to complain about. "-2" is an
    // argument of its own and must still be read as the option's value, not as another option.
    auto r = run_velmix({"init", "--number-cores", bad, "/m"}, isolated(dir));
    EXPECT_EQ(r.status, 1) << bad;
    std::string expected =
        bad.empty() ? "Error: The value given to --number-cores is empty: give a whole number from 1 to 1024.\n"
                    : "Error: --number-cores must be a whole number from 1 to 1024, not '" + bad + "'.\n";
    EXPECT_EQ(r.err, expected) << bad;
    EXPECT_TRUE(folder_is_empty(dir.path())) << bad;
  }
}

TEST(Cli, MaxMemoryIsCheckedBeforeAnythingIsCreated) {
  // The values cover zero with and without a unit, a unit without digits, an unknown or doubled
  // unit, a fraction and an inner space. The last one overflows: about 10^11 times 10^12 is 10^23
  // bytes, while 64 bits end near 1.8 * 10^19. Unlike the number of cores, an empty value gets the
  // same message as the others.
  for (const char* bad : {"0", "0G", "-1G", "G", "2X", "2GG", "1.5G", "2 G", "", "99999999999T"}) {
    TempDir dir;
    auto r = run_velmix({"init", "--max-memory", bad, "/m"}, isolated(dir));
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err,
              "Error: error happened with the music library provider - Memory size must be a positive number of "
              "bytes, optionally followed by K, M, G or T (for example 2G)\n")
        << bad;
    EXPECT_TRUE(folder_is_empty(dir.path())) << bad;
  }
}

TEST(Cli, PlaylistLengthIsCheckedBeforeTheConfiguration) {
  TempDir dir;
  for (const char* bad : {"abc", "-1", "", "5x", "1.5"}) {
    auto r = run_velmix({"playlist", bad}, isolated(dir));
    EXPECT_EQ(r.status, 1) << bad;
    std::string expected =
        *bad ? "Error: PLAYLIST_LENGTH must be a whole number, not '" + std::string(bad) + "'.\n"
             : std::string("Error: The value given to PLAYLIST_LENGTH is empty: give a whole number.\n");
    EXPECT_EQ(r.err, expected) << bad;
  }
  // Accepted lengths get past that check and fail later, on the missing configuration.
  for (const char* good : {"+5", "0", "30"}) {
    // A leading plus sign and zero both count as whole numbers. The status is 1 here too, so only
    // the error text shows which check the run failed at.
    auto r = run_velmix({"playlist", good}, isolated(dir));
    EXPECT_EQ(r.status, 1) << good;
    EXPECT_EQ(r.err.find("PLAYLIST_LENGTH"), std::string::npos) << good << ": " << r.err;
  }
  EXPECT_TRUE(folder_is_empty(dir.path()));
}

}  // namespace
