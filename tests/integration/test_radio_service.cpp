// The service kept near a genre: the velmix binary as a process beside a
// real mpd, over a library analysed from two kinds of generated sound, each
// tagged with its own genre.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// Tones and noises: whatever the features make of them, a tone lies nearer
// the other tones than the noises on average, and the other way round.
const std::map<std::string, std::string> kGenre = {
    {"sine", "Tone"},   {"square", "Tone"}, {"saw", "Tone"},   {"chord", "Tone"},
    {"white", "Noise"}, {"pink", "Noise"},  {"blue", "Noise"}, {"violet", "Noise"},
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class RadioService : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::map<std::string, std::string> sounds = {
        {"sine", "sine=f=220:d=8"},
        {"square", "aevalsrc=0.4*sgn(sin(2*PI*330*t)):d=8"},
        {"saw", "aevalsrc=0.4*(2*(t*550-floor(t*550+0.5))):d=8"},
        {"chord", "aevalsrc=0.2*(sin(2*PI*262*t)+sin(2*PI*330*t)+sin(2*PI*392*t)):d=8"},
        {"white", "anoisesrc=d=8:c=white:a=0.5:seed=1"},
        {"pink", "anoisesrc=d=8:c=pink:a=0.5:seed=2"},
        {"blue", "anoisesrc=d=8:c=blue:a=0.3:seed=4"},
        {"violet", "anoisesrc=d=8:c=violet:a=0.2:seed=5"},
    };
    for (const auto& [name, source] : sounds) {
      velmix_test::ffmpeg({"-f", "lavfi", "-i", source, "-ac", "1", "-ar", "22050", "-metadata", "title=" + name,
                           "-metadata", "genre=" + kGenre.at(name), (server_.music_dir() / (name + ".flac")).string()});
    }
    server_.update();
    auto r = integration::run_velmix(dir_, {"init", "-d", (dir_ / "songs.db").string(), server_.music_dir().string()},
                                     server_.env_socket());
    ASSERT_EQ(r.status, 0) << r.err;
    r = integration::run_velmix(dir_, {"update", "--timbre"}, server_.env_socket());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // velmix's library with every song of one genre given another: what a
  // retagging and `velmix update` leave.
  void retag(const std::string& from, const std::string& to) {
    auto r = velmix_test::run({"sqlite3", (dir_ / "songs.db").string(),
                               "update song set genre = '" + to + "' where genre = '" + from + "';"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A new file in MPD's music folder and MPD's database brought up to date:
  // MPD's "database" event, on which the service reads the library again.
  void new_file(const std::string& name) {
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2", (server_.music_dir() / (name + ".flac")).string()});
    server_.update();
  }

  // A tone playing, held still, and a noise last in the queue.
  void set_queue() {
    server_.clear_queue();
    server_.add("sine.flac");
    server_.add("white.flac");
    server_.play(0);
    server_.command("pause 1");
  }

  std::vector<std::string> queue() const {
    std::vector<std::string> out;
    for (const auto& e : server_.queue()) out.push_back(fs::path(e.file).stem().string());
    return out;
  }

  std::unique_ptr<velmix_test::Child> start(const std::vector<std::string>& options) {
    std::vector<std::string> args{"--debounce", "0.2", "--no-analyze", "--no-learn"};
    if (std::ranges::find(options, "--ahead") == options.end()) args.insert(args.end(), {"--ahead", "3"});
    args.insert(args.end(), options.begin(), options.end());
    return integration::start_autoqueue(dir_, args, server_.env_socket());
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(RadioService, TheSongsAddedStayInTheGenreUnlessTheyFollowTheLastSong) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--from-genre", "tone"}, "Tone"},
      {{"--from-genre", "Tone", "--follow-last"}, "Noise"},
      {{"--from-genre", "tone", "--similarity", "timbre"}, "Tone"},
      {{"--from-genre", "Noise", "--similarity", "timbre"}, "Noise"},
  };
  for (const auto& [options, genre] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    set_queue();
    auto service = start(options);
    ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << service->wait().err;
    const auto q = queue();
    EXPECT_EQ(q[0], "sine");
    EXPECT_EQ(q[1], "white");
    for (std::size_t i = 2; i < q.size(); ++i) EXPECT_EQ(kGenre.at(q[i]), genre) << q[i];
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().status, 0);
  }
}

// A library change that leaves the genre without songs: one warning, the
// songs added follow the queue as without a radio, and the genre is back
// once the library has its songs again.
TEST_F(RadioService, AGenreThatStopsMatchingIsSetAsideUntilItMatchesAgain) {
  set_queue();
  auto service = start({"--from-genre", "Tone", "--ahead", "2"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; })) << service->wait().err;
  EXPECT_EQ(kGenre.at(queue()[2]), "Tone");

  retag("Tone", "Drone");
  new_file("extra1");
  std::this_thread::sleep_for(1s);
  // Played on: a song is added all the same.
  server_.command("next");
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << service->wait().err;
  // Another change that still has none says nothing more.
  new_file("extra2");
  std::this_thread::sleep_for(1s);

  retag("Drone", "Tone");
  new_file("extra3");
  std::this_thread::sleep_for(1s);
  server_.command("next");
  ASSERT_TRUE(eventually([&] { return queue().size() == 5; })) << service->wait().err;
  EXPECT_EQ(kGenre.at(queue()[4]), "Tone") << ::testing::PrintToString(queue());
  service->signal(SIGTERM);
  const auto r = service->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string lost = "No analysed song has the genre 'Tone' given with --from-genre";
  const auto first = r.err.find(lost);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(lost, first + 1), std::string::npos) << "said once: " << r.err;
  EXPECT_NE(r.err.find("the songs added follow the queue as without"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("has songs of every --from-artist, --from-album and --from-genre again"), std::string::npos)
      << r.err;
}

TEST_F(RadioService, AGenreNoSongHasStopsTheServiceAtItsStart) {
  set_queue();
  auto service = start({"--from-genre", "Tone", "--from-genre", "Polka"});
  const auto r = service->wait();
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("No analysed song has the genre 'Polka' given with --from-genre"), std::string::npos) << r.err;
  EXPECT_EQ(queue(), (std::vector<std::string>{"sine", "white"}));
}

}  // namespace
