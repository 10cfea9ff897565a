// CPU cost of the analysis against the decoding of the same files, per
// descriptor, and the peak memory of analysing an hour of audio.
//
// The corpus is the folder VELMIX_BENCH_CORPUS (default: the Ogg music of
// Debian's extremetuxracer-data, which bench/run.sh installs). Every figure
// is CPU time of the whole process (all threads) divided by the seconds of
// audio processed, so runs on machines of different speed compare through
// the ratios, not the absolute numbers.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/song.h"
#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/loudness.h"
#include "velmo/descriptors/spectral.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/tempo.h"
#include "velmo/descriptors/zcr.h"

namespace fs = std::filesystem;

namespace {

using velmix_bench::corpus_dir;
using velmix_bench::corpus_files;
using velmix_bench::peak_rss_bytes;
using velmix_bench::process_cpu_seconds;

struct Corpus {
  std::vector<fs::path> files;
  std::vector<std::vector<float>> samples;  // one decoded array per file
  double seconds = 0;
  std::string error;
};

// Decoded once for the whole run.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.files = corpus_files();
    if (c.files.empty()) {
      c.error = "no audio files in " + corpus_dir().string() + " (bench/run.sh installs extremetuxracer-data)";
      return c;
    }
    for (const auto& file : c.files) {
      auto song = velmo::FFmpeg::decode(file);
      if (!song) {
        c.error = song.error().to_string();
        return c;
      }
      c.seconds += static_cast<double>(song->sample_array.size()) / velmo::SAMPLE_RATE;
      c.samples.push_back(std::move(song->sample_array));
    }
    return c;
  }();
  return c;
}

// Decoding and analysing every corpus file, timed apart within each
// iteration, so that the ratio compares the two on the same machine and run.
void BM_AnalysisAgainstDecoding(benchmark::State& state) {
  velmo::init_fft_threads();
  const auto& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  double decode_cpu = 0, analysis_cpu = 0, cli_cpu = 0;
  for (auto _ : state) {
    for (const auto& file : c.files) {
      // The ffmpeg command line decoding the same file on one core.
      auto cli =
          velmix_bench::run_child({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-threads", "1", "-i", file.string(),
                                   "-ac", "1", "-ar", "22050", "-c:a", "pcm_f32le", "-f", "null", "-"});
      if (cli.status != 0) return state.SkipWithError("the ffmpeg command line failed");
      cli_cpu += cli.cpu_seconds;
      const double t0 = process_cpu_seconds();
      auto song = velmo::FFmpeg::decode(file);
      const double t1 = process_cpu_seconds();
      if (!song) return state.SkipWithError(song.error().to_string().c_str());
      auto analysis = velmo::Song::analyze(song->sample_array);
      const double t2 = process_cpu_seconds();
      if (!analysis) return state.SkipWithError(analysis.error().to_string().c_str());
      benchmark::DoNotOptimize(analysis);
      decode_cpu += t1 - t0;
      analysis_cpu += t2 - t1;
    }
  }
  const double audio = c.seconds * static_cast<double>(state.iterations());
  state.counters["decode_cpu_ms_per_audio_s"] = 1000 * decode_cpu / audio;
  state.counters["analysis_cpu_ms_per_audio_s"] = 1000 * analysis_cpu / audio;
  state.counters["analysis_over_decode"] = analysis_cpu / decode_cpu;
  state.counters["ffmpeg_cli_cpu_ms_per_audio_s"] = 1000 * cli_cpu / audio;
  state.counters["analysis_over_ffmpeg_cli"] = analysis_cpu / cli_cpu;
  state.counters["audio_s"] = c.seconds;
}
BENCHMARK(BM_AnalysisAgainstDecoding)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One descriptor's thread body (or the whole analysis) over every file.
void run_descriptor(benchmark::State& state, const std::function<bool(std::span<const float>)>& body) {
  velmo::init_fft_threads();
  const auto& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = process_cpu_seconds();
    for (const auto& samples : c.samples) {
      if (!body(samples)) return state.SkipWithError("descriptor failed");
    }
    cpu += process_cpu_seconds() - t0;
  }
  state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / (c.seconds * static_cast<double>(state.iterations()));
}

bool tempo(std::span<const float> s) { return benchmark::DoNotOptimize(velmo::tempo_feature(s)), true; }
bool chroma(std::span<const float> s) { return velmo::chroma_features(s).has_value(); }
bool spectral(std::span<const float> s) { return velmo::spectral_features(s).has_value(); }
bool zcr(std::span<const float> s) {
  benchmark::DoNotOptimize(velmo::zcr_feature(s));
  return true;
}
bool loudness(std::span<const float> s) {
  benchmark::DoNotOptimize(velmo::loudness_features(s));
  return true;
}
bool analysis(std::span<const float> s) { return velmo::Song::analyze(s).has_value(); }

BENCHMARK_CAPTURE(run_descriptor, tempo, tempo)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_descriptor, chroma, chroma)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(run_descriptor, spectral, spectral)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(run_descriptor, zcr, zcr)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_descriptor, loudness, loudness)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(run_descriptor, whole_analysis, analysis)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Analyses 60 minutes of music (the corpus repeated) and reports how far the
// peak resident memory rose above what the process held with the sample
// array in place. Budget: 150 MB above the samples.
void BM_PeakMemorySixtyMinutes(benchmark::State& state) {
  velmo::init_fft_threads();
  const auto& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::vector<float> hour(static_cast<std::size_t>(3600) * velmo::SAMPLE_RATE);
  for (std::size_t filled = 0; filled < hour.size();) {
    for (const auto& s : c.samples) {
      const std::size_t n = std::min(s.size(), hour.size() - filled);
      std::copy_n(s.begin(), n, hour.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += n;
    }
  }
  double above = 0;
  for (auto _ : state) {
    // Hand freed heap pages back first, so that pages earlier benchmarks
    // freed are not reused unseen; then writing 5 resets the high-water
    // mark to the present resident size.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = peak_rss_bytes();
    auto result = velmo::Song::analyze(hour);
    above = peak_rss_bytes() - before;
    if (!result) return state.SkipWithError(result.error().to_string().c_str());
  }
  state.counters["samples_MB"] = static_cast<double>(hour.size() * sizeof(float)) / 1e6;
  state.counters["peak_above_samples_MB"] = above / 1e6;
  state.counters["within_150MB"] = above <= 150e6 ? 1 : 0;
}
BENCHMARK(BM_PeakMemorySixtyMinutes)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
