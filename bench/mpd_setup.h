#pragma once
// What the benchmarks against a real mpd share: a scratch folder beside a
// running mpd, a configuration for its music folder, songs (and their
// timbre models) written straight into the database by the sqlite3 command
// line, and silent audio files.

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "library_setup.h"
#include "mpd_server.h"
#include "support.h"
#include "velmix/config/library.h"
#include "velmo/core/timbre.h"
#include "velmo/library/timbre_store.h"

namespace velmix_bench {

// Runs `action` and returns the seconds from its start until mpd's queue
// next changes, as a second client of `server` waiting in "idle playlist"
// sees it.
template <class F>
double until_queue_changes(velmix_test::MpdServer& server, F action) {
  using Clock = std::chrono::steady_clock;
  double seconds = -1.0;
  Clock::time_point start;
  std::exception_ptr failed;
  std::thread waiter([&] {
    try {
      server.command("idle playlist");
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the waiter is idle by now
  start = Clock::now();
  try {
    action();
  } catch (...) {
    // The waiter's idle ends within the server's reply timeout.
    waiter.join();
    throw;
  }
  waiter.join();
  if (failed) std::rethrow_exception(failed);
  return seconds;
}

// The file of stored song i (from 1), below the music folder.
inline std::string song_file(std::size_t i) {
  return "a" + std::to_string(i / 1000) + "/s" + std::to_string(i) + ".flac";
}

// `seconds` of silence (8 kHz, mono) in the format the file's name says;
// its folder is made first.
inline void make_silence(const std::filesystem::path& file, int seconds) {
  std::filesystem::create_directories(file.parent_path());
  auto r = velmix_test::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                             std::to_string(seconds), file.string()});
  if (r.status != 0) setup_failed("ffmpeg: " + r.err);
}

// Has mpd scan its music folder, as MpdServer::update does, for libraries
// whose scan takes minutes on a loaded machine (100,000 songs take one to
// three): says on standard error how long it has taken every 15 s, and
// ends the run when it is not done within `timeout`.
inline void update_mpd(const velmix_test::MpdServer& server,
                       std::chrono::seconds timeout = std::chrono::seconds(1800)) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  server.command("update");
  // The job shows in the status from the moment "update" returns until it is done.
  for (auto said = start;;) {
    bool updating = false;
    for (const auto& line : server.command("status")) updating = updating || line.starts_with("updating_db: ");
    if (!updating) return;
    const auto now = Clock::now();
    if (now - start > timeout) {
      setup_failed(fmt::format("mpd's database update did not finish within {} s", timeout.count()));
    }
    if (now - said >= std::chrono::seconds(15)) {
      std::fprintf(stderr, "mpd is still scanning its music folder, for %.0f s\n",
                   std::chrono::duration<double>(now - start).count());
      said = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class MpdSetup {
 public:
  // A running mpd, and a new scratch folder named after `name` holding
  // config.json (MPD's music folder, two cores) and songs.db with the songs
  // 1 to n at song_file(i) (see store_songs). Says on standard error how
  // long storing took. mpd knows none of the songs yet; it runs with the
  // options given.
  MpdSetup(const std::string& name, std::size_t n, velmix_test::MpdServerOptions options = {}) {
    folder_ = scratch_folder(name);
    if (folder_.empty()) setup_failed("mkdtemp");
    server_ = std::make_unique<velmix_test::MpdServer>(std::move(options));
    auto base = velmo::BaseConfig::create(config(), database(), 2);
    if (!base) setup_failed(base.error().to_string());
    {
      auto library = velmix::AppLibrary::create(velmix::Config{*base, server_->music_dir()});
      if (!library) setup_failed(library.error().to_string());
    }
    const auto start = std::chrono::steady_clock::now();
    store_songs(n);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "stored %zu songs in %.1f s (%s)\n", n, took.count(), database().c_str());
  }
  // The server stops first, then the folder goes.
  ~MpdSetup() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  MpdSetup(const MpdSetup&) = delete;
  MpdSetup& operator=(const MpdSetup&) = delete;

  velmix_test::MpdServer& server() const { return *server_; }
  std::filesystem::path music() const { return server_->music_dir(); }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config() const { return folder_ / "config.json"; }
  std::filesystem::path database() const { return folder_ / "songs.db"; }

  // `velmix autoqueue` as a process over this set-up (its configuration,
  // the songs stored but none analysed on the way, errors alone logged),
  // with the options after the command, given an hour at most.
  std::unique_ptr<velmix_test::Child> autoqueue(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{"-c", config().string(), "autoqueue", "--debounce", "0.05", "--no-analyze"};
    argv.insert(argv.end(), options.begin(), options.end());
    velmix_test::RunOptions run;
    run.env = server_->env_socket();
    run.env["VELMIX_LOG"] = "error";
    run.timeout = std::chrono::seconds(3600);
    return velmix_test::start_velmix(argv, run);
  }

  // Every song's timbre model and spread, as `velmix update --timbre`
  // leaves them, written by the sqlite3 command line: `distinct` models
  // (means apart, diagonally dominant covariances), one by song id.
  void store_timbre_models(int distinct) const {
    std::string models;
    for (int k = 0; k < distinct; ++k) {
      velmo::TimbreModel model;
      for (std::size_t i = 0; i < velmo::TIMBRE_COEFFICIENTS; ++i) {
        model.mean[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(k + 1) * static_cast<double>(i + 1)));
        for (std::size_t j = i; j < velmo::TIMBRE_COEFFICIENTS; ++j) {
          model.covariance[velmo::triangle_index(i, j)] =
              i == j ? 1.0f + 0.1f * static_cast<float>((k + static_cast<int>(i)) % 7)
                     : 0.01f * static_cast<float>((k + static_cast<int>(i + j)) % 5);
        }
      }
      std::string hex;
      for (uint8_t byte : velmo::pack(model).to_blob()) hex += fmt::format("{:02x}", byte);
      models += fmt::format(" when {} then x'{}'", k, hex);
    }
    const std::filesystem::path script = folder_ / "timbre.sql";
    std::ofstream(script) << velmo::detail::TIMBRE_TABLE << ";\n"
                          << velmo::detail::TIMBRE_SAMPLE_TABLE << ";\n"
                          << "begin;\ninsert into timbre (song_id, version, model, spread_mean, spread_deviation, "
                             "spread_full) select id, "
                          << velmo::TIMBRE_VERSION << ", case id % " << distinct << models << " end, 2.0 + (id % "
                          << distinct << ") * 0.01, 0.5, 1 from song;\n"
                          << "insert or replace into timbre_sample (id, songs) select 1, count(*) from timbre;\n"
                          << "commit;\n";
    velmix_test::RunOptions options;
    options.timeout = std::chrono::seconds(3600);
    auto r = velmix_test::run({"sqlite3", database().string(), ".read " + script.string()}, options);
    if (r.status != 0) setup_failed("sqlite3: " + r.err);
  }

 private:
  // The rows store_song would write, in one transaction of the sqlite3
  // command line: song i (1 to n) at music/song_file(i), tags, "null" extra
  // information and 20 features.
  void store_songs(std::size_t n) const {
    std::string prefix = music().string() + "/a";
    std::string quoted;
    for (char c : prefix) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // Features: a square-and-add hash of x = 20 i + j (every product stays
    // below 2^63), so that no song lies near another and the playlists do
    // not spend their time dropping near-duplicates.
    const std::string sql = fmt::format(
        "begin;\n"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < {n})\n"
        "insert into song (id, path, artist, title, album, album_artist, duration, track_number, genre, analyzed,\n"
        "  version, extra_info)\n"
        "select i, '{prefix}' || (i / 1000) || '/s' || i || '.flac', 'Artist ' || (i / 100), 'Title ' || i,\n"
        "  'Album ' || (i / 10), 'Artist ' || (i / 100), 180 + i % 120, '' || (i % 10 + 1), 'Genre', true,\n"
        "  {version}, 'null' from n;\n"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < {n}),\n"
        "  f(j) as (select 0 union all select j + 1 from f where j < 19)\n"
        "insert into feature (song_id, feature, feature_index)\n"
        "select i, ((b * b + 12345) % 1000003) / 500001.5 - 1.0, j from\n"
        "  (select i, j, (a * a + x) % 2147483629 as b from\n"
        "    (select i, j, x, (x * 2654435761) % 2147483648 as a from\n"
        "      (select i, j, i * 20 + j as x from n, f)))\n"
        "order by i, j;\n"
        "commit;\n",
        fmt::arg("n", n), fmt::arg("prefix", quoted), fmt::arg("version", velmo::FEATURES_VERSION));
    const std::filesystem::path script = folder_ / "songs.sql";
    velmix_test::write_file(script, sql);
    velmix_test::RunOptions options;
    options.timeout = std::chrono::seconds(3600);
    auto r = velmix_test::run({"sqlite3", database().string(), ".read " + script.string()}, options);
    if (r.status != 0) setup_failed("sqlite3: " + r.err);
  }

  std::filesystem::path folder_;
  std::unique_ptr<velmix_test::MpdServer> server_;
};

}  // namespace velmix_bench
