// The service kept near a genre: the velmix binary as a process beside a
// real mpd, over a library analysed from two kinds of generated sound, each
// tagged with its own genre.

#include <gtest/gtest.h>

#include <signal.h>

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
    std::vector<std::string> args{"--debounce", "0.2", "--ahead", "3", "--no-analyze", "--no-learn"};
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
  };
  for (const auto& [options, genre] : cases) {
    SCOPED_TRACE(options.back());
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

TEST_F(RadioService, AGenreNoSongHasStopsTheServiceAtItsStart) {
  set_queue();
  auto service = start({"--from-genre", "Tone", "--from-genre", "Polka"});
  const auto r = service->wait();
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("No analysed song has the genre 'Polka' given with --from-genre"), std::string::npos) << r.err;
  EXPECT_EQ(queue(), (std::vector<std::string>{"sine", "white"}));
}

}  // namespace
