#pragma once
// What the tests of `velmix autoqueue` share: the velmix binary running as
// a service beside a real mpd (null output, so that songs play in real time
// and "next" moves time on), over a library whose stored features make
// every choice certain, and the history file beside it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration.h"

namespace autoqueue_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the condition holds; false after the timeout.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// How many times the text says `what`.
inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// s00.flac, s01.flac...: the names of songs of ten minutes.
inline std::string long_song(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".flac"; }
// t0.flac, t1.flac...: the names of songs of two seconds.
inline std::string short_song(int i) { return "t" + std::to_string(i) + ".flac"; }

struct SongFile {
  std::string name;
  std::chrono::seconds length;  // 600 s or 2 s
};

// `n` songs of ten minutes.
inline std::vector<SongFile> long_songs(int n) {
  std::vector<SongFile> songs;
  for (int i = 0; i < n; ++i) songs.push_back({long_song(i), 600s});
  return songs;
}

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<velmix_test::TempDir>();
    for (auto [name, seconds] : {std::pair{"long.flac", "600"}, {"short.flac", "2"}}) {
      velmix_test::ffmpeg(
          {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", seconds, (audio_->path() / name).string()});
    }
  }
  static void TearDownTestSuite() { audio_.reset(); }

  // A server with the options and the songs, and the library: the songs on
  // a line in their order, ever further apart (feature 0 is 1000 + i²), so
  // that from the k-th the closest is the (k-1)-th, then the (k+1)-th, then
  // the (k-2)-th... Song i is by "Artist i" and titled "Title i".
  void make_library(const std::vector<SongFile>& songs, velmix_test::MpdServerOptions options = {}) {
    server_ = std::make_unique<velmix_test::MpdServer>(std::move(options));
    for (const auto& song : songs) {
      fs::copy_file(audio_->path() / (song.length == 2s ? "short.flac" : "long.flac"),
                    server_->music_dir() / song.name);
    }
    server_->update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, *server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (std::size_t i = 0; i < songs.size(); ++i) {
      velmo::LibrarySong s;
      s.song.path = server_->music_dir() / songs[i].name;
      s.song.title = "Title " + std::to_string(i);
      s.song.artist = "Artist " + std::to_string(i);
      s.song.duration = songs[i].length;
      for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
      s.song.analysis.at(0) = 1000.0f + static_cast<float>(i * i);
      ASSERT_TRUE(library->store_song(s));
    }
  }

  // Starts the service with a debounce of 0.3 s unless the arguments give
  // one (tests settle fast), logging its own records at info level, on the
  // server's socket unless `mpd` says where else.
  std::unique_ptr<velmix_test::Child> start(std::vector<std::string> args = {},
                                            std::optional<velmix_test::Env> mpd = std::nullopt) {
    if (std::ranges::find(args, "--debounce") == args.end()) args.insert(args.begin(), {"--debounce", "0.3"});
    return integration::start_autoqueue(dir_, args, mpd ? *mpd : server_->env_socket());
  }

  // Ends the service as a service manager does; its output.
  static velmix_test::RunResult stop(velmix_test::Child& child) {
    child.signal(SIGTERM);
    return child.wait();
  }
  // The service's log, for a failure's message: ends it.
  static std::string logs(velmix_test::Child& child) { return "service log:\n" + stop(child).err; }

  std::vector<std::string> queue() const {
    std::vector<std::string> out;
    for (const auto& e : server_->queue()) out.push_back(e.file);
    return out;
  }
  // MPD's status, read once: its fields by name.
  using Status = std::map<std::string, std::string>;
  Status status() const {
    Status out;
    for (const auto& line : server_->command("status")) {
      if (auto at = line.find(": "); at != std::string::npos) out.emplace(line.substr(0, at), line.substr(at + 2));
    }
    return out;
  }
  std::optional<std::string> status_field(const std::string& name) const {
    const Status s = status();
    auto at = s.find(name);
    return at == s.end() ? std::nullopt : std::optional(at->second);
  }
  // How many songs follow the current one (the whole queue when none is
  // current), from one status: read from two, a song ending between them
  // would mix two states.
  static std::size_t following(const Status& s) {
    auto song = s.find("song");
    auto length = s.contains("playlistlength") ? std::stoul(s.at("playlistlength")) : 0;
    unsigned pos = song != s.end() ? static_cast<unsigned>(std::stoul(song->second)) + 1 : 0;
    return length > pos ? length - pos : 0;
  }
  std::size_t following() const { return following(status()); }
  // The file of the current song; empty when there is none.
  std::string current() const {
    auto song = status_field("song");
    if (!song) return "";
    auto q = queue();
    const auto pos = std::stoul(*song);
    return pos < q.size() ? q[pos] : "";
  }
  // The queue made of these songs, the first one playing.
  void start_with(const std::vector<std::string>& names) const {
    server_->clear_queue();
    for (const auto& name : names) server_->add(name);
    server_->play(0);
  }
  // Returns once the service has dealt with every change MPD told it of
  // before the call, and with the top-up they called for. A message is
  // read together with the changes before it but answered first; the
  // answer to a second one, sent once the first is answered, comes after
  // all of them.
  // A service still starting is waited for until it listens on its channel.
  ::testing::AssertionResult caught_up(const velmix_test::Child& service) {
    if (!eventually([&] { return !server_->command("channels").empty(); }, 20s)) {
      return ::testing::AssertionFailure() << "the service did not subscribe to its channel";
    }
    for (int round = 0; round < 2; ++round) {
      server_->command("sendmessage velmix-autoqueue status");
      if (!service.says("status: ", ++statuses_, 20s)) {
        return ::testing::AssertionFailure() << "the service did not answer \"status\"";
      }
    }
    return ::testing::AssertionSuccess();
  }
  static void no_repeats(const std::vector<std::string>& q) {
    std::set<std::string> seen(q.begin(), q.end());
    EXPECT_EQ(seen.size(), q.size()) << ::testing::PrintToString(q);
  }

  static inline std::unique_ptr<velmix_test::TempDir> audio_;
  velmix_test::TempDir dir_;
  std::unique_ptr<velmix_test::MpdServer> server_;
  std::size_t statuses_ = 0;  // the answers to "status" caught_up has waited for
};

}  // namespace autoqueue_test
