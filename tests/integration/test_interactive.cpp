// interactive-playlist end to end: the velmix binary in a pseudo-terminal,
// a real mpd whose music folder holds short files made with ffmpeg, and a
// database written by the library with features chosen so that the
// distances between the songs are known exactly.

#include <chrono>
#include <stdexcept>
#include <thread>

#include "pty_run.h"

namespace {

using namespace std::chrono_literals;
using integration::count;
using integration::PtyRun;
using integration::same_mode;
using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::TempDir;

const std::string kInstructions =
    "The three closest songs will be displayed. Input '1' or 'Enter' to queue the first one, '2' to queue the "
    "second one, and '3' for the third one. 'q' or ctrl + c quits the session when you're done.\n";

// A song of the test library: s<k> lies at k on the first feature axis and
// at 0 on all others, so the distance between s<a> and s<b> is |a - b|.
struct Track {
  std::string name;
  float x;
  bool tagged = true;
};

std::vector<Track> tracks(int n) {
  std::vector<Track> out;
  for (int k = 0; k < n; ++k) out.push_back({"s" + std::to_string(k), static_cast<float>(k)});
  return out;
}

std::string file(const std::string& name) { return name + ".wav"; }
std::string line(const std::string& name) { return "'Artist " + name + " - Title " + name + "'"; }
// A proposal of the song: its line, then its duration (the songs have no album).
std::string offer(const std::string& name) { return line(name) + " (0:01)"; }

class Interactive : public ::testing::Test {
 protected:
  Interactive() : Interactive(MpdServerOptions{}) {}
  explicit Interactive(MpdServerOptions options) : server_(std::move(options)) {
    // Ten songs in the database, s3 without artist or title; u0 is in MPD only.
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    if (!library) throw std::runtime_error(library.error().to_string());
    auto tone = dir_ / "tone.wav";
    velmix_test::make_tone(tone, 0.2);
    for (auto t : tracks(10)) {
      if (t.name == "s3") t.tagged = false;
      std::filesystem::copy_file(tone, server_.music_dir() / file(t.name));
      velmo::LibrarySong s;
      s.song.path = server_.music_dir() / file(t.name);
      if (t.tagged) {
        s.song.artist = "Artist " + t.name;
        s.song.title = "Title " + t.name;
      }
      s.song.duration = std::chrono::seconds(1);
      s.song.analysis.at(0) = t.x;
      if (!library->store_song(s)) throw std::runtime_error("store " + t.name);
    }
    std::filesystem::copy_file(tone, server_.music_dir() / file("u0"));
    server_.update();
  }

  // MPD's queue made of these songs, with the one at `playing` current.
  // Paused, or the short song would end and the next become current.
  void set_queue(const std::vector<std::string>& names, std::optional<unsigned> playing) {
    server_.clear_queue();
    for (const auto& n : names) server_.add(file(n));
    if (playing) {
      server_.play(*playing);
      server_.command("pause 1");
    }
  }
  void ten_songs_playing_the_fourth() {
    std::vector<std::string> names;
    for (const auto& t : tracks(10)) names.push_back(t.name);
    set_queue(names, 3);
  }
  std::vector<std::string> queue() const {
    std::vector<std::string> names;
    for (const auto& e : server_.queue()) names.push_back(e.file.substr(0, e.file.size() - 4));
    return names;
  }

  std::unique_ptr<PtyRun> start(const std::vector<std::string>& extra = {}, Env env = {}, bool job_control = false) {
    std::vector<std::string> args{"interactive-playlist"};
    args.insert(args.end(), extra.begin(), extra.end());
    Env all = integration::velmix_env(server_.env_tcp());
    for (const auto& [k, v] : env) all[k] = v;
    return std::make_unique<PtyRun>(dir_, args, all, job_control);
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Interactive, TrimsTheQueueThenQueuesTheChosenSongs) {
  ten_songs_playing_the_fourth();
  server_.set_random(true);
  auto run = start();

  run->wait_turn(1);
  // Nothing is queued yet: the queue is as it was.
  EXPECT_EQ(queue().size(), 10u);
  EXPECT_FALSE(server_.random());
  // s2 and s4 are both 1 away from s3: the pool's order (database ids) decides.
  EXPECT_NE(run->output().find("The playlist will start from: '<No artist> - <No title>'.\n" + kInstructions +
                               "Current playlist:\n\t'No artist - No title'\n\n"
                               "1: " +
                               offer("s2") + "\n2: " + offer("s4") + "\n3: " + offer("s1") + "\n"),
            std::string::npos)
      << run->output();
  run->send("\r");

  run->wait_turn(2);
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s2"}));
  // From s2, s4 and s0 are both 2 away: the pool's order decides again, as
  // it does for every playlist.
  EXPECT_NE(run->output().find("\x1b[H\x1b[2J" + kInstructions + "Current playlist:\n\t'No artist - No title'\n\t" + line("s2") +
                               "\n\n1: " + offer("s1") + "\n2: " + offer("s0") + "\n3: " + offer("s4") + "\n"),
            std::string::npos)
      << run->output();
  // Not choices with three proposals: 4, x, and the digits inside the
  // sequences of the Insert, F2 and Shift+Down keys.
  run->send("4x\x1b[2~\x1bOQ\x1b[1;2B");
  run->send("3");

  run->wait_turn(3);
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s2", "s4"}));
  run->send("q");
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s2", "s4"}));
  EXPECT_TRUE(same_mode(run->attributes(), run->before()));
}

TEST_F(Interactive, KeysAndWaysOut) {
  const std::vector<std::string> untouched = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
  // Keys sent turn after turn; none closes the input (end of input).
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::optional<std::string>> turns;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      {"q at once", {}, {"q"}, untouched},
      {"Q at once", {}, {"Q"}, untouched},
      {"ctrl+c at once", {}, {"\x03"}, untouched},
      {"end of input at once", {}, {std::nullopt}, untouched},
      {"line feed is enter, then ctrl+c", {}, {"\n", "\x03"}, {"s3", "s2"}},
      {"3 is no choice of two", {"--number-choices", "2"}, {"32", "q"}, {"s3", "s4"}},
      {"9 is no choice of eight, 8 the eighth", {"--number-choices", "8"}, {"98", "q"}, {"s3", "s8"}},
      {"end of input after a choice", {}, {"2", std::nullopt}, {"s3", "s4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ten_songs_playing_the_fourth();
    auto run = start(c.args);
    bool hung_up = false;
    for (std::size_t k = 0; k < c.turns.size(); ++k) {
      run->wait_turn(k + 1);
      if (c.turns[k]) {
        run->send(*c.turns[k]);
      } else {
        run->close_input();
        hung_up = true;
      }
    }
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    EXPECT_EQ(queue(), c.queued);
    // A hung-up terminal has no mode left to compare.
    if (!hung_up) {
      EXPECT_TRUE(same_mode(run->attributes(), run->before()));
    }
  }
}

TEST_F(Interactive, ContinuesFromTheLastSongUntilNothingIsLeft) {
  // Six queued, four left: three turns of three, two and one proposals.
  set_queue({"s0", "s1", "s2", "s3", "s4", "s5"}, std::nullopt);
  auto run = start({"--continue"});
  run->wait_turn(1);
  EXPECT_NE(run->output().find("The playlist will start from: " + line("s5") + ".\n"), std::string::npos)
      << run->output();
  run->send("\r");
  run->wait_turn(2);
  run->send("\r");
  run->wait_turn(3);
  EXPECT_NE(run->output().find("Only 2 songs are left to propose.\n1: " + offer("s8") + "\n2: " + offer("s9") + "\n"),
            std::string::npos)
      << run->output();
  run->send("32");
  run->wait_turn(4);
  EXPECT_NE(run->output().find("Only 1 song is left to propose.\n1: " + offer("s8") + "\n"), std::string::npos)
      << run->output();
  run->send("2\r");
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
  EXPECT_NE(run->output().find("there is nothing left to propose.\n"), std::string::npos) << run->output();
  EXPECT_EQ(count(run->output(), "\n1: '"), 4u) << run->output();
  EXPECT_EQ(queue(), (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s9", "s8"}));
  EXPECT_TRUE(same_mode(run->attributes(), run->before()));
}

TEST_F(Interactive, ALongQueueShowsItsLastTenSongs) {
  set_queue({"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s0", "s1", "s2", "s4"}, std::nullopt);
  auto run = start({"--continue"});
  run->wait_turn(1);
  EXPECT_NE(run->output().find("Current playlist:\n\t(2 earlier songs)\n\t" + line("s2") +
                               "\n\t'No artist - No title'\n\t" + line("s4") + "\n"),
            std::string::npos)
      << run->output();
  run->send("q");
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
}

TEST_F(Interactive, APoolNoLargerThanTheChoicesIsOfferedWhole) {
  // Nine songs beside the playing one, nine choices: all of them, once.
  ten_songs_playing_the_fourth();
  auto run = start({"--number-choices", "9"});
  run->wait_turn(1);
  EXPECT_EQ(queue().size(), 10u);
  EXPECT_NE(run->output().find("\n9: " + offer("s9") + "\n"), std::string::npos) << run->output();
  run->send("9");
  run->wait_turn(2);
  EXPECT_NE(run->output().find("Only 8 songs are left to propose.\n"), std::string::npos) << run->output();
  run->send("q");
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s9"}));

  // Everything queued already: said, and nothing changes.
  ten_songs_playing_the_fourth();
  run = start({"--continue"});
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
  EXPECT_NE(run->output().find("The playlist will start from: " + line("s9") +
                               ".\nEvery analysed song is in the playlist already: there is nothing to propose.\n"),
            std::string::npos)
      << run->output();
  EXPECT_EQ(run->output().find("\n1: '"), std::string::npos) << run->output();
  EXPECT_EQ(queue().size(), 10u);
  EXPECT_TRUE(same_mode(run->attributes(), run->before()));
}

TEST_F(Interactive, InstructionsNameTheNumberOfChoices) {
  const std::string quit = " 'q' or ctrl + c quits the session when you're done.\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "The closest song will be displayed. Input '1' or 'Enter' to queue it." + quit},
      {"2",
       "The two closest songs will be displayed. Input '1' or 'Enter' to queue the first one, and '2' to queue the "
       "second one." +
           quit},
      {"3", kInstructions},
      {"5",
       "The five closest songs will be displayed. Input '1' or 'Enter' to queue the first one, '2' to queue the "
       "second one, and so on up to '5' for the fifth one." +
           quit},
  };
  for (const auto& [choices, text] : cases) {
    SCOPED_TRACE(choices);
    ten_songs_playing_the_fourth();
    auto run = start({"--number-choices", choices});
    run->wait_turn(1);
    run->send("q");
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    EXPECT_NE(run->output().find(text), std::string::npos) << run->output();
  }
}

TEST_F(Interactive, SignalsThatEndTheProgramLeaveTheTerminalAsItWas) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    ten_songs_playing_the_fourth();
    auto run = start({}, {}, true);
    run->wait_turn(1);
    ASSERT_TRUE(run->raw());
    run->signal(sig);
    EXPECT_EQ(run->wait_exit(), 128 + sig) << run->output();
    EXPECT_TRUE(same_mode(run->attributes(), run->before()));
    EXPECT_EQ(queue().size(), 10u);
  }
}

TEST_F(Interactive, StoppedAndContinuedTheDialogueIsRawAgainAndDropsWhatWasTyped) {
  // Stopped by a signal, and by Ctrl+Z in the dialogue.
  for (std::string_view stop : {"SIGTSTP", "ctrl+z"}) {
    SCOPED_TRACE(stop);
    ten_songs_playing_the_fourth();
    auto run = start({}, {}, true);
    run->wait_turn(1);
    if (stop == "SIGTSTP") {
      run->signal(SIGTSTP);
    } else {
      run->send("\x1a");
    }
    run->wait_stopped();
    EXPECT_TRUE(same_mode(run->attributes(), run->before()));
    // Typed to a stopped program: dropped, not taken for choices.
    run->send("2\r");
    run->signal(SIGCONT);
    run->wait_running();
    // Raw again, and the turn drawn again after a cleared screen.
    run->wait_output("\n1: '", 2);
    EXPECT_NE(run->output().find("\x1b[H\x1b[2JThe playlist will start from: "), std::string::npos) << run->output();
    EXPECT_EQ(queue().size(), 10u);
    run->send("3");
    run->wait_turn(3);
    run->send("q");
    EXPECT_EQ(run->wait_exit(), 0) << run->output();
    EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s1"}));
    EXPECT_TRUE(same_mode(run->attributes(), run->before()));
  }
}

TEST_F(Interactive, StartsThatFailLeaveRandomOffAndTheTerminalAsItWas) {
  struct Case {
    std::string name;
    std::vector<std::string> queued;
    std::optional<unsigned> playing;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"continue on an empty queue",
       {},
       std::nullopt,
       {"--continue"},
       "Error: The current playlist is empty. Add at least a song to start the playlist from, and try again.\n"},
      {"nothing playing",
       {"s0", "s1"},
       std::nullopt,
       {},
       "Error: No song is currently playing. Add a song to start the playlist from, and try again.\n"},
      {"current song not in the database",
       {"s0", "u0"},
       1,
       {},
       "Error: The song playing, 'u0.wav', is not in velmix's database. Run `velmix update` to analyse it, and try "
       "again.\n"},
      {"a queued song not in the database",
       {"s0", "u0", "s1"},
       std::nullopt,
       {"--continue"},
       "Error: The queued song 'u0.wav' is not in velmix's database. Run `velmix update` and try again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_queue(c.queued, c.playing);
    server_.set_random(true);
    auto run = start(c.args);
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_NE(run->output().find(c.error), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("\n1: '"), std::string::npos) << "no dialogue: " << run->output();
    EXPECT_FALSE(server_.random());
    EXPECT_EQ(queue(), c.queued);
    EXPECT_TRUE(same_mode(run->attributes(), run->before()));
  }
}

TEST_F(Interactive, RefusesWithoutATerminalBeforeMpdChanges) {
  ten_songs_playing_the_fourth();
  server_.set_random(true);
  auto r = integration::run_velmix(dir_, {"interactive-playlist"}, server_.env_tcp());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: interactive-playlist needs a terminal"), std::string::npos) << r.err;
  EXPECT_TRUE(server_.random());
  EXPECT_EQ(queue().size(), 10u);
}

TEST(InteractiveChoices, CheckedBeforeTheConfigurationIsRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "Error: The number of choices must be between 1 and 9, not 0.\n"},
      {"10", "Error: The number of choices must be between 1 and 9, not 10.\n"},
      {"abc", "Error: --number-choices must be a whole number from 1 to 9, not 'abc'.\n"},
      {"-1", "Error: --number-choices must be a whole number from 1 to 9, not '-1'.\n"},
      {"", "Error: The value given to --number-choices is empty: give a whole number from 1 to 9.\n"},
  };
  TempDir dir;
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    // No configuration exists, and MPD is nowhere: the check comes first.
    auto r = integration::run_velmix(dir, {"interactive-playlist", "--number-choices", value},
                                     {{"MPD_HOST", "127.0.0.1"}, {"MPD_PORT", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// MPD drops clients silent for longer than its connection_timeout; a user
// may think longer than that.
class InteractiveIdle : public Interactive {
 protected:
  InteractiveIdle() : Interactive(MpdServerOptions{.password = "open-sesame", .connection_timeout = 2}) {}
};

TEST_F(InteractiveIdle, AChoiceAfterMpdDroppedTheConnectionIsStillQueued) {
  ten_songs_playing_the_fourth();
  auto run = start({}, {{"VELMIX_LOG", "info"}});
  run->wait_turn(1);
  // Well past the server's timeout; the log below shows that it did drop us.
  std::this_thread::sleep_for(4s);
  run->send("\r");
  run->wait_turn(2);
  run->send("q");
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
  EXPECT_NE(run->output().find("MPD closed the idle connection; connecting again."), std::string::npos)
      << run->output();
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s2"}));
  EXPECT_TRUE(same_mode(run->attributes(), run->before()));
}

}  // namespace

namespace {

TEST_F(Interactive, TheRulesLeaveSongsOutOfTheProposals) {
  ten_songs_playing_the_fourth();
  // s2 (by its artist, letter case aside) and s5 (by its path) are never proposed.
  auto run = start({"--exclude-artist", "ARTIST S2", "--exclude-path", "s5.wav"});
  run->wait_turn(1);
  EXPECT_NE(run->output().find("1: " + offer("s4") + "\n2: " + offer("s1") + "\n3: " + offer("s0") + "\n"),
            std::string::npos)
      << run->output();
  run->send("2");
  run->wait_turn(2);
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s1"}));
  // From s1: s0, then s3 is queued and s2 excluded, so s4 and s6.
  EXPECT_NE(run->output().find("1: " + offer("s0") + "\n2: " + offer("s4") + "\n3: " + offer("s6") + "\n"),
            std::string::npos)
      << run->output();
  run->send("q");
  EXPECT_EQ(run->wait_exit(), 0) << run->output();

  // The one song not queued is left out: the rule is named.
  set_queue({"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}, std::nullopt);
  run = start({"--continue", "--exclude-artist", "artist s9"});
  EXPECT_EQ(run->wait_exit(), 0) << run->output();
  EXPECT_NE(run->output().find("No song is left to propose: every other analysed song is in the playlist or left "
                               "out by the rules (1 by --exclude-artist).\n"),
            std::string::npos)
      << run->output();
}

// A front end's line longer than 64 KiB is read past, answered with an
// error, and the dialogue goes on.
TEST_F(Interactive, AFrontEndsOverlongLineIsAnError) {
  ten_songs_playing_the_fourth();
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_tcp());
  options.input = std::string(70000, '1') + "\n2\nq\n";
  auto r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "interactive-playlist", "--json"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{\"event\":\"error\",\"message\":\"The line is longer than 64 KiB: choose an offer from 1 "
                       "to 3, or q to stop.\"}\n"),
            std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_EQ(queue(), (std::vector<std::string>{"s3", "s4"}));
}

}  // namespace
