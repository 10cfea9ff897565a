// `velmix autoqueue` left running as its users leave it: the queue running
// out, MPD's consume mode and full queue, MPD stopped under it, another
// service or a plain listener on its channel, and short songs played to
// their end. The velmix binary runs as a service beside a real mpd (null
// output, so songs play in real time).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "integration.h"
#include "velmo/library/history.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmix_test::MpdServer;

constexpr int kLong = 12;  // songs of 10 minutes: s00.flac...
constexpr int kShort = 4;  // songs of 2 seconds: t0.flac...

std::string long_song(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".flac"; }
std::string short_song(int i) { return "t" + std::to_string(i) + ".flac"; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A client of our own on MPD's socket that stays connected: a listener on
// the service's channel that is no service.
class Listener {
 public:
  Listener(const fs::path& socket, const std::string& command) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    read_line();  // the greeting
    const std::string line = command + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    if (read_line() != "OK") throw std::runtime_error("refused: " + command);
  }
  ~Listener() { ::close(fd_); }

 private:
  std::string read_line() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int fd_ = -1;
};

class AutoqueueFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<velmix_test::TempDir>();
    velmix_test::ffmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", (audio_->path() / "long.flac").string()});
    velmix_test::ffmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "2", (audio_->path() / "short.flac").string()});
  }
  static void TearDownTestSuite() { audio_.reset(); }

  void SetUp() override { make_library(velmix_test::MpdServerOptions{}); }

  // Songs on a line, ever further apart, so that every choice is certain:
  // the short ones first, then the long ones.
  void make_library(const velmix_test::MpdServerOptions& options) {
    server_ = std::make_unique<MpdServer>(options);
    std::vector<std::pair<std::string, std::chrono::seconds>> songs;
    for (int i = 0; i < kShort; ++i) songs.emplace_back(short_song(i), 2s);
    for (int i = 0; i < kLong; ++i) songs.emplace_back(long_song(i), 600s);
    for (const auto& [name, length] : songs) {
      fs::copy_file(audio_->path() / (length == 2s ? "short.flac" : "long.flac"), server_->music_dir() / name);
    }
    server_->update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, *server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (std::size_t i = 0; i < songs.size(); ++i) {
      velmo::LibrarySong s;
      s.song.path = server_->music_dir() / songs[i].first;
      s.song.title = "Title " + std::to_string(i);
      s.song.artist = "Artist " + std::to_string(i);
      s.song.duration = songs[i].second;
      for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
      s.song.analysis.at(0) = 1000.0f + static_cast<float>(i * i);
      ASSERT_TRUE(library->store_song(s));
    }
  }

  std::unique_ptr<velmix_test::Child> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"-c", (dir_ / "config.json").string(), "autoqueue"};
    if (std::ranges::find(args, "--debounce") == args.end()) args.insert(args.begin(), {"--debounce", "0.3"});
    argv.insert(argv.end(), args.begin(), args.end());
    velmix_test::RunOptions options;
    options.env = integration::velmix_env(server_->env_socket());
    options.timeout = 60s;
    return velmix_test::start_velmix(argv, options);
  }
  velmix_test::RunResult stop(velmix_test::Child& child) {
    child.signal(SIGTERM);
    return child.wait();
  }
  std::optional<std::string> status_field(const std::string& name) const {
    for (const auto& line : server_->command("status")) {
      if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    }
    return std::nullopt;
  }
  std::size_t following() const {
    auto song = status_field("song");
    auto length = std::stoul(status_field("playlistlength").value_or("0"));
    unsigned pos = song ? static_cast<unsigned>(std::stoul(*song)) + 1 : 0;
    return length > pos ? length - pos : 0;
  }
  void start_with(const std::vector<std::string>& names) {
    server_->clear_queue();
    for (const auto& name : names) server_->add(name);
    server_->play(0);
  }

  static inline std::unique_ptr<velmix_test::TempDir> audio_;
  velmix_test::TempDir dir_;
  std::unique_ptr<MpdServer> server_;
};

// When MPD stops at the end of the queue, the next songs follow the last one
// played, and --play plays the first of them, not the evening's first song.
TEST_F(AutoqueueFaults, AQueueThatRanOutGoesOnFromTheLastSongPlayed) {
  start_with({long_song(5), short_song(3)});
  server_->play(1);
  auto service = start({"--ahead", "2", "--play"});
  ASSERT_TRUE(eventually([&] { return following() == 2; }));
  server_->command("sendmessage velmix-autoqueue pause");
  std::this_thread::sleep_for(200ms);
  // Played to the end of the queue, MPD stops with no current song.
  server_->command("play " + std::to_string(server_->queue().size() - 1));
  ASSERT_TRUE(eventually([&] { return status_field("state") == "stop" && !status_field("song"); }, 15s));
  const auto ended = server_->queue().size();
  server_->command("sendmessage velmix-autoqueue resume");
  ASSERT_TRUE(eventually([&] { return status_field("state") == "play" && server_->queue().size() > ended; }));
  EXPECT_EQ(status_field("song"), std::to_string(ended));
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
}

// MPD's consume mode removes each song that ends: skips 0.3 s apart never
// leave the queue dry, nor wait out the debounce of a real edit.
TEST_F(AutoqueueFaults, ConsumeModeWithQuickSkipsKeepsTheQueueGoing) {
  start_with({long_song(6)});
  server_->command("consume 1");
  auto service = start({"--ahead", "3", "--debounce", "2"});
  ASSERT_TRUE(eventually([&] { return following() == 3; }));
  for (int skip = 0; skip < 6; ++skip) {
    server_->command("next");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_field("state"), "play") << "after skip " << skip;
  }
  // Well before the 2 s debounce would have ended.
  EXPECT_TRUE(eventually([&] { return following() == 3; }, 1s)) << following();
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0) << out.err;
}

// A full queue is not a missing song: nothing is left out, the warning says
// what is full, and the next change of the queue tries again.
TEST_F(AutoqueueFaults, AFullQueueIsToldApartAndTriedAgain) {
  velmix_test::MpdServerOptions options;
  options.max_playlist_length = 6;
  make_library(options);
  start_with({long_song(0), long_song(1), long_song(2), long_song(3), long_song(4)});
  // Two songs wanted, room for one.
  auto service = start({"--ahead", "6"});
  ASSERT_TRUE(eventually([&] { return server_->queue().size() == 6; })) << stop(*service).err;
  std::this_thread::sleep_for(300ms);
  server_->command("delete 3:5");
  ASSERT_TRUE(eventually([&] { return server_->queue().size() == 6 && following() == 5; })) << stop(*service).err;
  auto out = stop(*service);
  EXPECT_NE(out.err.find("MPD's queue is full (its max_playlist_length)"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("MPD has no song"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("mpc update"), std::string::npos) << out.err;
}

// One service per MPD, checked on every connection and by an answer, not
// by the mere presence of a listener on the channel.
TEST_F(AutoqueueFaults, OneServicePerMpdEvenWhenStartedWhileMpdIsDown) {
  start_with({long_song(6)});
  server_->stop();
  auto first = start();
  auto second = start();
  std::this_thread::sleep_for(700ms);
  server_->start();
  ASSERT_TRUE(eventually([&] { return !first->running() || !second->running(); }, 15s));
  auto& refused = first->running() ? second : first;
  auto& kept = first->running() ? first : second;
  auto out = refused->wait();
  EXPECT_EQ(out.status, 3) << out.err;
  EXPECT_NE(out.err.find("another velmix autoqueue is already running"), std::string::npos) << out.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(kept->running());
  stop(*kept);

  // A plain listener on the channel is no service.
  Listener listener(server_->socket_path(), "subscribe velmix-autoqueue");
  auto alone = start({"--ahead", "5"});
  eventually([&] { return following() == 5; });
  auto ran = stop(*alone);
  EXPECT_EQ(following(), 5u) << ran.err;
  EXPECT_EQ(ran.status, 0) << ran.err;
  // A forced second service says what it does.
  auto again = start();
  ASSERT_TRUE(eventually([&] { return following() >= 2; }));
  std::this_thread::sleep_for(500ms);
  auto forced = start({"--force"});
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(forced->running());
  auto said = stop(*forced);
  EXPECT_NE(said.err.find("running beside it, as --force asks"), std::string::npos) << said.err;
  stop(*again);
}

// SIGTERM ends the service within a second even while MPD, stopped with
// SIGSTOP, answers nothing and the service waits on a command.
TEST_F(AutoqueueFaults, SigtermEndsItWhileMpdDoesNotAnswer) {
  start_with({long_song(6)});
  auto service = start({"--ahead", "2"});
  ASSERT_TRUE(eventually([&] { return following() == 2; }));
  server_->pause();
  service->signal(SIGHUP);  // reads the configuration, then asks MPD
  std::this_thread::sleep_for(500ms);
  const auto sent = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  auto out = service->wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  server_->resume();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(out.status, 0) << out.err;
}

// A short song played to its end is a play, however short; a "next" early
// in a long song is a skip.
TEST_F(AutoqueueFaults, ShortSongsPlayedToTheirEndAreNoSkips) {
  start_with({short_song(0), short_song(1), long_song(7), long_song(8)});
  auto service = start({"--ahead", "1"});
  ASSERT_TRUE(eventually([&] { return status_field("song") == "2"; }, 10s));
  std::this_thread::sleep_for(1500ms);
  server_->command("next");
  ASSERT_TRUE(eventually([&] { return status_field("song") == "3"; }));
  std::this_thread::sleep_for(300ms);
  auto out = stop(*service);
  auto history = velmo::PlayHistory::open(dir_ / "history.db");
  ASSERT_TRUE(history);
  auto plays = history->recent(10);
  ASSERT_TRUE(plays);
  std::map<std::string, bool> skipped;
  for (const auto& play : *plays) skipped[play.path] = play.skipped;
  EXPECT_EQ(skipped, (std::map<std::string, bool>{
                         {short_song(0), false}, {short_song(1), false}, {long_song(7), true}, {long_song(8), false}}))
      << out.err;
  EXPECT_NE(out.err.find("played: " + short_song(0)), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("skipped: " + long_song(7)), std::string::npos) << out.err;
}

}  // namespace
