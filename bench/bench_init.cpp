// `velmix init` on a real corpus against the decoding floor, storing and
// memory over many short songs, and how the batch analysis spreads the work
// over its workers.
//
// The corpus is the folder VELMIX_BENCH_CORPUS (default: the Ogg music of
// Debian's extremetuxracer-data, which bench/run.sh installs), copied into
// the music folder of a real mpd (the tests' harness) as it is ("x1"), three
// times over in name order ("x3": a/, b/, c/), and three times over under
// shuffled names ("x3_shuffled", fixed seed), so that the workers meet the
// files in another order, and five times over ("x5").
//
// Init/<layout>: each iteration runs `velmix init` with every core, then, as
// the baseline of the same iteration, the ffmpeg command line converting the
// same files to mono 22050 Hz float with as many processes at once (xargs
// -P). Both run under /usr/bin/time -v for their peak resident memory (for
// xargs: that of its largest ffmpeg). Wall-clock time throughout.
//
// Store/<songs>: `velmix init` over that many three-second songs, with the
// database on the disk and on tmpfs (/dev/shm), alternating: what storing
// costs once the analysis is cheap (see short_songs below).
//
// InitPeakMemoryManyShortSongs/<songs>: the peak resident memory of
// `velmix init` (/usr/bin/time -v) over that many one-second songs
// (VELMIX_BENCH_SHORT_SONGS, 48,000 by default).
//
// Batch/<cores>/<copies>: the batch analysis in this process
// (analyze_paths_in_workers, the shared queue velmix uses) over the corpus,
// timing every path on its worker: the busiest and the idlest worker, the
// share of the cores' time during which a worker was at work (occupancy),
// and what the same per-path times would give if idle workers took the
// next path from a shared list, longest first (dynamic_s).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mpd_server.h"
#include "support.h"
#include "velmo/analysis/batch.h"
#include "velmo/analysis/ffmpeg.h"

namespace {

using velmix_bench::corpus_dir;
using velmix_bench::corpus_files;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t all_cores() { return velmo::available_cores(std::size_t{1} << 20); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------------------
// velmix init against the ffmpeg command line.

enum class Layout { Once, Thrice, ThriceShuffled, FiveTimes };

// Where each corpus file goes under the music folder.
std::vector<std::pair<fs::path, std::string>> layout_of(Layout layout, const std::vector<fs::path>& files) {
  std::vector<std::pair<fs::path, std::string>> out;
  if (layout == Layout::Once) {
    for (const auto& f : files) out.emplace_back(f, f.filename().string());
    return out;
  }
  const std::vector<const char*> folders = layout == Layout::FiveTimes
                                               ? std::vector<const char*>{"a", "b", "c", "d", "e"}
                                               : std::vector<const char*>{"a", "b", "c"};
  for (const char* copy : folders) {
    for (const auto& f : files) out.emplace_back(f, fmt::format("{}/{}", copy, f.filename().string()));
  }
  if (layout == Layout::ThriceShuffled) {
    std::mt19937 random(20260101);
    std::shuffle(out.begin(), out.end(), random);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].second = fmt::format("{:02}-{}", i, fs::path(out[i].second).filename().string());
    }
  }
  return out;
}

// One mpd per layout, with its music folder filled, and velmix's own folder.
struct Library {
  velmix_test::MpdServer server;
  velmix_test::TempDir home;
  std::vector<fs::path> files;  // as velmix will find them
};

Library& library(Layout layout) {
  static std::map<Layout, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[layout];
  if (!slot) {
    slot = std::make_unique<Library>();
    for (const auto& [source, name] : layout_of(layout, corpus_files())) {
      fs::path target = slot->server.music_dir() / name;
      fs::create_directories(target.parent_path());
      fs::copy_file(source, target);
      slot->files.push_back(target);
    }
    slot->server.update();
  }
  return *slot;
}

struct Timed {
  double seconds = 0;
  double peak_rss_mib = 0;
  velmix_test::RunResult result;
};

// Runs argv under /usr/bin/time -v; the wall time is measured here.
Timed timed(const std::vector<std::string>& argv, const velmix_test::RunOptions& options, const fs::path& report) {
  std::vector<std::string> full{"/usr/bin/time", "-v", "-o", report.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  Timed t;
  auto start = Clock::now();
  t.result = velmix_test::run(full, options);
  t.seconds = seconds_since(start);
  static const std::regex rss(R"(Maximum resident set size \(kbytes\): (\d+))");
  std::smatch m;
  std::string text = velmix_test::read_file(report);
  if (std::regex_search(text, m, rss)) t.peak_rss_mib = std::stod(m[1]) / 1024.0;
  return t;
}

void BM_Init(benchmark::State& state, Layout layout) {
  if (corpus_files().empty()) {
    state.SkipWithError("no audio files in the corpus folder (bench/run.sh installs extremetuxracer-data)");
    return;
  }
  if (!fs::exists("/usr/bin/time")) {
    state.SkipWithError("/usr/bin/time is missing (bench/run.sh installs Debian's time package)");
    return;
  }
  Library& lib = library(layout);
  const std::string cores = std::to_string(all_cores());
  const fs::path& home = lib.home.path();
  velmix_test::RunOptions velmix_options;
  velmix_options.env = lib.server.env_socket();
  velmix_options.env["VELMIX_LOG"] = std::nullopt;
  velmix_options.env["VELMIX_LOG_STYLE"] = "never";

  std::string list;
  for (const auto& f : lib.files) list += f.string() + '\0';
  velmix_test::write_file(home / "files.list", list);
  const std::vector<std::string> floor = {"xargs",  "-0",       "-a",        (home / "files.list").string(),
                                          "-P",     cores,      "-I",        "{}",
                                          "ffmpeg", "-nostdin", "-loglevel", "error",
                                          "-i",     "{}",       "-ac",       "1",
                                          "-ar",    "22050",    "-c:a",      "pcm_f32le",
                                          "-f",     "null",     "-"};
  const std::vector<std::string> init = {VELMIX_BINARY,    "-c",  (home / "config.json").string(),
                                         "init",           "-d",  (home / "songs.db").string(),
                                         "--number-cores", cores, lib.server.music_dir().string()};
  const std::string expected = fmt::format("Analyzed {} song(s) successfully. 0 Failure(s).", lib.files.size());

  double velmix_s = 0, floor_s = 0, velmix_rss = 0, floor_rss = 0;
  for (auto _ : state) {
    Timed v = timed(init, velmix_options, home / "time-velmix.txt");
    if (v.result.status != 0 || v.result.err.find(expected) == std::string::npos) {
      state.SkipWithError(("velmix init failed: " + v.result.err).c_str());
      return;
    }
    Timed f = timed(floor, {}, home / "time-ffmpeg.txt");
    if (f.result.status != 0) {
      state.SkipWithError(("ffmpeg failed: " + f.result.err).c_str());
      return;
    }
    state.SetIterationTime(v.seconds);
    velmix_s += v.seconds;
    floor_s += f.seconds;
    velmix_rss = std::max(velmix_rss, v.peak_rss_mib);
    floor_rss = std::max(floor_rss, f.peak_rss_mib);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(lib.files.size());
  state.counters["cores"] = static_cast<double>(all_cores());
  state.counters["velmix_s"] = velmix_s / n;
  state.counters["ffmpeg_s"] = floor_s / n;
  state.counters["ratio"] = velmix_s / floor_s;
  state.counters["songs_per_s"] = static_cast<double>(lib.files.size()) * n / velmix_s;
  state.counters["peak_rss_MiB"] = velmix_rss;
  state.counters["ffmpeg_peak_rss_MiB"] = floor_rss;
}

BENCHMARK_CAPTURE(BM_Init, x1, Layout::Once)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Init, x3, Layout::Thrice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Init, x3_shuffled, Layout::ThriceShuffled)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Init, x5, Layout::FiveTimes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Busy time per worker.

// Filled by the workers: per thread, the seconds spent on each of its paths.
struct Busy {
  std::mutex mutex;
  std::map<std::thread::id, std::vector<double>> per_worker;
};
Busy busy;

std::vector<velmo::Result<velmo::Song>> timed_path(const fs::path& path, velmo::AnalysisContext& context) {
  auto start = Clock::now();
  auto results = velmo::analyze_one_path(path, context);
  double s = seconds_since(start);
  std::lock_guard lock(busy.mutex);
  busy.per_worker[std::this_thread::get_id()].push_back(s);
  return results;
}

// Greedy schedule of the path times over `cores` workers, longest first,
// each path to the worker that is free first: the wall time a shared list
// of paths would give.
double dynamic_makespan(std::vector<double> times, std::size_t cores) {
  std::sort(times.rbegin(), times.rend());
  std::vector<double> load(cores, 0.0);
  for (double t : times) *std::min_element(load.begin(), load.end()) += t;
  return *std::max_element(load.begin(), load.end());
}

void BM_Batch(benchmark::State& state) {
  const std::vector<fs::path> corpus = corpus_files();
  if (corpus.empty()) {
    state.SkipWithError("no audio files in the corpus folder (bench/run.sh installs extremetuxracer-data)");
    return;
  }
  const auto cores = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), all_cores());
  std::vector<fs::path> paths;
  for (int copy = 0; copy < state.range(1); ++copy) paths.insert(paths.end(), corpus.begin(), corpus.end());

  double wall = 0, max_busy = 0, min_busy = 0, used = 0, dynamic = 0;
  std::size_t workers = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(busy.mutex);
      busy.per_worker.clear();
    }
    auto start = Clock::now();
    auto stream = velmo::analyze_paths_in_workers(paths, cores, timed_path);
    std::size_t results = 0;
    while (stream.recv()) ++results;
    double s = seconds_since(start);
    state.SetIterationTime(s);
    benchmark::DoNotOptimize(results);

    std::lock_guard lock(busy.mutex);
    std::vector<double> all, per_worker;
    for (const auto& [id, times] : busy.per_worker) {
      double sum = 0;
      for (double t : times) sum += t;
      per_worker.push_back(sum);
      all.insert(all.end(), times.begin(), times.end());
    }
    wall = s;
    workers = per_worker.size();
    max_busy = *std::max_element(per_worker.begin(), per_worker.end());
    min_busy = *std::min_element(per_worker.begin(), per_worker.end());
    double total = 0;
    for (double b : per_worker) total += b;
    used = total / (static_cast<double>(cores) * s);
    dynamic = dynamic_makespan(all, cores);
  }
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["paths"] = static_cast<double>(paths.size());
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["busiest_s"] = max_busy;
  state.counters["idlest_s"] = min_busy;
  state.counters["occupancy"] = used;
  state.counters["wall_s"] = wall;
  state.counters["dynamic_s"] = dynamic;
}

void batch_args(benchmark::internal::Benchmark* b) {
  // Four cores and every core (once only where there are four or fewer).
  const auto all = static_cast<int64_t>(all_cores());
  std::vector<int64_t> cores{std::min<int64_t>(4, all)};
  if (all > 4) cores.push_back(all);
  for (int64_t c : cores) {
    for (int64_t copies : {1, 3}) b->Args({c, copies});
  }
}

BENCHMARK(BM_Batch)
    ->Apply(batch_args)
    ->ArgNames({"cores", "copies"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---------------------------------------------------------------------------
// Storing that keeps up: many short songs, the database on disk or on tmpfs.

// A real mpd whose music folder holds `songs` hard links to one FLAC tone
// of `seconds` (the analysis does not know they are equal).
struct ShortSongs {
  velmix_test::MpdServer server;
};

ShortSongs& short_songs(std::size_t songs, double seconds = 3.0) {
  static std::map<std::pair<std::size_t, double>, std::unique_ptr<ShortSongs>> made;
  auto& slot = made[{songs, seconds}];
  if (!slot) {
    slot = std::make_unique<ShortSongs>();
    const fs::path tone = slot->server.root() / "tone.flac";
    velmix_test::make_tone(tone, seconds, 440.0);
    for (std::size_t i = 0; i < songs; ++i) {
      fs::path target = slot->server.music_dir() / fmt::format("{:03}/{:05}.flac", i / 1000, i);
      if (i % 1000 == 0) fs::create_directories(target.parent_path());
      fs::create_hard_link(tone, target);
    }
    // mpd reads every file's tags: some thousand files a second.
    slot->server.update(std::chrono::seconds(60 + songs / 100));
  }
  return *slot;
}

// Owns a fresh folder on /dev/shm (tmpfs), removed on destruction.
struct ShmDir {
  fs::path path;
  ShmDir() {
    std::string name = "/dev/shm/velmix-bench-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

void BM_Store(benchmark::State& state) {
  const auto songs = static_cast<std::size_t>(state.range(0));
  ShmDir shm;
  if (shm.path.empty()) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  ShortSongs& lib = short_songs(songs);
  velmix_test::TempDir disk;  // the system's temporary folder, on the disk
  const std::string cores = std::to_string(all_cores());
  velmix_test::RunOptions options;
  options.env = lib.server.env_socket();
  options.env["VELMIX_LOG"] = std::nullopt;
  options.env["VELMIX_LOG_STYLE"] = "never";
  options.timeout = std::chrono::seconds(3600);
  const std::string expected = fmt::format("Analyzed {} song(s) successfully. 0 Failure(s).", songs);

  auto init = [&](const fs::path& folder) -> std::optional<double> {
    for (const char* name : {"songs.db", "songs.db-journal", "config.json"}) fs::remove(folder / name);
    auto start = Clock::now();
    auto r =
        velmix_test::run({VELMIX_BINARY, "-c", (folder / "config.json").string(), "init", "-d",
                          (folder / "songs.db").string(), "--number-cores", cores, lib.server.music_dir().string()},
                         options);
    double s = seconds_since(start);
    if (r.status != 0 || r.err.find(expected) == std::string::npos) {
      state.SkipWithError(("velmix init failed: " + r.err).c_str());
      return std::nullopt;
    }
    return s;
  };

  double best_disk = 1e300, best_tmpfs = 1e300;
  bool disk_first = true;
  for (auto _ : state) {
    double disk_s = 0;
    for (bool on_disk : {disk_first, !disk_first}) {
      auto s = init(on_disk ? disk.path() : shm.path);
      if (!s) return;
      (on_disk ? best_disk : best_tmpfs) = std::min(on_disk ? best_disk : best_tmpfs, *s);
      if (on_disk) disk_s = *s;
    }
    disk_first = !disk_first;
    state.SetIterationTime(disk_s);
  }
  state.counters["songs"] = static_cast<double>(songs);
  state.counters["disk_s"] = best_disk;
  state.counters["tmpfs_s"] = best_tmpfs;
  state.counters["ratio_disk_tmpfs"] = best_disk / best_tmpfs;
  state.counters["ms_per_song"] = best_disk * 1000.0 / static_cast<double>(songs);
}

BENCHMARK(BM_Store)->Arg(1200)->Arg(12000)->ArgName("songs")->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Peak memory of `velmix init` over many short songs: what the whole run
// holds (the listing from mpd, the batch's queue and stream, the storing)
// once the analysis of each song is cheap.

// The songs of BM_InitPeakMemoryManyShortSongs: VELMIX_BENCH_SHORT_SONGS,
// 48,000 by default.
int64_t many_short_songs() {
  const char* text = std::getenv("VELMIX_BENCH_SHORT_SONGS");
  const long long n = text ? std::strtoll(text, nullptr, 10) : 0;
  return n > 0 ? n : 48000;
}

void BM_InitPeakMemoryManyShortSongs(benchmark::State& state) {
  if (!fs::exists("/usr/bin/time")) {
    state.SkipWithError("/usr/bin/time is missing (bench/run.sh installs Debian's time package)");
    return;
  }
  const auto songs = static_cast<std::size_t>(state.range(0));
  ShortSongs& lib = short_songs(songs, 1.0);
  velmix_test::TempDir home;  // the system's temporary folder, on the disk
  velmix_test::RunOptions options;
  options.env = lib.server.env_socket();
  options.env["VELMIX_LOG"] = std::nullopt;
  options.env["VELMIX_LOG_STYLE"] = "never";
  options.timeout = std::chrono::seconds(7200);
  const std::vector<std::string> init = {VELMIX_BINARY,
                                         "-c",
                                         (home / "config.json").string(),
                                         "init",
                                         "-d",
                                         (home / "songs.db").string(),
                                         "--number-cores",
                                         std::to_string(all_cores()),
                                         lib.server.music_dir().string()};
  const std::string expected = fmt::format("Analyzed {} song(s) successfully. 0 Failure(s).", songs);
  double peak = 0, seconds = 0;
  for (auto _ : state) {
    for (const char* name : {"songs.db", "songs.db-journal", "config.json"}) fs::remove(home / name);
    Timed v = timed(init, options, home / "time-velmix.txt");
    if (v.result.status != 0 || v.result.err.find(expected) == std::string::npos) {
      state.SkipWithError(("velmix init failed: " + v.result.err).c_str());
      return;
    }
    state.SetIterationTime(v.seconds);
    peak = std::max(peak, v.peak_rss_mib);
    seconds = v.seconds;
  }
  state.counters["songs"] = static_cast<double>(songs);
  state.counters["velmix_s"] = seconds;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["within_150MB"] = peak * 1048576.0 <= 150e6 ? 1 : 0;
}

BENCHMARK(BM_InitPeakMemoryManyShortSongs)
    ->Arg(many_short_songs())
    ->ArgName("songs")
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
