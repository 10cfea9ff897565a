// Playlist rules end to end: the velmix binary, a real mpd whose queue holds
// tagged songs, and a database of songs with known tags and features.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::MpdServer;
using velmix_test::RunResult;
using velmix_test::TempDir;

// The library, closest first from seed.flac (artist X): c1 (A), c2 (A),
// c3 (B), c4 (C; 700 s long, the others 600 s), x1 (Y, genre Christmas, in
// the folder Xmas; 400 s long), then, far away, a1 and a2 (A, 700 s long).
struct Entry {
  std::string file;
  float x;
  std::string artist;
  std::optional<std::string> genre;
  int seconds = 600;
};
const std::vector<Entry> kLibrary = {
    {"seed.flac", 0.0f, "X", {}},      {"c1.flac", 1.0f, "A", {}},        {"c2.flac", 2.0f, "A", {}},
    {"c3.flac", 3.0f, "B", {}},        {"c4.flac", 4.0f, "C", {}, 700},   {"Xmas/x1.flac", 5.0f, "Y", "Christmas", 400},
    {"a1.flac", 100.0f, "A", {}, 700}, {"a2.flac", 101.0f, "A", {}, 700},
};

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path music = server_.music_dir();
    const fs::path silence = dir_ / "silence.flac";
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
    fs::create_directories(music / "Xmas");
    for (const Entry& e : kLibrary) fs::copy_file(silence, music / e.file);
    server_.update();
    write_config("");
  }

  // A fresh database of the library, and the configuration with the given
  // "rules" member text (none when empty).
  void write_config(const std::string& rules) {
    const auto config = integration::make_config(dir_, server_);
    std::error_code ignored;
    fs::remove(dir_ / "songs.db", ignored);
    auto library = velmix::VelmoLibrary::create(config);
    ASSERT_TRUE(library) << library.error().to_string();
    for (const Entry& e : kLibrary) {
      velmo::LibrarySong s;
      s.song.path = server_.music_dir() / e.file;
      s.song.title = e.file;
      s.song.artist = e.artist;
      s.song.genre = e.genre;
      s.song.duration = std::chrono::seconds(e.seconds);
      s.song.analysis.at(0) = e.x;
      ASSERT_TRUE(library->store_song(s)) << e.file;
    }
    if (!rules.empty()) {
      nlohmann::json text = nlohmann::json::parse(config.to_json().value());
      text["rules"] = nlohmann::json::parse(rules);
      velmix_test::write_file(dir_ / "config.json", text.dump(2));
    }
  }

  void set_queue(const std::vector<std::string>& files, unsigned playing) {
    server_.clear_queue();
    for (const auto& f : files) server_.add(f);
    server_.play(playing);
  }

  std::vector<std::string> queue_files() const {
    std::vector<std::string> out;
    for (const auto& e : server_.queue()) out.push_back(e.file);
    return out;
  }

  RunResult velmix(const std::vector<std::string>& args) {
    return integration::run_velmix(dir_, args, server_.env_socket());
  }

  TempDir dir_;
  MpdServer server_;
};

using Files = std::vector<std::string>;

TEST_F(Rules, TheQueueSongsBeforeTheNewOnesCountForTheArtistGap) {
  // Two songs of A before the seed: with the queue kept, the first new
  // song cannot be of A.
  set_queue({"a1.flac", "a2.flac", "seed.flac"}, 2);
  RunResult kept = velmix({"playlist", "4", "--keep-current-queue", "--artist-gap", "2"});
  ASSERT_EQ(kept.status, 0);
  EXPECT_EQ(queue_files(), (Files{"a1.flac", "a2.flac", "seed.flac", "c3.flac", "c1.flac", "c4.flac", "Xmas/x1.flac"}));

  // Trimmed to the seed, nothing of A comes before it.
  set_queue({"a1.flac", "a2.flac", "seed.flac"}, 2);
  RunResult trimmed = velmix({"playlist", "4", "--artist-gap", "2"});
  ASSERT_EQ(trimmed.status, 0) << trimmed.err;
  EXPECT_EQ(queue_files(), (Files{"seed.flac", "c1.flac", "c3.flac", "c4.flac", "c2.flac"}));

  // Appended after the whole queue (a given song): the queue's last songs count.
  set_queue({"c4.flac", "a1.flac", "a2.flac"}, 0);
  RunResult appended =
      velmix({"playlist", "3", "--keep-current-queue", "--from-song", "seed.flac", "--artist-gap", "2"});
  ASSERT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(queue_files(), (Files{"c4.flac", "a1.flac", "a2.flac", "seed.flac", "c3.flac", "c1.flac"}));

  // The same gap from the configuration; --no-rules goes without it.
  ASSERT_NO_FATAL_FAILURE(write_config("{\"artist_gap\": 2}"));
  set_queue({"a1.flac", "a2.flac", "seed.flac"}, 2);
  RunResult dry = velmix({"playlist", "2", "--keep-current-queue", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::string m = server_.music_dir().string() + "/";
  EXPECT_EQ(dry.out, m + "seed.flac\n" + m + "c3.flac\n" + m + "c1.flac\n");
  RunResult plain = velmix({"playlist", "2", "--keep-current-queue", "--dry-run", "--no-rules"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, m + "seed.flac\n" + m + "c1.flac\n" + m + "c2.flac\n");
}

TEST_F(Rules, ExclusionsShortenThePlaylistAndSaySo) {
  set_queue({"seed.flac"}, 0);
  RunResult r = velmix({"playlist", "10", "--exclude-genre", "christmas", "--exclude-artist", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queue_files(), (Files{"seed.flac", "c1.flac", "c2.flac", "c4.flac", "a1.flac", "a2.flac"}));
  EXPECT_NE(r.err.find("The playlist rules left out 2 of the library's songs (1 by --exclude-artist, 1 by "
                       "--exclude-genre): the playlist has 5 of the 10 songs asked for."),
            std::string::npos)
      << r.err;

  // A folder and a duration, from the configuration and the command line.
  ASSERT_NO_FATAL_FAILURE(write_config("{\"exclude_path\": [\"Xmas\"]}"));
  RunResult both = velmix({"playlist", "4", "--dry-run", "--max-duration", "650"});
  ASSERT_EQ(both.status, 0) << both.err;
  const std::string m = server_.music_dir().string() + "/";
  EXPECT_EQ(both.out, m + "seed.flac\n" + m + "c1.flac\n" + m + "c2.flac\n" + m + "c3.flac\n");
  EXPECT_NE(both.err.find("(1 by --exclude-path, 3 by --max-duration): the playlist has 3 of the 4 songs"),
            std::string::npos)
      << both.err;
  // Enough songs left: no warning.
  RunResult enough = velmix({"playlist", "3", "--dry-run", "--max-duration", "650"});
  ASSERT_EQ(enough.status, 0) << enough.err;
  EXPECT_EQ(enough.err.find("left out"), std::string::npos) << enough.err;
}

// A folder may be given as --from-song takes a song, absolute under the
// music folder; a rule that leaves out nothing is said at info level.
TEST_F(Rules, AbsoluteFoldersAndRulesThatLeaveOutNothing) {
  set_queue({"seed.flac"}, 0);
  const std::string m = server_.music_dir().string() + "/";
  RunResult absolute = velmix({"playlist", "6", "--dry-run", "--exclude-path", m + "Xmas"});
  ASSERT_EQ(absolute.status, 0) << absolute.err;
  EXPECT_EQ(absolute.out.find("x1.flac"), std::string::npos) << absolute.out;
  EXPECT_NE(absolute.out.find("c4.flac"), std::string::npos) << absolute.out;

  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  options.env["VELMIX_LOG"] = "info";
  RunResult told = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "playlist", "3", "--dry-run",
                                            "--exclude-artist", "Nobody", "--exclude-artist", "b", "--exclude-path",
                                            "Nowhere", "--max-duration", "5000"},
                                           options);
  ASSERT_EQ(told.status, 0) << told.err;
  for (const char* rule : {"--exclude-artist 'Nobody'", "--exclude-path 'Nowhere'", "--max-duration 5000"}) {
    EXPECT_NE(told.err.find(std::string("The rule ") + rule + " leaves out no song of the library."),
              std::string::npos)
        << rule << "\n" << told.err;
  }
  EXPECT_EQ(told.err.find("--exclude-artist 'b' leaves"), std::string::npos) << told.err;
}

TEST_F(Rules, BadRulesFailBeforeTheQueueChanges) {
  const Files queue = {"a1.flac", "seed.flac", "a2.flac"};
  struct Bad {
    std::string rules;  // of the configuration
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Bad> cases = {
      {"", {"--artist-gap", "-1"}, "Error: --artist-gap must be a whole number of songs from 0 on, not '-1'."},
      {"", {"--album-gap", "two"}, "Error: --album-gap must be a whole number of songs from 0 on, not 'two'."},
      {"", {"--variety", "0"}, "Error: --variety must be a whole number of songs from 1 on, not '0'."},
      {"", {"--min-duration", "x"}, "Error: --min-duration must be a number of seconds from 0 on, not 'x'."},
      {"",
       {"--min-duration", "300", "--max-duration", "200"},
       "Error: --min-duration (300) must not be above --max-duration (200)."},
      {"", {"--exclude-album", ""}, "Error: --exclude-album needs a name, not an empty text."},
      {"{\"max_duration\": 200}",
       {"--min-duration", "300"},
       "Error: The minimum duration (300 s) is above the maximum duration (200 s); the configuration's \"rules\" "
       "and the options together set both."},
      {"{\"artist_gap\": \"3\"}",
       {},
       "invalid configuration: invalid type for `rules.artist_gap`: a string, expected an integer"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.message);
    ASSERT_NO_FATAL_FAILURE(write_config(b.rules));
    set_queue(queue, 1);
    for (const char* mode : {"", "--album-playlist"}) {
      std::vector<std::string> args{"playlist", "3"};
      if (*mode) args.push_back(mode);
      args.insert(args.end(), b.args.begin(), b.args.end());
      RunResult r = velmix(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
      EXPECT_EQ(queue_files(), queue);
    }
  }
}

TEST_F(Rules, RulesPrintsTheRulesInForce) {
  ASSERT_NO_FATAL_FAILURE(write_config("{\"exclude_genre\": [\"Christmas\"], \"artist_gap\": 2, \"variety\": 3}"));
  RunResult r = velmix({"rules", "--exclude-genre", "Holiday", "--artist-gap", "4", "--min-duration", "90.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exclude-genre: Christmas\nexclude-genre: Holiday\nmin-duration: 90.5\nartist-gap: 4\nvariety: 3\n");
  RunResult none = velmix({"rules", "--no-rules"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No playlist rules.\n");
}

TEST_F(Rules, AKeyNoRuleReadsIsWarnedAboutAndControlsAreShownAsEscapes) {
  ASSERT_NO_FATAL_FAILURE(write_config(
      R"({"exlude_genre": ["Christmas"], "colour": "blue", "exclude_artist": ["A\u0000B\u001b[2J"]})"));
  RunResult r = velmix({"rules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exclude-artist: A\\u{0}B\\u{1b}[2J\n");
  EXPECT_NE(r.err.find("The configuration's \"rules\" has no key \"exlude_genre\": it is ignored (did you mean "
                       "\"exclude_genre\"?)."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("The configuration's \"rules\" has no key \"colour\": it is ignored."), std::string::npos)
      << r.err;
  // The playlist commands read the same rules and warn alike; with the
  // configuration's rules set aside there is nothing to warn about.
  RunResult dry = velmix({"playlist", "2", "--dry-run", "--from-song", "seed.flac"});
  const auto at = dry.err.find("no key \"exlude_genre\"");
  EXPECT_NE(at, std::string::npos) << dry.err;
  EXPECT_EQ(dry.err.find("no key \"exlude_genre\"", at + 1), std::string::npos) << "said once: " << dry.err;
  RunResult aside = velmix({"rules", "--no-rules"});
  ASSERT_EQ(aside.status, 0) << aside.err;
  EXPECT_EQ(aside.err.find("no key"), std::string::npos) << aside.err;
}

}  // namespace
