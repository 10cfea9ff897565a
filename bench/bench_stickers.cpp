// MPD's sticker database and the queue service: VELMIX_BENCH_SONGS songs
// (default 100,000) stored in velmix's database and known to a real mpd,
// each with a "rating" (song i: i mod 11) and a "like" (i mod 3) sticker.
//
// Set-up (not measured): mpd knows every song as a symbolic link to one
// ten-minute file beside the music folder; MPD makes its sticker database
// at a first sticker set through the protocol, and the others are written
// into it by the sqlite3 command line while MPD is stopped.
//
// - read_marks: velmix::read_sticker_marks (two "sticker find", each value
//   parsed and its path mapped to the library's); baseline: the same two
//   "sticker find" through the bench's own few lines of protocol, each reply
//   line read and kept as text; `ratio` is ours over it.
// - start_with_rating_rules: from starting `velmix autoqueue` to its first
//   songs in the queue (seen by a second client waiting in "idle
//   playlist"), with --min-rating 3 and --prefer-rated besides the
//   service's default of leaving disliked songs out; baseline: the same
//   start with no rule on marks (--include-disliked), in the same
//   iterations; `extra_s` is the difference, target at most 0.3 s.
// - playlist_with_rating_rules: `velmix playlist 100 --dry-run --min-rating
//   3 --prefer-rated` from the current song (song 1), wall clock; baseline:
//   the same playlist without the two rules, in the same iteration, the one
//   run first alternating; `ratio` is ours over it, target at most 1.1.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mpd_server.h"
#include "mpd_setup.h"
#include "support.h"
#include "velmix/compose/marks.h"
#include "velmix/mpd/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t songs() {
  const char* text = std::getenv("VELMIX_BENCH_SONGS");
  return text ? std::stoul(text) : 100000;
}

class Setup {
 public:
  explicit Setup(std::size_t n) : n_(n), mpd_("velmix-bench-stickers", n, options()) {
    const auto start = Clock::now();
    const fs::path tone = server().root() / "tone.flac";
    velmix_bench::make_silence(tone, 600);
    for (std::size_t i = 1; i <= n; ++i) {
      fs::path file = server().music_dir() / velmix_bench::song_file(i);
      fs::create_directories(file.parent_path());
      fs::create_symlink(tone, file);
    }
    server().update(std::chrono::seconds(3600));
    // MPD makes its sticker database at the first sticker; the others go
    // straight into it, in one transaction, while MPD is stopped.
    server().command("sticker set song " + velmix_test::MpdServer::quote(velmix_bench::song_file(1)) + " rating \"1\"");
    server().stop();
    const std::string sql = fmt::format(
        "begin;\n"
        "delete from sticker;\n"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < {n})\n"
        "insert into sticker (type, uri, name, value)\n"
        "select 'song', 'a' || (i / 1000) || '/s' || i || '.flac', 'rating', '' || (i % 11) from n\n"
        "union all select 'song', 'a' || (i / 1000) || '/s' || i || '.flac', 'like', '' || (i % 3) from n;\n"
        "commit;\n",
        fmt::arg("n", n));
    auto r = velmix_test::run({"sqlite3", (server().root() / "sticker.sql").string(), sql});
    if (r.status != 0) velmix_bench::setup_failed("sqlite3: " + r.err);
    server().start();
    std::fprintf(stderr, "set up %zu songs with stickers in %.1f s\n", n,
                 std::chrono::duration<double>(Clock::now() - start).count());
  }

  velmix_test::MpdServer& server() { return mpd_.server(); }
  std::size_t size() const { return n_; }

  std::unique_ptr<velmix_test::Child> service(const std::vector<std::string>& args) {
    std::vector<std::string> options{"--force", "--ahead", "3"};
    options.insert(options.end(), args.begin(), args.end());
    return mpd_.autoqueue(options);
  }

  // The seconds a `velmix playlist` with the arguments takes, wall clock.
  double playlist(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-c", mpd_.config().string(), "playlist"};
    argv.insert(argv.end(), args.begin(), args.end());
    velmix_test::RunOptions options;
    options.env = server().env_socket();
    options.env["VELMIX_LOG"] = "error";
    options.timeout = std::chrono::seconds(3600);
    const auto start = Clock::now();
    auto r = velmix_test::run_velmix(argv, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0) throw std::runtime_error("velmix playlist failed: " + r.err);
    return seconds;
  }

  // Song 1 alone in the queue, playing.
  void play_first() {
    server().clear_queue();
    server().add(velmix_bench::song_file(1));
    server().play(0);
  }

  // Song 1 alone in the queue, playing; then the seconds from starting the
  // service to the queue's next change.
  double start_to_top_up(const std::vector<std::string>& args) {
    play_first();
    std::unique_ptr<velmix_test::Child> service;
    const double seconds = velmix_bench::until_queue_changes(server(), [&] { service = this->service(args); });
    // The whole read of the marks follows the top-up: let it end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    service->signal(SIGTERM);
    auto ended = service->wait();
    if (ended.status != 0) throw std::runtime_error("the service failed: " + ended.err);
    return seconds;
  }

 private:
  static velmix_test::MpdServerOptions options() {
    velmix_test::MpdServerOptions out;
    out.stickers = true;
    return out;
  }

  std::size_t n_;
  velmix_bench::MpdSetup mpd_;
};

Setup* setup() {
  static std::unique_ptr<Setup> made;
  if (!made) made = std::make_unique<Setup>(songs());
  return made.get();
}

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadMarks(benchmark::State& state) {
  try {
    Setup& s = *setup();
    auto client = velmix::MpdClient::connect({s.server().socket_path().string(), 1, std::nullopt});
    if (!client) throw std::runtime_error(client.error().message);
    double best = 1e9, best_base = 1e9;
    std::size_t read = 0;
    for (auto _ : state) {
      const double ours = seconds_of([&] {
        auto marks = velmix::read_sticker_marks(*client, "/srv/music");
        if (!marks || marks->unavailable) throw std::runtime_error("the stickers could not be read");
        read = marks->songs.size();
        if (read != s.size()) throw std::runtime_error("the stickers read are not one per song");
        benchmark::DoNotOptimize(marks->songs);
      });
      const double base = seconds_of([&] {
        auto ratings = s.server().command("sticker find song \"\" rating");
        auto likes = s.server().command("sticker find song \"\" like");
        benchmark::DoNotOptimize(ratings);
        benchmark::DoNotOptimize(likes);
      });
      state.SetIterationTime(ours);
      best = std::min(best, ours);
      best_base = std::min(best_base, base);
    }
    state.counters["songs"] = static_cast<double>(read);
    state.counters["min_s"] = best;
    state.counters["baseline_min_s"] = best_base;
    state.counters["ratio"] = best / best_base;
    state.counters["within_0.3s"] = best <= 0.3 ? 1 : 0;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ReadMarks)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StartWithRatingRules(benchmark::State& state) {
  try {
    Setup& s = *setup();
    double best = 1e9, best_base = 1e9;
    for (auto _ : state) {
      const double ours = s.start_to_top_up({"--min-rating", "3", "--prefer-rated"});
      const double base = s.start_to_top_up({"--include-disliked"});
      state.SetIterationTime(ours);
      best = std::min(best, ours);
      best_base = std::min(best_base, base);
    }
    state.counters["min_s"] = best;
    state.counters["baseline_min_s"] = best_base;
    state.counters["extra_s"] = best - best_base;
    state.counters["ratio"] = best / best_base;
    state.counters["within_0.3s"] = best - best_base <= 0.3 ? 1 : 0;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_StartWithRatingRules)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PlaylistWithRatingRules(benchmark::State& state) {
  try {
    Setup& s = *setup();
    s.play_first();
    const std::vector<std::string> plain{"100", "--dry-run"};
    std::vector<std::string> rated = plain;
    rated.insert(rated.end(), {"--min-rating", "3", "--prefer-rated"});
    double best = 1e9, best_base = 1e9;
    int iteration = 0;
    for (auto _ : state) {
      double ours = 0, base = 0;
      if (iteration++ % 2 == 0) {
        ours = s.playlist(rated);
        base = s.playlist(plain);
      } else {
        base = s.playlist(plain);
        ours = s.playlist(rated);
      }
      state.SetIterationTime(ours);
      best = std::min(best, ours);
      best_base = std::min(best_base, base);
    }
    state.counters["min_s"] = best;
    state.counters["baseline_min_s"] = best_base;
    state.counters["ratio"] = best / best_base;
    state.counters["within_1.1"] = best / best_base <= 1.1 ? 1 : 0;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_PlaylistWithRatingRules)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
