// What a playlist run leaves behind, end to end against a real mpd: songs
// MPD refuses, the files --m3u writes into, standard output that cannot be
// written, control characters in tags, an empty or stopped queue, and the
// lines that confirm what was done.
//
// x00 .. x09 lie on a line (component 0, x_i at 10 i); x00 to x04 are the
// album Low (tracks 1 to 5), x05 to x09 the album High.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::MpdServer;
using velmix_test::RunResult;
using velmix_test::TempDir;
using Files = std::vector<std::string>;

// Good for 0 to 9, the range used here. Tests name songs by this stem, without the extension.
std::string name(int i) { return "x0" + std::to_string(i); }
std::string file(const std::string& n) { return n + ".flac"; }

// Whether the text is one of the lines of `text`.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  // getline drops the line end, so the whole line must match and not just a part of it. A last
  // line without a newline counts too.
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Fixture with ten songs that both MPD and the database know from SetUp on. Tests speak of songs
// by stem: path() and file() add what velmix and MPD need, while queue() and stored() strip it
// again. A test sets the queue, optionally takes a file away, runs velmix and then reads the
// queue, the stored playlists and MPD's status. One server and one database serve the runs of a
// test, so what a case leaves behind is still there for the next.
class Outcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path silence = dir_ / "silence.flac";
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
    for (int i = 0; i < 10; ++i) fs::copy_file(silence, server_.music_dir() / file(name(i)));
    server_.update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (int i = 0; i < 10; ++i) {
      velmo::LibrarySong s;
      s.song.path = path(name(i));
      s.song.title = "Title " + name(i);
      s.song.artist = "Artist " + name(i);
      s.song.album = i < 5 ? "Low" : "High";
      // Numbers restart with each album: x04 is track 5 of Low and x07 is track 3 of High.
      s.song.track_number = std::to_string(i % 5 + 1);
      // The bytes c2 9b are the UTF-8 form of U+009B, a C1 control character, and 7f is DEL. The
      // space after 9b ends the hexadecimal escape.
      if (i == 7) s.song.title = "Bad \xc2\x9b title\x7f";
      s.song.duration = std::chrono::seconds(600);
      // Neighbours are 10 apart, so x05 has x04 and x06 equally close. The cases that ask for two
      // songs from x05 expect x04.
      s.song.analysis.at(0) = 10.0f * static_cast<float>(i);
      ASSERT_TRUE(library->store_song(s)) << i;
    }
  }

  // Takes a stem and adds the extension itself; a name that already ends in .flac would get it
  // twice.
  std::string path(const std::string& n) const { return (server_.music_dir() / file(n)).string(); }

  void set_queue(const Files& names, std::optional<unsigned> playing) {
    server_.clear_queue();
    for (const auto& n : names) server_.add(file(n));
    // With no value nothing starts to play, and velmix sees a queue without a current song.
    if (playing) server_.play(*playing);
  }

  Files queue() const {
    Files out;
    for (const auto& e : server_.queue()) out.push_back(fs::path(e.file).stem().string());
    return out;
  }

  Files stored(const std::string& playlist) const {
    Files out;
    for (const auto& line : server_.command("listplaylist " + MpdServer::quote(playlist))) {
      // MPD answers with lines such as "file: x02.flac"; the part after ": " is cut down to its
      // stem, x02.
      out.push_back(fs::path(line.substr(line.find(": ") + 2)).stem().string());
    }
    return out;
  }

  // The value of one field of MPD's status ("state").
  std::string status(const std::string& field) const {
    for (const auto& line : server_.command("status")) {
      // The colon belongs to the match: asked for "song", it must not take the "songid" line. A
      // field MPD does not report gives an empty string.
      if (line.starts_with(field + ": ")) return line.substr(field.size() + 2);
    }
    return "";
  }

  // Takes the arguments as they are, for options that stand before the subcommand, such as -q.
  RunResult velmix(std::vector<std::string> args) { return integration::run_velmix(dir_, args, server_.env_socket()); }

  RunResult playlist(std::vector<std::string> args) {
    args.insert(args.begin(), "playlist");
    return velmix(args);
  }

  // Moves a song's file out of the music folder and lets MPD see it gone,
  // while velmix's database still holds it.
  void move_away(const std::string& n) {
    // The database entry stays, so velmix still picks the song, and MPD refuses it since the
    // update has dropped it.
    fs::rename(server_.music_dir() / file(n), dir_ / file(n));
    server_.update();
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Outcomes, ASongMpdRefusesIsLeftOutAndTheNextOneTakesItsPlace) {
  move_away("x01");
  // Gives the --replace case an old playlist to replace. The cases before it must leave this one
  // song in place, so that case has to stay last.
  server_.command("playlistadd \"walk\" \"x09.flac\"");
  struct Case {
    std::string name;
    Files queue;
    std::vector<std::string> args;
    Files after;
    Files walk;  // the stored playlist afterwards
  };
  // From x00 the three closest are x01, x02 and x03; with x01 refused, x04 fills the gap. The path
  // wants four songs between x00 and x05 and ends up with three, as its places are fixed. The
  // album loses its second track and gains nothing. The saved list counts its seed, so x00 and x02
  // are joined by x03.
  const std::vector<Case> cases = {
      {"a single song: x04 follows in its place", {"x00", "x08"}, {"3"}, {"x00", "x02", "x03", "x04"}, {"x09"}},
      {"a shape (a path has no next song)",
       {"x09", "x08"},
       {"4", "--from-song", path("x00"), "--to", path("x05")},
       {"x09", "x00", "x02", "x03", "x04", "x05"},
       {"x09"}},
      {"an album (nor has an album)",
       {"x08", "x00", "x07"},
       {"0", "--album-playlist"},
       {"x00", "x02", "x03", "x04"},
       {"x09"}},
      {"saved with --replace: the old playlist stays until the new one is complete",
       {"x08"},
       {"3", "--from-song", path("x00"), "--save", "walk", "--replace"},
       {"x08"},
       {"x00", "x02", "x03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The album case is the one with three queued songs, and its current song x00 stands second. A
    // new case with a queue of three would start from its second song too.
    set_queue(c.queue, c.queue.size() == 3 ? 1u : 0u);
    auto r = playlist(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("MPD refused 'x01.flac' ("), std::string::npos) << r.err;
    EXPECT_EQ(queue(), c.after);
    EXPECT_EQ(stored("walk"), c.walk);
    // Holds for the single song and the album, where x00 was playing and had to stay current at
    // position 0.
    if (c.after.front() == "x00" && c.after != c.queue) {
      EXPECT_EQ(status("song"), "0") << "the playing song first";
    }
  }
  // No playlist of velmix's own is left beside the one saved.
  auto names = server_.command("listplaylists");
  // The reply also has lines with modification times, so just the name lines are counted. A
  // working playlist left behind would make it two.
  EXPECT_EQ(std::ranges::count_if(names, [](const std::string& l) { return l.starts_with("playlist: "); }), 1);
}

TEST_F(Outcomes, ASongChosenInTheDialogueThatMpdRefusesLeavesTheQueueAsItWas) {
  move_away("x01");
  set_queue({"x00", "x08"}, 0);
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  // The input ends after this one line, so the dialogue closes after the refusal, still with exit
  // status 0.
  options.input = "\n";  // the first offer, x01, which MPD refuses
  auto r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "interactive-playlist", "--json"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("MPD refused 'x01.flac' ("), std::string::npos) << r.err;
  // An accepted song would have cut x08 off; the refused one must leave it, and no choice may be
  // reported in the JSON lines.
  EXPECT_EQ(queue(), (Files{"x00", "x08"})) << "not trimmed for a song that did not go in";
  EXPECT_EQ(r.out.find("\"choice\""), std::string::npos) << r.out;

  // The second line accepts x02. Now the queue is trimmed to the current song and x02 goes in
  // behind it.
  options.input = "\n\n";  // x01 again, then the first offer after it
  r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "interactive-playlist", "--json"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queue(), (Files{"x00", "x02"}));
  EXPECT_EQ(status("song"), "0");
}

TEST_F(Outcomes, M3uFilesGoWhereThePathLeads) {
  set_queue({"x09"}, 0);
  const fs::path lists = dir_ / "lists";
  fs::create_directories(lists);
  // Holds other text beforehand, so the later comparison shows that it was replaced and not added
  // to.
  velmix_test::write_file(lists / "real.m3u", "old");
  fs::create_symlink(lists / "real.m3u", dir_ / "link.m3u");
  // A relative target is resolved from the folder of the link, so this points to lists/made.m3u,
  // which does not exist yet.
  fs::create_symlink("lists/made.m3u", dir_ / "dangling.m3u");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A node of the same kind as the machine's /dev/null, inside the test's folder.
  ASSERT_EQ(::mknod((dir_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << "mknod needs root";
  fs::create_directory(dir_ / "folder");

  const std::vector<std::string> args{"1", "--from-song", path("x00"), "--to", path("x02")};
  // The same path printed to standard output gives the text that the files are compared with.
  auto dry = playlist({"1", "--from-song", path("x00"), "--to", path("x02"), "--m3u", "-"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::string expected = dry.out;
  // Guards the comparisons below: without it, an empty output would match empty files.
  ASSERT_NE(expected.find("x02.flac"), std::string::npos);

  struct Case {
    std::string name;
    fs::path target;
    // Empty for the device, which gives nothing back to read, and for the refused folder.
    fs::path written;  // where the text lands; empty when nowhere to read
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a new file", dir_ / "fresh.m3u", dir_ / "fresh.m3u", true},
      {"a symbolic link: into its target", dir_ / "link.m3u", lists / "real.m3u", true},
      {"a dangling link: its target made", dir_ / "dangling.m3u", lists / "made.m3u", true},
      {"a character device: written straight into", dir_ / "null", {}, true},
      {"a folder: refused, naming it", dir_ / "folder", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, as each case appends its own target to the shared arguments.
    auto full = args;
    full.insert(full.end(), {"--m3u", c.target.string()});
    auto r = playlist(full);
    if (!c.ok) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Error: Could not write \"" + c.target.string() +
                           "\": it is not a regular file, a FIFO or a character device."),
                std::string::npos)
          << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // Three songs: the two ends x00 and x02 and the one asked for between them.
    EXPECT_TRUE(has_line(r.err, "Wrote 3 songs to " + c.target.string() + ".")) << r.err;
    if (!c.written.empty()) {
      EXPECT_EQ(velmix_test::read_file(c.written), expected);
    }
  }
  // Writing a new file over the link's own name would leave a regular file here, even with the
  // right text in it.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.m3u"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.m3u"));
  EXPECT_TRUE(fs::is_regular_file(lists / "made.m3u"));
  EXPECT_TRUE(fs::is_character_file(dir_ / "null"));
  // The two are real.m3u and made.m3u; a leftover from writing would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(lists), fs::directory_iterator()), 2) << "no temporary file left";

  // A FIFO: written into as its reader reads, and still a FIFO.
  const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // The reader must be open before velmix runs. O_NONBLOCK lets it open with no writer present,
  // and a writer that opens the FIFO later finds a reader and need not wait. The short text stays
  // in the pipe until it is read below.
  ASSERT_GE(reader, 0);
  auto full = args;
  full.insert(full.end(), {"--m3u", (dir_ / "fifo").string()});
  auto r = playlist(full);
  EXPECT_EQ(r.status, 0) << r.err;
  // Sixteen bytes of room beyond the expected length, so that surplus output is read as well and
  // fails the comparison.
  std::string read(expected.size() + 16, '\0');
  const ssize_t n = ::read(reader, read.data(), read.size());
  ::close(reader);
  // An error gives -1; it is turned into an empty text here, since as a size it would become a
  // huge number.
  EXPECT_EQ(read.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), expected);
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_EQ(queue(), (Files{"x09"}));
}

TEST_F(Outcomes, ControlCharactersInTagsAreEscapedInEveryForm) {
  set_queue({"x07"}, 0);
  // No raw control character on any line: C0 but the line end, DEL, C1.
  auto raw_control = [](const std::string& text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      // The last byte is paired with 0, so the check does not read past the end.
      const auto next = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0u;
      // In UTF-8 the C1 characters are c2 followed by 80 to 9f. Other characters that begin with
      // c2, such as c2 a9, pass.
      if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return true;
    }
    return false;
  };
  // With 0 the output is the current song alone, so it can be parsed below as one JSON object.
  auto json = playlist({"0", "--dry-run", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_FALSE(raw_control(json.out)) << json.out;
  EXPECT_NE(json.out.find("Bad \\u009b title\\u007f"), std::string::npos) << json.out;
  EXPECT_EQ(nlohmann::json::parse(json.out)["title"], "Bad \xc2\x9b title\x7f") << "the escapes read back";

  auto m3u = playlist({"0", "--m3u", "-"});
  ASSERT_EQ(m3u.status, 0) << m3u.err;
  EXPECT_FALSE(raw_control(m3u.out)) << m3u.out;
  EXPECT_NE(m3u.out.find("#EXTINF:600,Artist x07 - Bad \\u{9b} title\\u{7f}\n"), std::string::npos) << m3u.out;
  playlist({"0", "--m3u", (dir_ / "out.m3u").string()});
  // The file must hold the same text as standard output, escapes included.
  EXPECT_EQ(velmix_test::read_file(dir_ / "out.m3u"), m3u.out);

  // The dialogue's JSON lines too, from its start event on.
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  // Quits at the first prompt, so the title can come just from what is printed before a choice is
  // made.
  options.input = "q\n";
  auto dialogue =
      velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "interactive-playlist", "--json"}, options);
  ASSERT_EQ(dialogue.status, 0) << dialogue.err;
  EXPECT_FALSE(raw_control(dialogue.out)) << dialogue.out;
  EXPECT_NE(dialogue.out.find("Bad \\u009b title\\u007f"), std::string::npos) << dialogue.out;
}

// The run must notice the failed printing and end with status 1 while the queue is still as it
// was, for JSON as for M3U output.
TEST_F(Outcomes, AClosedStandardOutputChangesNothing) {
  set_queue({"x00", "x09"}, 0);
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  const std::vector<std::vector<std::string>> outputs = {{"--json"}, {"--m3u", "-"}};
  for (const auto& extra : outputs) {
    // The shell takes the binary as $0 and the rest as "$@", closes descriptor 1 and replaces
    // itself by velmix, so the exit status is that of velmix.
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" >&-", VELMIX_BINARY, "-c",
                                  (dir_ / "config.json").string(), "playlist", "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = velmix_test::run(argv, options);
    EXPECT_EQ(r.status, 1) << extra.front();
    EXPECT_NE(r.err.find("Error: failed printing to stdout: Bad file descriptor"), std::string::npos) << r.err;
    EXPECT_EQ(queue(), (Files{"x00", "x09"}));
  }
}

TEST_F(Outcomes, ExplicitSeedsNeedNothingPlayingAndEachRunSaysWhatItDid) {
  struct Case {
    std::string name;
    Files queue;
    std::optional<unsigned> playing;
    // Set for a queue that had a current song before MPD was stopped, as opposed to one where
    // nothing was played.
    bool stopped;
    std::vector<std::string> args;
    int status;
    // Empty when a case has no line to check.
    std::string line;  // a line of standard error, exact
    Files after;
    std::string state;  // MPD's state afterwards
  };
  const std::string x05 = path("x05");
  // With x00 playing and x01 and x02 still to come, the next closest are x03 and x04, put right
  // after x00. A stopped player has no song to keep, so a seed replaces the whole queue, or goes
  // to its end with --keep-current-queue. Of ten songs nine can follow x00, so asking for 20 warns
  // and still exits with 0.
  const std::vector<Case> cases = {
      {"keeping the queue: its songs to come are not proposed again",
       {"x00", "x01", "x02"},
       0,
       false,
       {"2", "--keep-current-queue"},
       0,
       "Queued 2 songs after 'Title x00' by Artist x00.",
       {"x00", "x03", "x04", "x01", "x02"},
       "play"},
      {"a seed on an empty queue: the seed and its songs", {}, {}, false, {"2", "--from-song", x05}, 0,
       "Queued 2 songs.", {"x05", "x04"}, "stop"},
      {"a dry run on an empty queue prints them", {}, {}, false, {"2", "--from-song", x05, "--dry-run"}, 0, "", {},
       "stop"},
      {"a seed on a stopped player replaces the queue",
       {"x09", "x08"},
       0,
       true,
       {"2", "--from-song", x05},
       0,
       "Queued 2 songs.",
       {"x05", "x04"},
       "stop"},
      {"or is appended to it, keeping it",
       {"x09", "x08"},
       0,
       true,
       {"2", "--from-song", x05, "--keep-current-queue"},
       0,
       "Queued 2 songs.",
       {"x09", "x08", "x05", "x04"},
       "stop"},
      {"--play starts the first queued song", {}, {}, false, {"2", "--from-song", x05, "--play"}, 0,
       "Queued 2 songs.", {"x05", "x04"}, "play"},
      {"a stored playlist from an empty queue", {}, {}, false, {"2", "--from-song", x05, "--save", "evening"}, 0,
       "Saved 2 songs to the stored playlist evening.", {}, "stop"},
      {"a seed while a song plays is appended after it",
       {"x09", "x08"},
       0,
       false,
       {"2", "--from-song", x05, "--keep-current-queue"},
       0,
       "Queued 2 songs at the end of the queue.",
       {"x09", "x08", "x05", "x04"},
       "play"},
      {"fewer songs than asked", {"x00"}, 0, false, {"20"}, 0,
       "[velmix warning] Only 9 songs can follow: the library has 10 analysed songs.", {"x00", "x01", "x02", "x03", "x04",
       "x05", "x06", "x07", "x08", "x09"}, "play"},
      {"the queue as seeds, empty", {}, {}, false, {"2", "--from-queue"}, 1,
       "Error: MPD's queue is empty: there is no song in it to make the playlist from.", {}, "stop"},
      {"a path with nothing playing", {"x09"}, {}, false, {"2", "--to", x05}, 1,
       "Error: Nothing is playing to start the path from: give its first song with --from-song.", {"x09"}, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_queue(c.queue, c.playing);
    // Follows set_queue(), which has started the song: the stop leaves the queue filled and the
    // state "stop".
    if (c.stopped) server_.command("stop");
    auto r = playlist(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.line.empty() && c.line.starts_with("[velmix warning] ")) {
      // The marker "[velmix warning] " is 17 characters long. For a warning just the text after it
      // is searched for, so what the log puts in front of it does not matter; other lines must
      // match whole.
      EXPECT_NE(r.err.find(c.line.substr(17)), std::string::npos) << r.err;
    } else if (!c.line.empty()) {
      EXPECT_TRUE(has_line(r.err, c.line)) << r.err;
    }
    EXPECT_EQ(queue(), c.after);
    // Shows that queueing alone does not start a stopped player: among the cases that begin
    // stopped, the one with --play ends in "play".
    EXPECT_EQ(status("state"), c.state);
  }
  // Quiet: the same run without its confirmation.
  set_queue({"x00"}, 0);
  // -q belongs before the subcommand, so this goes through velmix() and not playlist(). The songs
  // are queued all the same; the confirmation is what falls away.
  auto r = velmix({"-q", "playlist", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Queued"), std::string::npos) << r.err;
  EXPECT_EQ(queue(), (Files{"x00", "x01", "x02"}));
}

}  // namespace
