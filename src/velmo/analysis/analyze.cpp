#include "velmo/analysis/analyze.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "velmo/analysis/batch.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/core/thread.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/loudness.h"
#include "velmo/descriptors/mfcc.h"
#include "velmo/descriptors/spectral.h"
#include "velmo/descriptors/spectrum_feed.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/tempo.h"
#include "velmo/descriptors/zcr.h"

namespace velmo {
namespace {

// Runs one descriptor computation and keeps its result; an exception is
// turned into an AnalysisError here, at the thread's boundary.
template <class T, class F>
void run_descriptor(const char* name, const F& compute, std::span<const float> samples,
                    std::optional<Result<T>>& slot) noexcept {
  try {
    slot.emplace(compute(samples));
  } catch (const std::exception& e) {
    slot.emplace(analysis_error(fmt::format("the {} descriptor failed: {}", name, e.what())));
  } catch (...) {
    slot.emplace(analysis_error(fmt::format("the {} descriptor failed", name)));
  }
}

void append(std::vector<float>& values, std::span<const float> more) {
  values.insert(values.end(), more.begin(), more.end());
}

}  // namespace

DescriptorSet DescriptorSet::standard() {
  return DescriptorSet{
      .tempo = [](std::span<const float> s) { return tempo_feature(s); },
      .chroma = chroma_features,
      .spectral = [](std::span<const float> s) { return spectral_features(s); },
      .zcr = [](std::span<const float> s) -> Result<float> { return zcr_feature(s); },
      .loudness = [](std::span<const float> s) -> Result<std::vector<float>> { return loudness_features(s); },
  };
}

void DescriptorCrew::run(std::array<Job, SIZE> jobs) {
  if (!threads_) {
    try {
      threads_ = std::make_unique<std::array<Worker, SIZE>>();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  for (std::size_t i = 0; i < SIZE; ++i) (*threads_)[i].post(std::move(jobs[i]));
  for (auto& thread : *threads_) thread.wait();
}

Result<Analysis> analyze_with(std::span<const float> samples, const DescriptorSet& d, DescriptorCrew& crew,
                              std::optional<TimbreModel>* timbre) {
  if (samples.size() < MIN_SAMPLES) return analysis_error("empty or too short song.");
  // aubio and the chroma plan FFTW plans on the descriptor threads.
  init_fft_threads();

  std::optional<Result<float>> tempo;
  std::optional<Result<std::vector<float>>> chroma;
  std::optional<Result<std::array<std::vector<float>, 3>>> spectral;
  std::optional<Result<float>> zcr;
  std::optional<Result<std::vector<float>>> loudness;
  std::optional<Result<TimbreModel>> model;
  const bool with_timbre = timbre != nullptr;
  // run() returns once every computation has, before any result is looked at.
  crew.run({
      [&] { run_descriptor("tempo", d.tempo, samples, tempo); },
      [&] { run_descriptor("chroma", d.chroma, samples, chroma); },
      [&] { run_descriptor("spectral", d.spectral, samples, spectral); },
      [&] {
        run_descriptor("zero-crossing rate", d.zcr, samples, zcr);
        if (with_timbre) run_descriptor("timbre", timbre_model, samples, model);
      },
      [&] { run_descriptor("loudness", d.loudness, samples, loudness); },
  });

  if (!*tempo) return std::unexpected(std::move(tempo->error()));
  if (!*chroma) return std::unexpected(std::move(chroma->error()));
  if (!*spectral) return std::unexpected(std::move(spectral->error()));
  if (!*loudness) return std::unexpected(std::move(loudness->error()));
  if (!*zcr) return std::unexpected(std::move(zcr->error()));

  std::vector<float> values;
  values.reserve(NUMBER_FEATURES);
  values.push_back(**tempo);
  values.push_back(**zcr);
  for (const auto& pair : **spectral) append(values, pair);
  append(values, **loudness);
  append(values, **chroma);
  auto analysis = Analysis::from_values(values);
  if (!analysis) {
    return analysis_error(
        "Too many or too little features were provided at the end of\n"
        "                        the analysis.");
  }
  if (with_timbre) *timbre = *model ? std::optional<TimbreModel>(**model) : std::nullopt;
  return *analysis;
}

namespace {

// The standard descriptors on the crew's threads, with the warnings of the
// song named `song` (nothing: unnamed), and the timbre model when asked.
Result<Analysis> analyze_standard(std::span<const float> samples, DescriptorCrew& crew,
                                  const std::filesystem::path& song, std::optional<TimbreModel>* timbre) {
  bool beats_found = true;
  DescriptorSet set = DescriptorSet::standard();
  // Tempo reads its spectra from the spectral thread. Each end is moved
  // into its computation, so that it is gone once that returns or throws
  // and the other thread never waits on it.
  auto feed = SpectrumFeed::make();
  set.tempo = [&beats_found, &feed](std::span<const float> s) {
    return tempo_feature(s, std::move(feed.second), &beats_found);
  };
  set.spectral = [&feed](std::span<const float> s) {
    SpectrumFeed::Sender tempo = std::move(feed.first);
    return spectral_features(s, &tempo);
  };
  auto analysis = analyze_with(samples, set, crew, timbre);
  if (analysis && !beats_found) {
    if (song.empty()) {
      logger("velmo_audio::temporal").warn("Set tempo value to zero because no beats were found.");
    } else {
      logger("velmo_audio::temporal")
          .warn("Set tempo value to zero because no beats were found in file '{}'.", path_to_display(song));
    }
  }
  return analysis;
}

}  // namespace

Result<Analysis> analyze_samples(std::span<const float> samples, AnalysisContext& context,
                                 const std::filesystem::path& song, std::optional<TimbreModel>* timbre) {
  return analyze_standard(samples, context.descriptors(), song, timbre);
}

Result<Analysis> Song::analyze(std::span<const float> samples) {
  DescriptorCrew crew;
  return analyze_standard(samples, crew, {}, nullptr);
}

Result<Song> Song::try_from(PreAnalyzedSong&& pre) {
  AnalysisContext context;
  return song_from(std::move(pre), context);
}

Result<Song> song_from(PreAnalyzedSong&& pre, AnalysisContext& context) {
  std::optional<TimbreModel> timbre;
  auto analysis = analyze_samples(pre.sample_array, context, pre.path, &timbre);
  // The samples are released whatever the outcome; the rest moves over.
  std::vector<float>().swap(pre.sample_array);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  Song song;
  song.path = std::move(pre.path);
  song.artist = std::move(pre.artist);
  song.title = std::move(pre.title);
  song.album = std::move(pre.album);
  song.album_artist = std::move(pre.album_artist);
  song.track_number = std::move(pre.track_number);
  song.genre = std::move(pre.genre);
  song.duration = pre.duration;
  song.analysis = *analysis;
  song.features_version = FEATURES_VERSION;
  song.cue_info = std::nullopt;
  song.timbre = std::move(timbre);
  return song;
}

Result<PreAnalyzedSong> FFmpeg::decode(const std::filesystem::path& path) { return ffmpeg::decode_file(path); }

Result<PreAnalyzedSong> FFmpeg::read_tags(const std::filesystem::path& path) { return ffmpeg::read_tags(path); }

Result<Song> FFmpeg::analyze_path(const std::filesystem::path& path) {
  AnalysisContext context;
  return analyze_path(path, context);
}

Result<Song> FFmpeg::analyze_path(const std::filesystem::path& path, AnalysisContext& context) {
  auto decoded = ffmpeg::decode_file(path, context.decoding());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // On a batch worker, the worker's other thread may now decode the next path.
  if (decoded->sample_array.size() >= HAND_OVER_SAMPLES) context.samples_decoded();
  return song_from(std::move(*decoded), context);
}

}  // namespace velmo
