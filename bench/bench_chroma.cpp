// CPU cost and peak memory of the chroma descriptor, on music and on noise.
//
// Noise is the chroma's worst case: it has hundreds of tuning peaks per
// frame, so an hour of it has far more than the descriptor holds, and the
// frames are read again to find the median. Music (the corpus of
// VELMIX_BENCH_CORPUS, default the Ogg music of Debian's
// extremetuxracer-data, which bench/run.sh installs) has a few dozen.
// Every figure is CPU time of the whole process divided by the seconds of
// audio processed; runs on machines of different speed compare through the
// ratios.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/song.h"
#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/stats.h"

namespace fs = std::filesystem;

namespace {

using velmix_bench::corpus_dir;
using velmix_bench::corpus_files;
using velmix_bench::peak_rss_bytes;
using velmix_bench::process_cpu_seconds;

// The whole corpus decoded into one array, or the reason it could not be.
struct Music {
  std::vector<float> samples;
  std::string error;
};

const Music& music() {
  static const Music m = [] {
    Music m;
    const auto files = corpus_files();
    if (files.empty()) m.error = "no audio files in " + corpus_dir().string();
    for (const auto& file : files) {
      auto song = velmo::FFmpeg::decode(file);
      if (!song) {
        m.error = song.error().to_string();
        break;
      }
      m.samples.insert(m.samples.end(), song->sample_array.begin(), song->sample_array.end());
    }
    return m;
  }();
  return m;
}

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> s(n);
  for (auto& x : s) x = d(rng);
  return s;
}

// Music repeated, or noise, to the given length.
std::vector<float> signal(bool is_noise, std::size_t n) {
  if (is_noise) return noise(n);
  const auto& m = music().samples;
  std::vector<float> s(n);
  for (std::size_t filled = 0; filled < n;) {
    const std::size_t count = std::min(m.size(), n - filled);
    std::copy_n(m.begin(), count, s.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += count;
  }
  return s;
}

// Each corpus file decoded, then its chroma features computed, timed apart:
// the chroma is usually the heaviest descriptor, and the whole analysis is
// held to 1.5 times the decoding.
void BM_ChromaAgainstDecoding(benchmark::State& state) {
  velmo::init_fft_threads();
  const auto files = corpus_files();
  if (files.empty()) return state.SkipWithError(("no audio files in " + corpus_dir().string()).c_str());
  double decode_cpu = 0, chroma_cpu = 0, audio = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      const double t0 = process_cpu_seconds();
      auto song = velmo::FFmpeg::decode(file);
      const double t1 = process_cpu_seconds();
      if (!song) return state.SkipWithError(song.error().to_string().c_str());
      auto features = velmo::chroma_features(song->sample_array);
      const double t2 = process_cpu_seconds();
      if (!features) return state.SkipWithError(features.error().to_string().c_str());
      decode_cpu += t1 - t0;
      chroma_cpu += t2 - t1;
      audio += static_cast<double>(song->sample_array.size()) / velmo::SAMPLE_RATE;
    }
  }
  state.counters["decode_cpu_ms_per_audio_s"] = 1000 * decode_cpu / audio;
  state.counters["chroma_cpu_ms_per_audio_s"] = 1000 * chroma_cpu / audio;
  state.counters["chroma_over_decode"] = chroma_cpu / decode_cpu;
}
BENCHMARK(BM_ChromaAgainstDecoding)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Ten minutes of noise against ten minutes of music in the same iteration:
// what reading the frames again for the median costs.
void BM_ChromaNoiseAgainstMusic(benchmark::State& state) {
  velmo::init_fft_threads();
  if (!music().error.empty()) return state.SkipWithError(music().error.c_str());
  const std::size_t n = std::size_t{600} * velmo::SAMPLE_RATE;
  const auto tune = signal(false, n);
  const auto hiss = signal(true, n);
  double music_cpu = 0, noise_cpu = 0;
  for (auto _ : state) {
    const double t0 = process_cpu_seconds();
    auto a = velmo::chroma_features(tune);
    const double t1 = process_cpu_seconds();
    auto b = velmo::chroma_features(hiss);
    const double t2 = process_cpu_seconds();
    if (!a || !b) return state.SkipWithError("chroma failed");
    music_cpu += t1 - t0;
    noise_cpu += t2 - t1;
  }
  const double audio = 600.0 * static_cast<double>(state.iterations());
  state.counters["music_cpu_ms_per_audio_s"] = 1000 * music_cpu / audio;
  state.counters["noise_cpu_ms_per_audio_s"] = 1000 * noise_cpu / audio;
  state.counters["noise_over_music"] = noise_cpu / music_cpu;
}
BENCHMARK(BM_ChromaNoiseAgainstMusic)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The chroma of 60 minutes of music or noise: how far the resident
// high-water mark rises above what the process held with the 318 MB sample
// array in place. The whole analysis has 150 MB; the spectrogram held as a
// whole would be 1.2 GB.
void BM_ChromaPeakMemorySixtyMinutes(benchmark::State& state) {
  velmo::init_fft_threads();
  const bool is_noise = state.range(0) != 0;
  if (!is_noise && !music().error.empty()) return state.SkipWithError(music().error.c_str());
  const auto hour = signal(is_noise, std::size_t{3600} * velmo::SAMPLE_RATE);
  double above = 0;
  for (auto _ : state) {
    // Free heap pages left by earlier benchmarks would be reused without
    // showing in the high-water mark: hand them back first. Then writing 5
    // resets the mark to the present resident size.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = peak_rss_bytes();
    auto features = velmo::chroma_features(hour);
    above = peak_rss_bytes() - before;
    if (!features) return state.SkipWithError(features.error().to_string().c_str());
  }
  state.SetLabel(is_noise ? "noise" : "music");
  state.counters["samples_MB"] = static_cast<double>(hour.size() * sizeof(float)) / 1e6;
  state.counters["peak_above_samples_MB"] = above / 1e6;
  state.counters["within_150MB"] = above <= 150e6 ? 1 : 0;
}
BENCHMARK(BM_ChromaPeakMemorySixtyMinutes)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
