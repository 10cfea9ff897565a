// `velmix playlist 100` end to end: the binary against a real mpd and a
// library of VELMIX_BENCH_SONGS stored songs (default 100,000), in dry runs
// and real runs, closest-first and song to song; the shaped playlists (a
// path of 30 songs, a mix of 100 from ten seeds) against the plain dry run
// of the same iteration; and `velmix list-db`.
//
// Set-up (not measured): the schema comes from Library::create; the rows are
// written by the sqlite3 command line in one transaction (what store_song
// writes, in the same order: tags, "null" extra information, 20 features
// per song, pseudo-random in [-1, 1] from a fixed formula). The folder is on
// /dev/shm when it exists. mpd knows the current song (ten minutes of
// silence) and every song a run can queue (found by dry runs first).
//
// Each iteration times one velmix process (wall clock) and, as the baseline
// of the same iteration, the sqlite3 command line running the statement
// pair the listing used to read (songs, then the features joined and sorted)
// over the same file; `ratio` is velmix over sqlite3. A second baseline is
// that pair's features statement stepped alone through SQLite's C API, in
// this process (`features_ms`; `over_features` is velmix over it). The
// `best_` counters are the smallest of the iterations (a ratio: of the two
// measured in the same iteration), the figure that holds on a machine
// shared with other work. `peak_rss_MiB` is the velmix process's peak
// resident memory. Real runs put the queue back to the current song alone,
// playing, before each iteration and let mpd settle for two seconds.
//
// TimbreDryRun times `velmix playlist 100 --dry-run --similarity timbre`
// against the plain dry run of the same iteration: every song has a stored
// timbre model (one of 16 fixed models, by song id) and its measured spread,
// as `velmix update` leaves them.
//
// ListDb times `velmix list-db` (and `--detailed`) against the sqlite3
// command line printing the rows the listing reads (the song rows and the
// plain scan of the feature table) into a file, in the same iteration.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mpd_server.h"
#include "mpd_setup.h"
#include "support.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/library/listing.h"
#include "velmo/library/records.h"

extern char** environ;

namespace {

using velmix_bench::song_count;

namespace fs = std::filesystem;

using velmix_bench::setup_failed;

struct Child {
  double seconds = -1.0;
  double peak_rss_mib = 0.0;
  std::string out;
};

// Runs a program with the process's environment, standard output into a
// file that is read back; the wall time and peak memory are the child's.
Child spawn(std::vector<std::string> args, const fs::path& out_file) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Child child;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (rc != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return child;
  }
  child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  child.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  child.out = velmix_test::read_file(out_file);
  return child;
}

// Steps the library's features statement to the end, reading both columns
// of every row; the wall time in seconds, negative on failure.
double step_features(const fs::path& database) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return -1.0;
  sqlite3_stmt* stmt_raw = nullptr;
  const std::string_view sql = velmo::detail::LIST_FEATURES;
  if (sqlite3_prepare_v2(raw, sql.data(), static_cast<int>(sql.size()), &stmt_raw, nullptr) != SQLITE_OK) return -1.0;
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, &sqlite3_finalize);
  sqlite3_bind_int64(stmt_raw, 1, velmo::FEATURES_VERSION);
  const auto start = std::chrono::steady_clock::now();
  double sum = 0.0;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt_raw)) == SQLITE_ROW) {
    sum += sqlite3_value_double(sqlite3_column_value(stmt_raw, 0)) +
           static_cast<double>(sqlite3_value_int64(sqlite3_column_value(stmt_raw, 1)));
  }
  benchmark::DoNotOptimize(sum);
  if (step != SQLITE_DONE) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library, the server and the files, built on first use.
class Bench : public velmix_bench::Shared<Bench> {
 public:
  const fs::path& database() const { return database_; }
  const velmix_test::MpdServer& server() const { return mpd_.server(); }
  const std::string& current() const { return current_; }

  Child velmix(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{VELMIX_BINARY, "-c", mpd_.config().string(), "playlist"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, mpd_.folder() / "out.txt");
  }

  Child list_db(bool detailed) const {
    std::vector<std::string> argv{VELMIX_BINARY, "-c", mpd_.config().string(), "list-db"};
    if (detailed) argv.emplace_back("--detailed");
    return spawn(argv, mpd_.folder() / "out.txt");
  }

  // The rows the listing reads, printed by the sqlite3 command line.
  Child sqlite3_scan() const {
    const std::string version = std::to_string(velmo::FEATURES_VERSION);
    return spawn(
        {"sqlite3", "-readonly", database_.string(),
         std::string(velmo::detail::LIST_SONGS).replace(std::string(velmo::detail::LIST_SONGS).find('?'), 1, version) +
             ";",
         std::string(velmo::detail::SCAN_FEATURES) + ";"},
        mpd_.folder() / "sqlite3.txt");
  }

  Child sqlite3_listing() const {
    const std::string version = std::to_string(velmo::FEATURES_VERSION);
    return spawn({"sqlite3", "-readonly", database_.string(),
                  "select path, artist, title, album, album_artist, track_number, genre, duration, version, "
                  "extra_info, cue_path, audio_file_path, id from song where analyzed = true and version = " +
                      version + " order by id;",
                  "select feature, song.id from feature join song on song.id = feature.song_id where song.analyzed "
                  "= true and song.version = " +
                      version + " order by song_id, feature_index;"},
                 "/dev/null");
  }

  // The queue back to the current song alone, playing.
  void reset_queue() const {
    server().clear_queue();
    server().add(current_);
    server().play(0);
  }

 private:
  friend Shared<Bench>;
  Bench() : mpd_("velmix-bench-playlist-cli", song_count()), database_(mpd_.database()) {
    // The current song plays for ten minutes; every song a run may queue
    // is a one-second file.
    const fs::path music = mpd_.music();
    current_ = velmix_bench::song_file(1);
    velmix_bench::make_silence(music / current_, 600);
    server().update();
    setenv("MPD_HOST", server().socket_path().c_str(), 1);
    setenv("MPD_PORT", "6600", 1);
    reset_queue();
    fs::path second = mpd_.folder() / "second.flac";
    velmix_bench::make_silence(second, 1);
    mpd_.store_timbre_models(16);
    for (const auto& flags : {std::vector<std::string>{}, std::vector<std::string>{"--seed-song"},
                              std::vector<std::string>{"--similarity", "timbre"}}) {
      auto args = flags;
      args.insert(args.begin(), {"100", "--dry-run"});
      Child dry = velmix(args);
      if (dry.seconds < 0) setup_failed("the dry run failed");
      std::istringstream lines(dry.out);
      for (std::string line; std::getline(lines, line);) {
        fs::path file(line);
        if (fs::exists(file)) continue;
        fs::create_directories(file.parent_path());
        fs::copy_file(second, file);
      }
    }
    server().update();
  }

  velmix_bench::MpdSetup mpd_;
  fs::path database_;
  std::string current_;
};

void run_playlist(benchmark::State& state, const std::vector<std::string>& args, bool real) {
  auto& bench = Bench::get();
  double velmix_total = 0.0;
  double sqlite3_total = 0.0;
  double features_total = 0.0;
  double peak = 0.0;
  double best = 1e9, best_over_features = 1e9, best_ratio = 1e9;
  for (auto _ : state) {
    if (real) {
      // mpd fills its buffer for a moment after play; the run should not
      // compete with that.
      bench.reset_queue();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    Child run = bench.velmix(args);
    Child baseline = bench.sqlite3_listing();
    const double features = step_features(bench.database());
    if (run.seconds < 0 || baseline.seconds < 0 || features < 0) {
      state.SkipWithError("velmix, sqlite3 or the features statement failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    velmix_total += run.seconds;
    sqlite3_total += baseline.seconds;
    features_total += features;
    peak = std::max(peak, run.peak_rss_mib);
    best = std::min(best, run.seconds);
    best_over_features = std::min(best_over_features, run.seconds / features);
    best_ratio = std::min(best_ratio, run.seconds / baseline.seconds);
  }
  if (real && bench.server().queue().size() != 101) state.SkipWithError("the queue does not hold 101 songs");
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["sqlite3_ms"] = sqlite3_total * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = velmix_total / sqlite3_total;
  state.counters["features_ms"] = features_total * 1000.0 / static_cast<double>(state.iterations());
  state.counters["over_features"] = velmix_total / features_total;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["best_ms"] = best * 1000.0;
  state.counters["best_ratio"] = best_ratio;
  state.counters["best_over_features"] = best_over_features;
}

void run_list_db(benchmark::State& state, bool detailed) {
  auto& bench = Bench::get();
  double velmix_total = 0.0, sqlite3_total = 0.0, peak = 0.0;
  double best = 1e9, best_ratio = 1e9;
  for (auto _ : state) {
    Child run = bench.list_db(detailed);
    Child baseline = bench.sqlite3_scan();
    if (run.seconds < 0 || baseline.seconds < 0) {
      state.SkipWithError("velmix list-db or sqlite3 failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    velmix_total += run.seconds;
    sqlite3_total += baseline.seconds;
    peak = std::max(peak, run.peak_rss_mib);
    best = std::min(best, run.seconds);
    best_ratio = std::min(best_ratio, run.seconds / baseline.seconds);
  }
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["sqlite3_ms"] = sqlite3_total * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = velmix_total / sqlite3_total;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["best_ms"] = best * 1000.0;
  state.counters["best_ratio"] = best_ratio;
}

// A shaped playlist in dry runs against `velmix playlist 100 --dry-run` in
// the same iteration, one run after the other: `over_dry_run` is the
// fastest shaped run over the fastest plain one (the machine is shared: the
// minimum is the run least disturbed), `mean_ratio` the mean times' ratio.
void run_against_dry_run(benchmark::State& state, const std::vector<std::string>& args) {
  auto& bench = Bench::get();
  double shaped_total = 0.0;
  double plain_total = 0.0;
  double shaped_min = 0.0;
  double plain_min = 0.0;
  double peak = 0.0;
  for (auto _ : state) {
    Child shaped = bench.velmix(args);
    Child plain = bench.velmix({"100", "--dry-run"});
    if (shaped.seconds < 0 || plain.seconds < 0) {
      state.SkipWithError("a velmix run failed");
      return;
    }
    state.SetIterationTime(shaped.seconds);
    shaped_total += shaped.seconds;
    plain_total += plain.seconds;
    shaped_min = shaped_min == 0.0 ? shaped.seconds : std::min(shaped_min, shaped.seconds);
    plain_min = plain_min == 0.0 ? plain.seconds : std::min(plain_min, plain.seconds);
    peak = std::max(peak, shaped.peak_rss_mib);
  }
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["dry_run_min_ms"] = plain_min * 1000.0;
  state.counters["shaped_min_ms"] = shaped_min * 1000.0;
  state.counters["over_dry_run"] = shaped_min / plain_min;
  state.counters["mean_ratio"] = shaped_total / plain_total;
  state.counters["peak_rss_MiB"] = peak;
}

// Library paths of stored songs spread over the library.
std::string stored_path(std::size_t i) {
  return (Bench::get().server().music_dir() / velmix_bench::song_file(i)).string();
}

void BM_Path(benchmark::State& state) {
  const std::size_t n = song_count();
  run_against_dry_run(state, {"30", "--from-song", stored_path(n / 7), "--to", stored_path(n - n / 5), "--dry-run"});
}

void BM_TenSeeds(benchmark::State& state) {
  std::vector<std::string> args{"100", "--dry-run"};
  for (std::size_t k = 1; k <= 10; ++k) {
    args.push_back("--from-song");
    args.push_back(stored_path(song_count() * k / 11));
  }
  run_against_dry_run(state, args);
}

void BM_TimbreDryRun(benchmark::State& state) {
  run_against_dry_run(state, {"100", "--dry-run", "--similarity", "timbre"});
}

void BM_DryRun(benchmark::State& state) { run_playlist(state, {"100", "--dry-run"}, false); }
void BM_DryRunSeed(benchmark::State& state) { run_playlist(state, {"100", "--dry-run", "--seed-song"}, false); }
void BM_Queue(benchmark::State& state) { run_playlist(state, {"100"}, true); }
void BM_QueueSeed(benchmark::State& state) { run_playlist(state, {"100", "--seed-song"}, true); }

void BM_ListDb(benchmark::State& state) { run_list_db(state, false); }
void BM_ListDbDetailed(benchmark::State& state) { run_list_db(state, true); }

// Five iterations: the machine is shared, and the best of them is the figure.
constexpr int ITERATIONS = 5;
BENCHMARK(BM_DryRun)
    ->Name("PlaylistCli/dry_run")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_DryRunSeed)
    ->Name("PlaylistCli/dry_run_seed")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_TimbreDryRun)
    ->Name("PlaylistCli/timbre_dry_run")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_Path)->Name("PlaylistCli/path_30")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(ITERATIONS);
BENCHMARK(BM_TenSeeds)
    ->Name("PlaylistCli/mix_10_seeds")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_Queue)->Name("PlaylistCli/queue")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(ITERATIONS);
BENCHMARK(BM_QueueSeed)
    ->Name("PlaylistCli/queue_seed")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_ListDb)->Name("ListDb/plain")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(ITERATIONS);
BENCHMARK(BM_ListDbDetailed)
    ->Name("ListDb/detailed")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);

}  // namespace

BENCHMARK_MAIN();
