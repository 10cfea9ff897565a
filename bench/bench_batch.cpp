// The batch analysis (analyze_paths_in_workers, what velmix runs) on long
// files and on many short ones: wall time of six long files side by side
// against the longest alone, peak memory of six hours under a 1 GiB budget
// and of 48,000 short songs read by a slow consumer, and the features of the
// corpus with one core and with every core.
//
// Long files are made at start with the ffmpeg command line from the corpus
// (VELMIX_BENCH_CORPUS, default: the Ogg music of Debian's
// extremetuxracer-data, which bench/run.sh installs), played in a loop. The
// peak-memory figures are the ru_maxrss of a child process (fork) that only
// runs the batch and reads its stream.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "support.h"
#include "velmo/analysis/batch.h"
#include "velmo/analysis/ffmpeg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmix_bench::corpus_files;

std::size_t all_cores() { return velmo::available_cores(std::size_t{1} << 20); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The scratch folder of the whole run.
velmix_test::TempDir& scratch() {
  static velmix_test::TempDir dir;
  return dir;
}

// `minutes` of the corpus played over and over, as FLAC (stereo 44.1 kHz, or
// mono 22050 Hz for the hour, to keep the disk use down); made once.
fs::path long_file(int minutes, bool mono) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(minutes); it != made.end()) return it->second;
  const fs::path list = scratch() / "corpus.txt";
  // The corpus (about ten minutes) listed often enough, then cut.
  std::string text;
  for (int round = 0; round <= minutes / 5; ++round) {
    for (const auto& f : corpus_files()) text += fmt::format("file '{}'\n", f.string());
  }
  velmix_test::write_file(list, text);
  const fs::path out = scratch() / fmt::format("loop-{}.flac", minutes);
  std::vector<std::string> args = {"-f", "concat",      "-safe", "0",
                                   "-i", list.string(), "-t",    std::to_string(minutes * 60)};
  if (mono) args.insert(args.end(), {"-ac", "1", "-ar", "22050"});
  args.insert(args.end(), {"-c:a", "flac", out.string()});
  velmix_test::ffmpeg(args);
  return made[minutes] = out;
}

// `n` names of one file in a folder of their own (hard links).
std::vector<fs::path> copies(const fs::path& file, std::size_t n, const std::string& folder) {
  const fs::path dir = scratch() / folder;
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < n; ++i) {
    fs::path p = dir / fmt::format("{:05}{}", i, file.extension().string());
    if (!fs::exists(p)) fs::create_hard_link(file, p);
    paths.push_back(p);
  }
  return paths;
}

// Every result of a batch; the count of errors.
std::size_t drain(velmo::AnalysisStream stream, std::size_t* results = nullptr) {
  std::size_t errors = 0, all = 0;
  while (auto r = stream.recv()) {
    ++all;
    if (!r->second) ++errors;
  }
  if (results) *results = all;
  return errors;
}

// ---------------------------------------------------------------------------

struct ChildPeak {
  int status = -1;
  double peak_mib = 0;
  double seconds = 0;
};

// Runs `body` in a child process and gives its exit status and peak
// resident memory. The benchmark's process has no other thread of its own
// here, so the child may go on with what it inherits.
template <class F>
ChildPeak in_child(F body) {
  ChildPeak peak;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    peak.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    peak.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  peak.seconds = seconds_since(start);
  return peak;
}

void BM_PeakMemorySixHoursUnderABudget(benchmark::State& state) {
  if (corpus_files().empty()) return state.SkipWithError("no corpus (bench/run.sh installs extremetuxracer-data)");
  const auto paths = copies(long_file(60, true), 6, "six-60");
  const uint64_t budget = uint64_t{1} << 30;
  ChildPeak peak;
  for (auto _ : state) {
    peak = in_child([&] {
      velmo::BatchOptions options;
      options.max_memory = budget;
      return drain(velmo::analyze_paths_in_workers(paths, all_cores(), velmo::analyze_one_path, options)) == 0 ? 0 : 1;
    });
    if (peak.status != 0) return state.SkipWithError("the batch failed");
    state.SetIterationTime(peak.seconds);
  }
  state.counters["budget_MiB"] = static_cast<double>(budget >> 20);
  state.counters["peak_rss_MiB"] = peak.peak_mib;
  state.counters["within_1.1GB"] = peak.peak_mib * 1048576.0 <= 1.1e9 ? 1 : 0;
}

BENCHMARK(BM_PeakMemorySixHoursUnderABudget)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PeakMemoryManyShortSongs(benchmark::State& state) {
  const auto songs = static_cast<std::size_t>(state.range(0));
  const fs::path song = scratch() / "short.ogg";
  if (!fs::exists(song)) {
    velmix_test::ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2", "-c:a", "libvorbis", song.string()});
  }
  const auto paths = copies(song, songs, "short");
  ChildPeak peak;
  for (auto _ : state) {
    peak = in_child([&] {
      // A consumer slower than the workers, as storing was: 1 ms a result.
      auto stream = velmo::analyze_paths_in_workers(paths, all_cores(), velmo::analyze_one_path);
      std::size_t good = 0;
      while (auto r = stream.recv()) {
        if (r->second) ++good;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return good == paths.size() ? 0 : 1;
    });
    if (peak.status != 0) return state.SkipWithError("the batch failed");
    state.SetIterationTime(peak.seconds);
  }
  state.counters["songs"] = static_cast<double>(songs);
  state.counters["peak_rss_MiB"] = peak.peak_mib;
  state.counters["within_150MB"] = peak.peak_mib * 1048576.0 <= 150e6 ? 1 : 0;
}

BENCHMARK(BM_PeakMemoryManyShortSongs)
    ->Arg(48000)
    ->ArgName("songs")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---------------------------------------------------------------------------
// After the peak-memory benchmarks, whose children would otherwise inherit
// what this one leaves resident in the process.

void BM_SixLongFiles(benchmark::State& state) {
  if (corpus_files().empty()) return state.SkipWithError("no corpus (bench/run.sh installs extremetuxracer-data)");
  const auto minutes = static_cast<int>(state.range(0));
  const auto paths = copies(long_file(minutes, false), 6, fmt::format("six-{}", minutes));
  double together_s = 0, alone_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (drain(velmo::analyze_paths_in_workers(paths, all_cores(), velmo::analyze_one_path)) != 0) {
      return state.SkipWithError("a long file failed");
    }
    const double together = seconds_since(start);
    start = Clock::now();
    if (drain(velmo::analyze_paths_in_workers({paths[0]}, all_cores(), velmo::analyze_one_path)) != 0) {
      return state.SkipWithError("a long file failed");
    }
    const double alone = seconds_since(start);
    state.SetIterationTime(together);
    together_s += together;
    alone_s += alone;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cores"] = static_cast<double>(all_cores());
  state.counters["six_s"] = together_s / n;
  state.counters["one_s"] = alone_s / n;
  state.counters["ratio"] = together_s / alone_s;
}

BENCHMARK(BM_SixLongFiles)->Arg(20)->ArgName("minutes")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------------------

void BM_FeaturesOneCoreAndAllCores(benchmark::State& state) {
  const auto corpus = corpus_files();
  if (corpus.empty()) return state.SkipWithError("no corpus (bench/run.sh installs extremetuxracer-data)");
  const std::vector<fs::path>& paths = corpus;
  auto features = [&](std::size_t cores) {
    std::map<fs::path, std::vector<float>> by_path;
    auto stream = velmo::analyze_paths_in_workers(paths, cores, velmo::analyze_one_path);
    while (auto r = stream.recv()) {
      if (r->second) {
        auto values = r->second->analysis.values();
        by_path.emplace(r->first, std::vector<float>(values.begin(), values.end()));
      }
    }
    return by_path;
  };
  bool identical = true;
  std::size_t songs = 0;
  for (auto _ : state) {
    const auto one = features(1);
    const auto all = features(all_cores());
    songs = one.size();
    identical = one.size() == paths.size() && all.size() == one.size();
    for (auto a = one.begin(), b = all.begin(); identical && a != one.end(); ++a, ++b) {
      identical = a->first == b->first && a->second.size() == b->second.size() &&
                  std::memcmp(a->second.data(), b->second.data(), a->second.size() * sizeof(float)) == 0;
    }
  }
  state.counters["songs"] = static_cast<double>(songs);
  state.counters["cores"] = static_cast<double>(all_cores());
  state.counters["identical"] = identical ? 1 : 0;
}

BENCHMARK(BM_FeaturesOneCoreAndAllCores)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
