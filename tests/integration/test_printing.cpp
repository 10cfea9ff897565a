// What reaches the screen of text that comes from files and from MPD: a tag
// and a file name holding the sequences that retitle and clear a terminal,
// printed by every part of velmix that prints such text. The velmix binary
// against a real mpd, on a pseudo-terminal where a terminal is what matters.

#include <gtest/gtest.h>

#include <functional>

#include "pty_run.h"
#include "velmo/core/text.h"

namespace {

using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// Sets the terminal's title, clears the screen, then a C1 CSI, then plain
// UTF-8 and a tab.
const std::string kHostile = "\x1b]2;owned\x07\x1b[2J\xc2\x9b\xc3\xa9\t";
// The same as velmix shows it.
const std::string kShown = "\\u{1b}]2;owned\\u{7}\\u{1b}[2J\\u{9b}\xc3\xa9\\t";

// What none of the outputs may hold: the hostile bytes that do harm.
void expect_no_raw_controls(const std::string& text) {
  for (std::string_view raw : {"\x1b]", "\x07", "\x1b[2J", "\xc2\x9b"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << "raw " << velmo::printable(raw) << " in:\n" << text;
  }
}

velmo::LibrarySong stored(const std::filesystem::path& path, float x, std::optional<std::string> tag) {
  velmo::LibrarySong s;
  s.song.path = path;
  s.song.artist = tag;
  s.song.title = tag;
  s.song.duration = std::chrono::seconds(1);
  s.song.analysis.at(0) = x;
  return s;
}

class Printing : public ::testing::Test {
 protected:
  Printing() {
    // s0 is in MPD and in the database, and plays; the hostile song is in
    // the database only (name and tags), as is a song further away, and a song under a hostile name
    // is in MPD only, and gone from the disk: its analysis will fail.
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    if (!library) throw std::runtime_error(library.error().to_string());
    velmix_test::make_tone(server_.music_dir() / "s0.wav", 0.2);
    if (!library->store_song(stored(server_.music_dir() / "s0.wav", 0, "plain"))) throw std::runtime_error("s0");
    if (!library->store_song(stored(server_.music_dir() / ("h" + kHostile + ".wav"), 1, kHostile))) {
      throw std::runtime_error("hostile song");
    }
    if (!library->store_song(stored(server_.music_dir() / "far.wav", 2, "far"))) throw std::runtime_error("far");
    velmix_test::make_tone(server_.music_dir() / bad_file(), 0.2);
    server_.update();
    std::filesystem::remove(server_.music_dir() / bad_file());
  }

  static std::string bad_file() { return "bad" + kHostile + ".wav"; }

  void play_s0() {
    server_.clear_queue();
    server_.add("s0.wav");
    server_.play(0);
    server_.command("pause 1");
  }

  velmix_test::RunResult run(const std::vector<std::string>& args) {
    return integration::run_velmix(dir_, args, server_.env_socket());
  }

  // The whole terminal output of a run on a pseudo-terminal; `drive` plays
  // the user's part.
  std::string on_terminal(const std::vector<std::string>& args,
                          const std::function<void(integration::PtyRun&)>& drive) {
    integration::PtyRun pty(dir_, args, integration::velmix_env(server_.env_socket()));
    drive(pty);
    pty.wait_exit();
    return pty.output();
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Printing, ControlCharactersFromFilesAndMpdAreShownAsEscapes) {
  const std::string hostile_path = (server_.music_dir() / ("h" + kShown + ".wav")).string();
  const std::string bad_path = (server_.music_dir() / ("bad" + kShown + ".wav")).string();
  struct Case {
    std::string place;
    std::function<std::string()> output;  // the run's output that shows the text
    std::vector<std::string> expected;    // where the text shows in it
  };
  const std::vector<Case> cases = {
      {"dialogue: a proposal's tags",
       [&] {
         play_s0();
         return on_terminal({"interactive-playlist", "--number-choices", "1"}, [](integration::PtyRun& pty) {
           pty.wait_turn(1);
           pty.send("q");
         });
       },
       {"1: '" + kShown + " - " + kShown + "' (0:01)\n"}},
      {"dry run: a path",
       [&] {
         play_s0();
         return run({"playlist", "1", "--dry-run"}).out;
       },
       {hostile_path + "\n"}},
      {"list-db: a path", [&] { return run({"list-db"}).out; }, {hostile_path + "\n"}},
      {"error line: an MPD file name",
       [&] {
         server_.clear_queue();
         server_.add(bad_file());
         server_.add("s0.wav");
         return on_terminal({"interactive-playlist", "--continue"}, [](integration::PtyRun&) {});
       },
       {"Error: The queued song 'bad" + kShown + ".wav' is not in velmix's database."}},
      // Last: the update drops the hostile song, which MPD does not know.
      {"log record and progress message: a failed file's name",
       [&] { return on_terminal({"update"}, [](integration::PtyRun&) {}); },
       {"Analyzing " + bad_path, "Analysis of song '" + bad_path + "' failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    std::string out = c.output();
    for (const auto& expected : c.expected) EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    expect_no_raw_controls(out);
  }
}

}  // namespace
