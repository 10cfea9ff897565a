#pragma once
// The fixture of the web server's tests: a real mpd over a folder of
// silent songs, a library whose stored features lie on a line (so that
// every choice is certain), `velmix serve` started as a process on a free
// loopback port, and a client of its HTTP API.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration.h"

// After the project's headers: glibc's resolver header, which httplib.h
// includes, makes "_res" a macro that Eigen's headers trip over.
#include <httplib.h>

namespace serve_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velmix_test::free_port;
using velmix_test::MpdServer;
using velmix_test::TempDir;

constexpr int kSongs = 12;

inline std::string song(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".flac"; }

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

struct Answer {
  int status = 0;
  json body;
  std::string raw;
  httplib::Headers headers;
};

class Serve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    silence_ = std::make_unique<TempDir>();
    velmix_test::ffmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "300", (silence_->path() / "long.flac").string()});
  }
  static void TearDownTestSuite() { silence_.reset(); }

  void SetUp() override {
    for (int i = 0; i < kSongs; ++i) fs::copy_file(silence_->path() / "long.flac", server_->music_dir() / song(i));
    server_->update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, *server_));
    ASSERT_TRUE(library) << library.error().to_string();
    // On a line, ever further apart: from s_k the closest is s_(k-1), then
    // s_(k+1), then s_(k-2)...
    for (int i = 0; i < kSongs; ++i) store(*library, server_->music_dir(), i, spread_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }

  static void store(velmo::Library& library, const fs::path& music, int i, float spread) {
    velmo::LibrarySong s;
    s.song.path = music / song(i);
    s.song.title = "Title " + std::to_string(i);
    s.song.artist = "Artist " + std::to_string(i);
    s.song.album = "Album " + std::to_string(i % 3);
    s.song.genre = i % 2 == 0 ? "Even" : "Odd";
    s.song.duration = 300s;
    for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.song.analysis.at(f) = 0.0f;
    s.song.analysis.at(0) = static_cast<float>(i * i) * spread;
    ASSERT_TRUE(library.store_song(s));
  }

  // Starts the server and waits until it answers.
  // With `command` "autoqueue", the service with the server inside (--http).
  void start(std::vector<std::string> args = {}, bool wait = true, const std::string& command = "serve") {
    port_ = free_port();
    std::vector<std::string> argv{"-c", (dir_ / "config.json").string(), command};
    const std::string listen = command == "serve" ? "--listen" : "--http";
    if (std::ranges::find(args, listen) == args.end()) {
      argv.insert(argv.end(), {listen, "127.0.0.1:" + std::to_string(port_)});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    velmix_test::RunOptions options;
    options.env = integration::velmix_env(server_->env_socket());
    options.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    options.timeout = 120s;
    child_ = velmix_test::start_velmix(argv, options);
    if (!wait) return;
    ASSERT_TRUE(eventually([&] { return !child_->running() || get("/api/songs").status == 200; })) << logs();
    ASSERT_TRUE(child_->running()) << logs();
  }
  std::string logs() {
    if (!child_) return "";
    child_->signal(SIGTERM);
    return "server log:\n" + child_->wait().err;
  }
  std::string token() const {
    std::string text = velmix_test::read_file(dir_ / "run" / "velmix" / "serve-token");
    return text.substr(0, text.find('\n'));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_decompress(false);
    return c;
  }
  static Answer answer(const httplib::Result& result) {
    Answer out;
    if (!result) return out;
    out.status = result->status;
    out.raw = result->body;
    out.headers = result->headers;
    out.body = json::parse(result->body, nullptr, false);
    return out;
  }
  Answer get(const std::string& path, httplib::Headers headers = {}) const {
    auto c = client();
    return answer(c.Get(path, headers));
  }
  Answer post(const std::string& path, const json& body, std::optional<std::string> with_token = std::nullopt,
              httplib::Headers headers = {}) const {
    auto c = client();
    headers.emplace("X-Velmix-Token", with_token ? *with_token : token());
    return answer(c.Post(path, headers, body.dump(), "application/json"));
  }

  std::vector<std::string> queue() const {
    std::vector<std::string> out;
    for (const auto& e : server_->queue()) out.push_back(e.file);
    return out;
  }
  static std::vector<std::string> files(const json& songs) {
    std::vector<std::string> out;
    for (const auto& s : songs) out.push_back(s["file"].get<std::string>());
    return out;
  }
  void play(const std::vector<int>& songs, unsigned at = 0) {
    server_->clear_queue();
    for (int i : songs) server_->add(song(i));
    server_->play(at);
  }
  void write_rules(const json& rules) {
    json config = json::parse(velmix_test::read_file(dir_ / "config.json"));
    config["rules"] = rules;
    velmix_test::write_file(dir_ / "config.json", config.dump());
  }

  static inline std::unique_ptr<TempDir> silence_;
  TempDir dir_;
  std::unique_ptr<MpdServer> server_ = std::make_unique<MpdServer>();
  uint16_t port_ = 0;
  // How far apart the songs' features lie.
  float spread_ = 1.0f;
  std::unique_ptr<velmix_test::Child> child_;

  void TearDown() override {
    if (child_ && child_->running()) child_->signal(SIGTERM);
  }
};

}  // namespace serve_test
