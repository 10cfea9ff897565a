// The map page of `velmix serve` in a real browser: Debian's chromium,
// headless, driven by drive_map.py through chromedriver, over a real mpd.
// The page loads the map of a small library, draws every song and marks
// the one playing; a click on a song and its "Play next" changes MPD's
// queue, which the page then draws. The screenshot it takes is kept in the
// build folder (serve-map.png).

#include <random>
#include <sstream>

#include "serve_fixture.h"

namespace {

using namespace serve_test;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGenres[] = {"Ambient", "Rock", "Jazz", "Folk", "Electronic", "Classical"};
constexpr int kPerGenre = 150;

class ServePage : public Serve {
 protected:
  ServePage() { spread_ = 0.01f; }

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
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver")) {
    GTEST_SKIP() << "Debian's chromium and chromium-driver are not installed, so the page is not tested in a browser "
                    "(scripts/install-deps.sh installs them).";
  }
  add_clouds();
  play({5, 7});
  start();

  const fs::path shot = dir_ / "serve-map.png";
  velmix_test::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  options.env["HOME"] = dir_.path().string();
  // Debian's python, which python3-selenium is for.
  auto driven = velmix_test::run(
      {"/usr/bin/python3", std::string(VELMIX_SOURCE_DIR) + "/tests/integration/drive_map.py",
       "http://127.0.0.1:" + std::to_string(port_) + "/", shot.string(), song(2), dir_.path().string()},
      options);
  ASSERT_EQ(driven.status, 0) << driven.err << logs();
  const json seen = json::parse(driven.out.substr(driven.out.rfind('{')));
  EXPECT_EQ(seen["drawn"], kSongs + static_cast<int>(std::size(kGenres)) * kPerGenre) << driven.out;
  EXPECT_EQ(seen["current"], song(5)) << driven.out;
  // The page drew the queue MPD has after the click.
  EXPECT_EQ(seen["queue"], (json{song(5), song(2), song(7)})) << driven.out;
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(2), song(7)}));

  ASSERT_GT(fs::file_size(shot), 1000u);
  const fs::path kept = fs::path(VELMIX_MANUAL_PAGE).parent_path() / "serve-map.png";
  fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
}

}  // namespace
