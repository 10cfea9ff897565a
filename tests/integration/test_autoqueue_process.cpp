// `velmix autoqueue` as a process: MPD stopped and started again under it,
// SIGTERM whether MPD is up, down or does not answer, one service per MPD
// (a plain listener on its channel being none), and the analysis of songs
// MPD finds meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "autoqueue.h"

namespace {

using namespace autoqueue_test;

constexpr int kSongs = 40;

std::string song(int i) { return long_song(i); }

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

class AutoqueueProcess : public Service {
 protected:
  void SetUp() override { make_library(long_songs(kSongs)); }
  using Service::start_with;
  void start_with(const std::vector<int>& songs) {
    std::vector<std::string> names;
    for (int i : songs) names.push_back(song(i));
    start_with(names);
  }
};

TEST_F(AutoqueueProcess, CarriesOnWhenMpdIsStoppedAndStartedAgain) {
  server_->stop();
  auto service = start({"--ahead", "2"});
  std::this_thread::sleep_for(700ms);
  server_->start();
  start_with({20});
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; }));
  for (int round = 0; round < 2; ++round) {
    server_->stop();
    std::this_thread::sleep_for(300ms);
    server_->start();
    server_->command("play");
    server_->command("next");
    ASSERT_TRUE(eventually([&] { return following() == 2; })) << round;
  }
  std::this_thread::sleep_for(500ms);
  no_repeats(queue());
  auto out = stop(*service);
  EXPECT_EQ(out.status, 0);
  // One line per outage (the first at start), one per return.
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = out.err.find(text); at != std::string::npos; at = out.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("MPD is not reachable"), 3u) << out.err;
  EXPECT_EQ(count("MPD is back"), 3u) << out.err;
}

TEST_F(AutoqueueProcess, EndsWithinASecondOfSigtermWhetherMpdIsUpOrNot) {
  start_with({20});
  for (bool up : {true, false}) {
    if (!up) server_->stop();
    auto service = start();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(service->running());
    const auto sent = std::chrono::steady_clock::now();
    service->signal(SIGTERM);
    auto out = service->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << (up ? "up" : "down");
    EXPECT_EQ(out.status, 0) << out.err;
  }
}

// SIGTERM ends the service within a second even while MPD, stopped with
// SIGSTOP, answers nothing and the service waits on a command.
TEST_F(AutoqueueProcess, SigtermEndsItWhileMpdDoesNotAnswer) {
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

TEST_F(AutoqueueProcess, ASecondServiceForTheSameMpdIsRefusedUnlessForced) {
  start_with({20});
  auto first = start();
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; }));
  auto second = start();
  auto refused = second->wait();
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("another velmix autoqueue is already running"), std::string::npos) << refused.err;
  auto forced = start({"--force"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(forced->running());
  stop(*forced);
  // Messages on the channel control the first one.
  server_->command("sendmessage velmix-autoqueue pause");
  server_->command("next");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(following(), 2u);
  server_->command("sendmessage velmix-autoqueue status");
  server_->command("sendmessage velmix-autoqueue resume");
  ASSERT_TRUE(eventually([&] { return following() == 3; }));
  auto out = stop(*first);
  EXPECT_NE(out.err.find("paused by a message"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("status: paused"), std::string::npos) << out.err;
}

// One service per MPD, checked on every connection and by an answer, not
// by the mere presence of a listener on the channel.
TEST_F(AutoqueueProcess, OneServicePerMpdEvenWhenStartedWhileMpdIsDown) {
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

TEST_F(AutoqueueProcess, NewSongsAreAnalysedAndBecomeCandidates) {
  start_with({20});
  auto service = start({"--ahead", "1", "--follow-last"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 2; }));
  // Two real tones, far from every stored song (and not so close to each
  // other that one would count as the duplicate of the other).
  velmix_test::make_tone(server_->music_dir() / "new1.flac", 5, 440.0);
  velmix_test::make_tone(server_->music_dir() / "new2.flac", 4, 1760.0);
  server_->update();
  auto library = [&] { return velmix::VelmoLibrary::from_config_path(dir_ / "config.json"); };
  ASSERT_TRUE(eventually(
      [&] {
        auto l = library();
        auto songs = l ? l->analyzed_songs() : velmo::Result<std::vector<velmo::LibrarySong>>{};
        return songs && songs->size() == kSongs + 2;
      },
      60s));
  std::this_thread::sleep_for(500ms);
  start_with({"new1.flac"});
  ASSERT_TRUE(eventually([&] { return queue().size() == 2; }));
  EXPECT_EQ(queue().back(), "new2.flac");
  stop(*service);
}

}  // namespace
