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
#include "velmo/core/sample_stream.h"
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
void run_descriptor(const char* name, const F& compute, std::optional<Result<T>>& slot) noexcept {
  try {
    slot.emplace(compute());
  } catch (const std::exception& e) {
    slot.emplace(analysis_error(fmt::format("the {} descriptor failed: {}", name, e.what())));
  } catch (...) {
    slot.emplace(analysis_error(fmt::format("the {} descriptor failed", name)));
  }
}

void append(std::vector<float>& values, std::span<const float> more) {
  values.insert(values.end(), more.begin(), more.end());
}

// What the five descriptor threads of one song give.
struct Results {
  std::optional<Result<float>> tempo;
  std::optional<Result<std::vector<float>>> chroma;
  std::optional<Result<std::array<std::vector<float>, 3>>> spectral;
  std::optional<Result<float>> zcr;
  std::optional<Result<std::vector<float>>> loudness;
  std::optional<Result<TimbreModel>> model;
};

// The song's analysis from every thread's result, once all have returned:
// the earliest error in the order tempo, chroma, spectral, loudness, zcr,
// else the values in AnalysisIndex order, and the timbre model when asked.
Result<Analysis> put_together(Results& r, std::optional<TimbreModel>* timbre) {
  if (!*r.tempo) return std::unexpected(std::move(r.tempo->error()));
  if (!*r.chroma) return std::unexpected(std::move(r.chroma->error()));
  if (!*r.spectral) return std::unexpected(std::move(r.spectral->error()));
  if (!*r.loudness) return std::unexpected(std::move(r.loudness->error()));
  if (!*r.zcr) return std::unexpected(std::move(r.zcr->error()));

  std::vector<float> values;
  values.reserve(NUMBER_FEATURES);
  values.push_back(**r.tempo);
  values.push_back(**r.zcr);
  for (const auto& pair : **r.spectral) append(values, pair);
  append(values, **r.loudness);
  append(values, **r.chroma);
  auto analysis = Analysis::from_values(values);
  if (!analysis) {
    return analysis_error(
        "Too many or too little features were provided at the end of\n"
        "                        the analysis.");
  }
  if (timbre) *timbre = r.model && *r.model ? std::optional<TimbreModel>(**r.model) : std::nullopt;
  return *analysis;
}

VelmoError stopped() { return VelmoError::analysis("the song's samples stopped before their end"); }

}  // namespace

DescriptorSet DescriptorSet::standard() {
  return DescriptorSet{
      .tempo = [](std::span<const float> s) { return tempo_feature(s); },
      .chroma = [](std::span<const float> s) { return chroma_features(s); },
      .spectral = [](std::span<const float> s) { return spectral_features(s); },
      .zcr = [](std::span<const float> s) -> Result<float> { return zcr_feature(s); },
      .loudness = [](std::span<const float> s) -> Result<std::vector<float>> { return loudness_features(s); },
  };
}

void DescriptorCrew::start(std::array<Job, SIZE> jobs) {
  if (!threads_) {
    try {
      threads_ = std::make_unique<std::array<Worker, SIZE>>();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  for (std::size_t i = 0; i < SIZE; ++i) (*threads_)[i].post(std::move(jobs[i]));
}

void DescriptorCrew::wait() {
  if (!threads_) return;
  for (auto& thread : *threads_) thread.wait();
}

void DescriptorCrew::run(std::array<Job, SIZE> jobs) {
  start(std::move(jobs));
  wait();
}

Result<Analysis> analyze_with(std::span<const float> samples, const DescriptorSet& d, DescriptorCrew& crew,
                              std::optional<TimbreModel>* timbre) {
  if (samples.size() < MIN_SAMPLES) return analysis_error("empty or too short song.");
  // aubio and the chroma plan FFTW plans on the descriptor threads.
  init_fft_threads();

  Results r;
  const bool with_timbre = timbre != nullptr;
  // run() returns once every computation has, before any result is looked at.
  crew.run({
      [&] {
        run_descriptor(
            "tempo", [&] { return d.tempo(samples); }, r.tempo);
      },
      [&] {
        run_descriptor(
            "chroma", [&] { return d.chroma(samples); }, r.chroma);
      },
      [&] {
        run_descriptor(
            "spectral", [&] { return d.spectral(samples); }, r.spectral);
      },
      [&] {
        run_descriptor(
            "zero-crossing rate", [&] { return d.zcr(samples); }, r.zcr);
        if (with_timbre)
          run_descriptor(
              "timbre", [&] { return timbre_model(samples); }, r.model);
      },
      [&] {
        run_descriptor(
            "loudness", [&] { return d.loudness(samples); }, r.loudness);
      },
  });
  return put_together(r, timbre);
}

namespace {

// The zero-crossing rate and, when asked, the timbre model, on one thread
// over one reading of the stream. The timbre model fails alone: an error or
// an exception of its own leaves the zero-crossing rate to go on.
void zcr_and_timbre(SampleStream& stream, Results& r, bool with_timbre) {
  run_descriptor(
      "zero-crossing rate",
      [&]() -> Result<float> {
        ZcrDesc zcr;
        TimbreFrames frames;
        bool timbre_going = with_timbre;
        const auto whole = read_to_end(stream, [&](std::span<const float> prefix, bool) {
          zcr.take(prefix);
          if (!timbre_going) return;
          run_descriptor(
              "timbre",
              [&]() -> Result<TimbreModel> {
                frames.take(prefix);
                return TimbreModel{};
              },
              r.model);
          timbre_going = r.model && *r.model;
        });
        if (!whole) return std::unexpected(stopped());
        if (timbre_going)
          run_descriptor(
              "timbre", [&] { return frames.model(*whole); }, r.model);
        return zcr.get_value();
      },
      r.zcr);
}

// The standard descriptors over the stream on the crew's threads, while
// `feed` runs on the calling thread: feed completes the stream (or gives
// the error that stops it), and the results are looked at once every
// thread has returned, on every path. Tempo reads its spectra from the
// spectral thread; each end of their feed is moved into its computation, so
// that it is gone once that returns and the other thread never waits on it.
Result<Analysis> analyze_standard(SampleStream& stream, DescriptorCrew& crew, const std::filesystem::path& song,
                                  std::optional<TimbreModel>* timbre, const std::function<Result<void>()>& feed) {
  // aubio and the chroma plan FFTW plans on the descriptor threads.
  init_fft_threads();
  Results r;
  bool beats_found = true;
  const bool with_timbre = timbre != nullptr;
  auto spectra = SpectrumFeed::make();
  // The chroma's second pass, which runs after the song's end, on every
  // thread that is done by then.
  ChromaPass pass;
  // Each job leaves the stream once it reads no more of it, then helps.
  auto reading = [&stream, &pass](auto body) {
    return [&stream, &pass, body]() mutable {
      body();
      stream.leave();
      pass.help();
    };
  };
  stream.begin(DescriptorCrew::SIZE);
  crew.start({
      reading([&] {
        run_descriptor(
            "tempo", [&] { return tempo_feature(std::move(spectra.second), &beats_found); }, r.tempo);
      }),
      [&] {
        run_descriptor(
            "chroma", [&] { return chroma_features(stream, &pass); }, r.chroma);
        // Closed on every path there; here too, should it have thrown first.
        pass.close();
        stream.leave();
      },
      reading([&] {
        run_descriptor(
            "spectral",
            [&] {
              SpectrumFeed::Sender tempo = std::move(spectra.first);
              return spectral_features(stream, &tempo);
            },
            r.spectral);
      }),
      reading([&] { zcr_and_timbre(stream, r, with_timbre); }),
      reading([&] {
        run_descriptor(
            "loudness",
            [&]() -> Result<std::vector<float>> {
              LoudnessDesc desc;
              if (!read_to_end(stream, [&](std::span<const float> p, bool complete) { desc.take(p, complete); })) {
                return std::unexpected(stopped());
              }
              return desc.get_value();
            },
            r.loudness);
      }),
  });
  Result<void> fed;
  {
    // However feed ends (an exception too), the threads stop reading and
    // are waited for before the stream and the results go.
    struct Ending {
      SampleStream& stream;
      DescriptorCrew& crew;
      ~Ending() {
        stream.fail();
        crew.wait();
      }
    } ending{stream, crew};
    fed = feed();
  }
  if (!fed) return std::unexpected(std::move(fed.error()));
  auto analysis = put_together(r, timbre);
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

// The standard descriptors over samples in memory.
Result<Analysis> analyze_whole(std::span<const float> samples, DescriptorCrew& crew, const std::filesystem::path& song,
                               std::optional<TimbreModel>* timbre) {
  if (samples.size() < MIN_SAMPLES) return analysis_error("empty or too short song.");
  SampleStream stream;
  return analyze_standard(stream, crew, song, timbre, [&]() -> Result<void> {
    stream.complete(samples);
    return {};
  });
}

// The song of a decoded file with its analysis; the samples are released.
Song assembled(PreAnalyzedSong&& pre, const Analysis& analysis, std::optional<TimbreModel> timbre) {
  std::vector<float>().swap(pre.sample_array);
  Song song;
  song.path = std::move(pre.path);
  song.artist = std::move(pre.artist);
  song.title = std::move(pre.title);
  song.album = std::move(pre.album);
  song.album_artist = std::move(pre.album_artist);
  song.track_number = std::move(pre.track_number);
  song.genre = std::move(pre.genre);
  song.duration = pre.duration;
  song.analysis = analysis;
  song.features_version = FEATURES_VERSION;
  song.cue_info = std::nullopt;
  song.timbre = std::move(timbre);
  return song;
}

}  // namespace

Result<Analysis> analyze_samples(std::span<const float> samples, AnalysisContext& context,
                                 const std::filesystem::path& song, std::optional<TimbreModel>* timbre) {
  return analyze_whole(samples, context.descriptors(), song, timbre);
}

Result<Analysis> Song::analyze(std::span<const float> samples) {
  DescriptorCrew crew;
  return analyze_whole(samples, crew, {}, nullptr);
}

Result<Song> Song::try_from(PreAnalyzedSong&& pre) {
  AnalysisContext context;
  return song_from(std::move(pre), context);
}

Result<Song> song_from(PreAnalyzedSong&& pre, AnalysisContext& context) {
  std::optional<TimbreModel> timbre;
  auto analysis = analyze_samples(pre.sample_array, context, pre.path, &timbre);
  if (!analysis) {
    // The samples are released whatever the outcome.
    std::vector<float>().swap(pre.sample_array);
    return std::unexpected(std::move(analysis.error()));
  }
  return assembled(std::move(pre), *analysis, std::move(timbre));
}

Result<PreAnalyzedSong> FFmpeg::decode(const std::filesystem::path& path) { return ffmpeg::decode_file(path); }

Result<PreAnalyzedSong> FFmpeg::read_tags(const std::filesystem::path& path) { return ffmpeg::read_tags(path); }

Result<Song> FFmpeg::analyze_path(const std::filesystem::path& path) {
  AnalysisContext context;
  return analyze_path(path, context);
}

Result<Song> FFmpeg::analyze_path(const std::filesystem::path& path, AnalysisContext& context) {
  // The descriptors start first and wait on the stream: a long file's
  // samples are read as they are decoded, any other file's once decoded.
  SampleStream stream;
  std::optional<Result<PreAnalyzedSong>> decoded;
  std::optional<TimbreModel> timbre;
  auto analysis = analyze_standard(stream, context.descriptors(), path, &timbre, [&]() -> Result<void> {
    decoded.emplace(ffmpeg::decode_file(path, context.decoding(), &stream));
    if (!*decoded) return std::unexpected(decoded->error());
    const std::vector<float>& samples = (**decoded).sample_array;
    // On a batch worker, the worker's other thread may now decode the next path.
    if (samples.size() >= HAND_OVER_SAMPLES) context.samples_decoded();
    if (samples.size() < MIN_SAMPLES) return analysis_error("empty or too short song.");
    stream.complete(samples);
    return {};
  });
  if (!*decoded) return std::unexpected(std::move(decoded->error()));
  // The array moved while it was read (the song is longer than its
  // container said): it is read again whole.
  if (stream.abandoned()) return song_from(std::move(**decoded), context);
  if (!analysis) {
    std::vector<float>().swap((**decoded).sample_array);
    return std::unexpected(std::move(analysis.error()));
  }
  return assembled(std::move(**decoded), *analysis, std::move(timbre));
}

}  // namespace velmo
