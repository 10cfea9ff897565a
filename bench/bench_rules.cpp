// The cost of playlist rules: the same playlist with and without
// --exclude-genre, --artist-gap 3 and --variety 5, in the same iteration.
//
// Songs: VELMIX_BENCH_SONGS (default 100000), stored once per run through
// Library::store_song in a temporary folder (on /dev/shm when it exists) and
// removed at the end; a thousand artists, ten tracks an album, one song in
// twenty of the genre "Christmas" and one in five with a genre tag listing
// several genres.
//
//   Rules/library/<ordering>: playlist_from_custom against
//     playlist_with_rules, 101 songs each, loading included (what a
//     `velmix playlist 100` pays). Counters: plain_ms and rules_ms (the
//     fastest iteration of each), ratio = rules_ms / plain_ms.
//   Rules/ordering/<ordering>: the same from candidates already in memory
//     (the library's candidates, listed before the clock starts), so that the
//     rules' own cost shows beside the ordering's alone.
//   Marks/library/<ordering> and Marks/ordering/<ordering>: the same with
//     --min-rating 3 and --prefer-rated (a variety of 5) in place of the
//     three rules, over marks held in memory (song i rated i mod 11), as the
//     rules read them once MPD's stickers are read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "library_setup.h"
#include "velmix/config/library.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace {

using velmix_bench::song_count;
namespace fs = std::filesystem;
using Lib = velmix::AppLibrary;

const velmo::PlaylistRules kRules{.exclude_genre = {"christmas"}, .artist_gap = 3, .variety = 5, .random_seed = 1};
const velmo::PlaylistRules kMarkRules{.variety = 5, .random_seed = 1, .min_rating = 3, .prefer_rated = true};
constexpr std::size_t kTaken = 101;

class BenchLibrary : public velmix_bench::Shared<BenchLibrary> {
 public:
  Lib& library() { return scratch_.library(); }
  const std::string& seed() const { return seed_; }
  const fs::path& music() const { return music_; }
  const std::shared_ptr<const velmo::SongMarksByPath>& marks() const { return marks_; }

 private:
  friend Shared<BenchLibrary>;
  BenchLibrary() {
    const char* genres[] = {"Rock", "Pop; Rock", "Jazz", "Electronic/Trip-Hop", "Classical"};
    const std::size_t n = song_count();
    std::mt19937 random(42);
    std::uniform_real_distribution<float> feature(-1.0f, 1.0f);
    auto marks = std::make_shared<velmo::SongMarksByPath>();
    scratch_.fill(n, [&](std::size_t i) {
      velmo::LibrarySong song;
      const std::size_t artist = i % 1000;
      song.song.path = "/music/artist" + std::to_string(artist) + "/album" + std::to_string(i / 10) + "/" +
                       std::to_string(i) + ".flac";
      song.song.artist = "Artist " + std::to_string(artist);
      song.song.album_artist = song.song.artist;
      song.song.title = "Title " + std::to_string(i);
      song.song.album = "Album " + std::to_string(i / 10);
      song.song.track_number = std::to_string(i % 10 + 1);
      song.song.genre = i % 20 == 7 ? "Christmas" : genres[i % 5];
      song.song.duration = std::chrono::seconds(180 + i % 120);
      for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) song.song.analysis.at(f) = feature(random);
      if (i == n / 2) seed_ = song.song.path.string();
      (*marks)[song.song.path.string()] = velmo::SongMarks{.rating = static_cast<uint8_t>(i % 11)};
      return song;
    });
    marks_ = std::move(marks);
  }

  fs::path music_ = "/music";
  velmix_bench::ScratchLibrary scratch_{"velmix-bench-rules", music_};
  std::string seed_;
  std::shared_ptr<const velmo::SongMarksByPath> marks_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times both playlists in every iteration, each after an untimed
// prepare(), the plain one first in even iterations and second in odd ones
// (whichever runs second finds the caches warmer), and keeps the fastest of
// each: the machine is shared, and the minimum is the figure least disturbed
// by what else runs.
template <class Prepare, class Plain, class Ruled>
void compare(benchmark::State& state, Prepare prepare, Plain plain, Ruled ruled) {
  double best_plain = std::numeric_limits<double>::infinity();
  double best_rules = std::numeric_limits<double>::infinity();
  std::size_t iteration = 0;
  auto timed = [&](auto& run, double& seconds) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t songs = run();
    seconds = seconds_since(start);
    return songs == kTaken;
  };
  for (auto _ : state) {
    double plain_s = 0;
    double rules_s = 0;
    const bool ok = iteration++ % 2 == 0 ? timed(plain, plain_s) && timed(ruled, rules_s)
                                         : timed(ruled, rules_s) && timed(plain, plain_s);
    if (!ok) {
      state.SkipWithError("fewer songs than asked");
      return;
    }
    state.SetIterationTime(plain_s + rules_s);
    best_plain = std::min(best_plain, plain_s);
    best_rules = std::min(best_rules, rules_s);
  }
  state.counters["plain_ms"] = best_plain * 1000.0;
  state.counters["rules_ms"] = best_rules * 1000.0;
  state.counters["ratio"] = best_rules / best_plain;
  state.counters["songs"] = static_cast<double>(song_count());
}

void BM_Library(benchmark::State& state, const velmo::PlaylistOrdering& ordering, bool song_to_song,
                const velmo::PlaylistRules& rules) {
  auto& bench = BenchLibrary::get();
  const auto& builder = velmo::euclidean_builder();
  auto plain = [&] {
    auto songs = velmo::playlist_from_custom(bench.library(), {bench.seed()}, builder, ordering, true);
    return songs ? velmo::take(**songs, kTaken).size() : 0;
  };
  auto ruled = [&] {
    velmo::RulesContext context{bench.music(), {}, nullptr, bench.marks()};
    auto songs = velmo::playlist_with_rules(bench.library(), {bench.seed()}, builder, ordering, true, rules,
                                            std::move(context), song_to_song);
    return songs ? velmo::take(**songs, kTaken).size() : 0;
  };
  compare(
      state, [] {}, plain, ruled);
}

void BM_Ordering(benchmark::State& state, const velmo::PlaylistOrdering& ordering, bool song_to_song,
                 const velmo::PlaylistRules& rules) {
  auto& bench = BenchLibrary::get();
  const auto& builder = velmo::euclidean_builder();
  auto seed = bench.library().song_from_path(bench.seed());
  if (!seed) {
    state.SkipWithError("listing failed");
    return;
  }
  const std::vector<velmo::LibrarySong> seeds{*seed};
  // Each run takes over the candidates, listed before its clock starts.
  velmo::SongCandidates copy;
  auto plain = [&] {
    auto songs = velmo::seeded_playlist(seeds, 1, std::move(copy), builder, ordering, true, {}, {}, false);
    return velmo::take(*songs, kTaken).size();
  };
  auto ruled = [&] {
    velmo::RulesContext context{bench.music(), {}, nullptr, bench.marks()};
    auto songs = velmo::seeded_playlist(seeds, 1, std::move(copy), builder, ordering, true, rules, std::move(context),
                                        song_to_song);
    return velmo::take(*songs, kTaken).size();
  };
  compare(
      state, [&] { copy = std::move(bench.library().analyzed_candidates_except({bench.seed()}).value()); }, plain,
      ruled);
}

BENCHMARK_CAPTURE(BM_Library, closest, velmo::closest_to_songs, false, kRules)
    ->Name("Rules/library/closest")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_Library, song_to_song, velmo::song_to_song, true, kRules)
    ->Name("Rules/library/song_to_song")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_Ordering, closest, velmo::closest_to_songs, false, kRules)
    ->Name("Rules/ordering/closest")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_Ordering, song_to_song, velmo::song_to_song, true, kRules)
    ->Name("Rules/ordering/song_to_song")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

BENCHMARK_CAPTURE(BM_Library, marks_closest, velmo::closest_to_songs, false, kMarkRules)
    ->Name("Marks/library/closest")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_Library, marks_song_to_song, velmo::song_to_song, true, kMarkRules)
    ->Name("Marks/library/song_to_song")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_Ordering, marks_closest, velmo::closest_to_songs, false, kMarkRules)
    ->Name("Marks/ordering/closest")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_Ordering, marks_song_to_song, velmo::song_to_song, true, kMarkRules)
    ->Name("Marks/ordering/song_to_song")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
