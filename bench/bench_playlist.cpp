// Playlists over a synthetic library stored through Library::store_song.
//
// Songs: VELMIX_BENCH_SONGS (default 100000), stored once per run in a
// temporary folder (on /dev/shm when it exists, so that the set-up is not
// bound by fsync) and removed at the end.
//
//   Playlist/closest, Playlist/song_to_song: playlist_from_custom with
//     deduplication, taking 101 songs, including the loading from SQLite.
//   Listing/vs_sqlite3: analyzed_songs against the sqlite3 command line
//     running the same two statements over the same rows, both measured in
//     each iteration; the counter "ratio" is listing time / sqlite3 time.
// Every benchmark reports the process's peak resident memory so far.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "library_setup.h"
#include "velmix/config/library.h"
#include "velmo/playlist/playlist.h"

extern char** environ;

namespace {

using velmix_bench::song_count;

namespace fs = std::filesystem;
using velmo::Library;
using Lib = velmix::AppLibrary;

double peak_rss_mib() { return velmix_bench::peak_rss_bytes() / (1024.0 * 1024.0); }

// The synthetic library, built on first use and removed at exit.
class BenchLibrary : public velmix_bench::Shared<BenchLibrary> {
 public:
  Lib& library() { return scratch_.library(); }
  const fs::path& database() const { return scratch_.database(); }
  const std::string& seed() const { return seed_; }

 private:
  friend Shared<BenchLibrary>;
  BenchLibrary() {
    // Features uniform in [-1, 1] from a fixed seed; tags that rarely repeat
    // a title and artist, ten tracks per album.
    const std::size_t n = song_count();
    std::mt19937 random(42);
    std::uniform_real_distribution<float> feature(-1.0f, 1.0f);
    scratch_.fill(n, [&](std::size_t i) {
      velmo::LibrarySong song;
      song.song.path = "/music/artist" + std::to_string(i / 100) + "/album" + std::to_string(i / 10) + "/" +
                       std::to_string(i) + ".flac";
      song.song.artist = "Artist " + std::to_string(i / 100);
      song.song.album_artist = song.song.artist;
      song.song.title = "Title " + std::to_string(i);
      song.song.album = "Album " + std::to_string(i / 10);
      song.song.track_number = std::to_string(i % 10 + 1);
      song.song.genre = "Genre";
      song.song.duration = std::chrono::seconds(180 + i % 120);
      for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) song.song.analysis.at(f) = feature(random);
      if (i == n / 2) seed_ = song.song.path.string();
      return song;
    });
  }

  velmix_bench::ScratchLibrary scratch_{"velmix-bench-playlist"};
  std::string seed_;
};

void playlist(benchmark::State& state, const velmo::PlaylistOrdering& ordering) {
  auto& bench = BenchLibrary::get();
  const auto& builder = velmo::euclidean_builder();
  for (auto _ : state) {
    auto songs = velmo::playlist_from_custom(bench.library(), {bench.seed()}, builder, ordering, true);
    if (!songs) {
      state.SkipWithError(songs.error().to_string().c_str());
      return;
    }
    auto taken = velmo::take(**songs, 101);
    benchmark::DoNotOptimize(taken.data());
    if (taken.size() != 101) state.SkipWithError("fewer than 101 songs");
  }
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_PlaylistClosest(benchmark::State& state) { playlist(state, velmo::closest_to_songs); }
void BM_PlaylistSongToSong(benchmark::State& state) { playlist(state, velmo::song_to_song); }

// Runs sqlite3 on the database with the two listing statements, its output
// thrown away; returns the wall time in seconds.
double sqlite3_listing(const fs::path& database) {
  const std::string version = std::to_string(velmo::FEATURES_VERSION);
  const std::string songs =
      "select path, artist, title, album, album_artist, track_number, genre, duration, version, extra_info, "
      "cue_path, audio_file_path, id from song where analyzed = true and version = " +
      version + " order by id;";
  const std::string features =
      "select feature, song.id from feature join song on song.id = feature.song_id "
      "where song.analyzed = true and song.version = " +
      version + " order by song_id, feature_index;";
  std::vector<std::string> args{"sqlite3", "-readonly", database.string(), songs, features};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ListingVsSqlite3(benchmark::State& state) {
  auto& bench = BenchLibrary::get();
  double listing_total = 0.0;
  double sqlite3_total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto songs = bench.library().analyzed_songs();
    const double listing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!songs || songs->size() != song_count()) {
      state.SkipWithError("listing failed");
      return;
    }
    songs->clear();
    const double cli = sqlite3_listing(bench.database());
    if (cli < 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    state.SetIterationTime(listing);
    listing_total += listing;
    sqlite3_total += cli;
  }
  state.counters["sqlite3_ms"] = sqlite3_total * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = listing_total / sqlite3_total;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_PlaylistClosest)
    ->Name("Playlist/closest")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_PlaylistSongToSong)
    ->Name("Playlist/song_to_song")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ListingVsSqlite3)->Name("Listing/vs_sqlite3")->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
