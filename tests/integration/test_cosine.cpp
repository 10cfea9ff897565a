// Cosine playlists of real songs: "nearly the same sound" is decided by the
// Euclidean distance whichever metric orders the playlist, so that a cosine
// playlist loses to its deduplication only the true duplicates. Songs made
// with ffmpeg at test time and analysed by `velmix init`, a real mpd.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::MpdServer;
using velmix_test::TempDir;

class Cosine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sounds unlike each other (noises of five colours, waves of four
    // shapes, a chord, a click track), and one song twice under another
    // name: the duplicate.
    const std::vector<std::pair<std::string, std::string>> sounds = {
        {"white", "anoisesrc=d=4:c=white:a=0.5:seed=1"},
        {"pink", "anoisesrc=d=4:c=pink:a=0.5:seed=2"},
        {"brown", "anoisesrc=d=4:c=brown:a=0.5:seed=3"},
        {"blue", "anoisesrc=d=4:c=blue:a=0.3:seed=4"},
        {"violet", "anoisesrc=d=4:c=violet:a=0.2:seed=5"},
        {"sine", "sine=f=220:d=4"},
        {"square", "aevalsrc=0.4*sgn(sin(2*PI*330*t)):d=4"},
        {"saw", "aevalsrc=0.4*(2*(t*550-floor(t*550+0.5))):d=4"},
        {"chord", "aevalsrc=0.2*(sin(2*PI*262*t)+sin(2*PI*330*t)+sin(2*PI*392*t)):d=4"},
        {"clicks", "aevalsrc=if(lt(mod(t\\,0.5)\\,0.02)\\,sin(2*PI*2000*t)\\,0):d=4"},
        {"wobble", "aevalsrc=0.5*sin(2*PI*110*t)*sin(2*PI*3*t):d=4"},
    };
    for (const auto& [name, source] : sounds) {
      velmix_test::ffmpeg({"-f", "lavfi", "-i", source, "-ac", "1", "-ar", "22050", "-metadata", "title=" + name,
                           (music() / (name + ".flac")).string()});
    }
    fs::copy_file(music() / "chord.flac", music() / "chord again.flac");
    server_.update();
    auto r = velmix({"init", "-d", (dir_ / "songs.db").string(), music().string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path music() const { return server_.music_dir(); }

  velmix_test::RunResult velmix(const std::vector<std::string>& args) {
    return integration::run_velmix(dir_, args, server_.env_socket());
  }

  std::vector<std::string> dry_run(std::vector<std::string> args) {
    args.insert(args.begin(), {"playlist", "20", "--distance", "cosine", "--dry-run"});
    auto r = velmix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(fs::path(line).filename().string());
    return lines;
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Cosine, DeduplicationDropsOnlyTheSongHeardTwice) {
  server_.clear_queue();
  server_.add("saw.flac");
  server_.play(0);
  for (const std::vector<std::string>& shape : {std::vector<std::string>{}, std::vector<std::string>{"--seed-song"}}) {
    SCOPED_TRACE(shape.empty() ? "closest first" : "song to song");
    std::vector<std::string> plain = shape;
    plain.push_back("--no-deduplication");
    std::vector<std::string> expected = dry_run(plain);
    // Every song, the one playing first; the copy comes right after the
    // song it copies, and is the one song deduplication drops.
    ASSERT_EQ(expected.size(), 12u);
    const auto first =
        std::ranges::find_if(expected, [](const std::string& name) { return name.starts_with("chord"); });
    ASSERT_NE(first, expected.end());
    ASSERT_NE(first + 1, expected.end());
    EXPECT_TRUE((first + 1)->starts_with("chord"));
    expected.erase(first + 1);
    EXPECT_EQ(dry_run(shape), expected);
  }
}

}  // namespace
