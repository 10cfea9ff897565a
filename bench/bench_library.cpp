// Reading the whole song library: analyzed_songs against the sqlite3
// command line running the same two statements on the same file.
//
// Songs: VELMIX_BENCH_SONGS (default 100000), written once per run through
// store_song into a temporary folder (on /dev/shm when it exists, so that
// the set-up is not bound by one fsync per song) and removed at the end.
//
//   Library/analyzed_songs: the listing, from the two statements to the
//     list of LibrarySong values.
//   Library/sqlite3_cli: `sqlite3 songs.db "<songs>; <features>;"` with its
//     output thrown away: the same rows read and turned into text, plus a
//     process start.
// Both use wall-clock time. After the run the ratio analyzed_songs /
// sqlite3_cli is printed (target: at most 1.5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "library_setup.h"
#include "velmix/config/library.h"

extern char** environ;

namespace {

using velmix_bench::song_count;

namespace fs = std::filesystem;
using Lib = velmix::AppLibrary;

// The two statements of the listing, with the features version written in,
// as the command line takes no parameters.
constexpr const char* CLI_SQL =
    "select path, artist, title, album, album_artist, track_number, genre, duration, version, extra_info,"
    " cue_path, audio_file_path, id from song where analyzed = true and version = 1 order by id;"
    " select feature, song.id from feature join song on song.id = feature.song_id"
    " where song.analyzed = true and song.version = 1 order by song_id, feature_index;";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_library: %s\n", what.c_str());
  std::exit(1);
}

// The stored library, built on first use and removed at exit.
class BenchLibrary : public velmix_bench::Shared<BenchLibrary> {
 public:
  Lib& library() { return scratch_.library(); }
  const fs::path& database() const { return scratch_.database(); }
  std::size_t size() const { return size_; }

 private:
  friend Shared<BenchLibrary>;
  BenchLibrary() {
    // Songs shaped like real ones: tags of ordinary length, a track number,
    // albums of twelve tracks.
    scratch_.fill(size_, [](std::size_t i) {
      velmo::LibrarySong s;
      s.song.path = "/srv/music/Artist " + std::to_string(i / 120) + "/Album " + std::to_string(i / 12) + "/" +
                    std::to_string(i % 12 + 1) + " Title of song " + std::to_string(i) + ".flac";
      s.song.artist = "Artist " + std::to_string(i / 120);
      s.song.album_artist = s.song.artist;
      s.song.title = "Title of song " + std::to_string(i);
      s.song.album = "Album " + std::to_string(i / 12);
      s.song.track_number = std::to_string(i % 12 + 1);
      s.song.genre = "Genre " + std::to_string(i % 7);
      s.song.duration = std::chrono::milliseconds(180000 + static_cast<int64_t>(i % 1000) * 97);
      for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) {
        s.song.analysis.at(f) = static_cast<float>((i * 31 + f * 17) % 2000) / 1000.0f - 1.0f;
      }
      return s;
    });
  }

  std::size_t size_ = song_count();
  velmix_bench::ScratchLibrary scratch_{"velmix-bench-library"};
};

void analyzed_songs(benchmark::State& state) {
  auto& bench = BenchLibrary::get();
  for (auto _ : state) {
    auto songs = bench.library().analyzed_songs();
    if (!songs || songs->size() != bench.size()) fail("analyzed_songs did not list every song");
    benchmark::DoNotOptimize(songs->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bench.size()));
}

void sqlite3_cli(benchmark::State& state) {
  auto& bench = BenchLibrary::get();
  std::string db = bench.database().string();
  std::vector<std::string> args = {"sqlite3", "-batch", db, CLI_SQL};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("could not start sqlite3");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("sqlite3 failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bench.size()));
}

BENCHMARK(analyzed_songs)->Name("Library/analyzed_songs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sqlite3_cli)->Name("Library/sqlite3_cli")->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times.find("Library/analyzed_songs/real_time");
  auto cli = reporter.times.find("Library/sqlite3_cli/real_time");
  if (ours != reporter.times.end() && cli != reporter.times.end() && cli->second > 0) {
    std::printf("ratio analyzed_songs / sqlite3_cli: %.2f (target <= 1.5)\n", ours->second / cli->second);
  }
  benchmark::Shutdown();
  return 0;
}
