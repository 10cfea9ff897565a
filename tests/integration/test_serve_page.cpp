// The map page of `velmix serve` in a real browser: Debian's chromium,
// headless, driven by drive_map.py through chromedriver, over a real mpd.
// The page loads the map of a small library, draws every song and marks
// the one playing; a click on a song and its "Play next" changes MPD's
// queue, which the page then draws. Two songs chosen give the path, drawn
// and queued; a box selection is queued and a lasso saved as a stored
// playlist; a server with its own token file has the page ask for it. The
// screenshot it takes is kept in the build folder (serve-map.png).

#include <random>
#include <sstream>

#include "serve_fixture.h"

namespace {

using namespace serve_test;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGenres[] = {"Ambient", "Rock", "Jazz", "Folk", "Electronic", "Classical"};
constexpr int kPerGenre = 150;

constexpr const char* kNoBrowser =
    "Debian's chromium and chromium-driver are not installed, so the page is not tested in a browser "
    "(scripts/install-deps.sh installs them).";

bool has_browser() { return fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/chromedriver"); }

class ServePage : public Serve {
 protected:
  ServePage() { spread_ = 0.01f; }

  // Runs a scenario of drive_map.py against the server started: what the
  // page showed.
  json drive(const std::vector<std::string>& scenario) {
    velmix_test::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    options.env["HOME"] = dir_.path().string();
    // Debian's python, which python3-selenium is for.
    std::vector<std::string> argv{"/usr/bin/python3", std::string(VELMIX_SOURCE_DIR) + "/tests/integration/drive_map.py",
                                  scenario.front(), "http://127.0.0.1:" + std::to_string(port_) + "/",
                                  dir_.path().string()};
    argv.insert(argv.end(), scenario.begin() + 1, scenario.end());
    auto driven = velmix_test::run(argv, options);
    EXPECT_EQ(driven.status, 0) << driven.err << logs();
    const auto at = driven.out.rfind('{');
    return at == std::string::npos ? json::object() : json::parse(driven.out.substr(at), nullptr, false);
  }

  // Songs only the library knows, in one cloud per genre, so that the map
  // has something to show: MPD has none of them.
  void add_clouds() {
    auto library = velmix::open_library(dir_ / "config.json");
    ASSERT_TRUE(library) << library.error().message;
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.12f);
    std::uniform_real_distribution<float> place(-1.0f, 1.0f);
    for (int g = 0; g < static_cast<int>(std::size(kGenres)); ++g) {
      std::array<float, velmo::NUMBER_FEATURES> centre{};
      for (float& f : centre) f = place(random);
      for (int k = 0; k < kPerGenre; ++k) {
        velmo::LibrarySong s;
        s.song.path = server_->music_dir() / "clouds" / (std::string(kGenres[g]) + std::to_string(k) + ".flac");
        s.song.title = "Song " + std::to_string(k);
        s.song.artist = std::string(kGenres[g]) + " artist " + std::to_string(k % 5);
        s.song.album = std::string(kGenres[g]) + " album " + std::to_string(k % 10);
        s.song.genre = kGenres[g];
        s.song.duration = std::chrono::seconds(180 + k);
        for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = centre[f] + noise(random);
        ASSERT_TRUE(library->store_song(s));
      }
    }
  }
};

TEST_F(ServePage, TheMapShowsEverySongAndThePlayingOneAndAClickQueuesASong) {
  if (!has_browser()) GTEST_SKIP() << kNoBrowser;
  add_clouds();
  play({5, 7});
  start();

  const fs::path shot = dir_ / "serve-map.png";
  const json seen = drive({"play-next", shot.string(), song(2)});
  EXPECT_EQ(seen["drawn"], kSongs + static_cast<int>(std::size(kGenres)) * kPerGenre) << seen;
  EXPECT_EQ(seen["current"], song(5)) << seen;
  // The page drew the queue MPD has after the click.
  EXPECT_EQ(seen["queue"], (json{song(5), song(2), song(7)})) << seen;
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(2), song(7)}));

  ASSERT_GT(fs::file_size(shot), 1000u);
  const fs::path kept = fs::path(VELMIX_MANUAL_PAGE).parent_path() / "serve-map.png";
  fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
}

// The songs lie on a line across the map, in order and ever further apart.
TEST_F(ServePage, TwoSongsChosenGiveThePathDrawnAndThenQueued) {
  if (!has_browser()) GTEST_SKIP() << kNoBrowser;
  play({5});
  start();
  const json seen = drive({"path", song(0), song(11)});
  // The path the page drew is the API's, as `playlist --to` makes it.
  const auto api = get("/api/path?from=" + song(0) + "&to=" + song(11) + "&n=10");
  ASSERT_EQ(api.status, 200) << api.raw;
  const std::vector<std::string> path = files(api.body["songs"]);
  EXPECT_EQ(seen["path"].get<std::vector<std::string>>(), path) << seen;
  EXPECT_TRUE(seen["drawn"].get<bool>()) << seen;
  std::vector<std::string> expected{song(5)};
  expected.insert(expected.end(), path.begin(), path.end());
  EXPECT_EQ(queue(), expected);
  EXPECT_EQ(seen["queue"].get<std::vector<std::string>>(), expected) << seen;
}

TEST_F(ServePage, ABoxSelectionIsQueuedAndALassoSelectionSavedAsAStoredPlaylist) {
  if (!has_browser()) GTEST_SKIP() << kNoBrowser;
  play({5});
  start();
  const json seen = drive({"select", "Lasso", song(7), song(9), song(2), song(4)});
  EXPECT_EQ(seen["box"].get<std::string>().rfind("3 songs selected.", 0), 0u) << seen;
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(7), song(8), song(9)}));
  EXPECT_EQ(seen["lasso"].get<std::string>().rfind("3 songs selected.", 0), 0u) << seen;
  EXPECT_EQ(seen["saved"], "Saved 3 songs as Lasso.") << seen;
  EXPECT_EQ(server_->command("listplaylist Lasso"),
            (std::vector<std::string>{"file: " + song(2), "file: " + song(3), "file: " + song(4)}));
  // Saving changed the stored playlist only.
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(7), song(8), song(9)}));
}

TEST_F(ServePage, WithATokenFileThePageAsksOnceAndAWrongTokenChangesNothing) {
  if (!has_browser()) GTEST_SKIP() << kNoBrowser;
  const std::string secret = "correct-horse-battery-staple";
  velmix_test::write_file(dir_ / "token", secret + "\n");
  play({5, 7});
  start({"--token-file", (dir_ / "token").string()});
  const json seen = drive({"token", "not-the-token-at-all", secret, song(2), song(9)});
  EXPECT_NE(seen["refused"].get<std::string>().find("token"), std::string::npos) << seen;
  // Asked for the wrong one, then again once it was refused; the right one
  // is kept.
  EXPECT_EQ(seen["prompts"], 2) << seen;
  // The refused "Play next" added nothing: song 2 is there once.
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(9), song(2), song(7)}));
  EXPECT_EQ(seen["queue"].get<std::vector<std::string>>(), queue()) << seen;
}

}  // namespace
