#include "velmo/analysis/analyze.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "velmo/analysis/batch.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/thread.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/loudness.h"
#include "velmo/descriptors/spectral.h"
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

// The descriptor threads of one analysing thread: one per computation,
// started together and kept for the owner's life, so that no thread is
// started per song and each computation's thread keeps its descriptor's
// FFT objects from song to song. Used by its owner thread only.
class DescriptorCrew {
 public:
  static constexpr std::size_t SIZE = 5;
  using Job = std::function<void()>;

  DescriptorCrew() {
    for (std::size_t i = 0; i < SIZE; ++i) threads_[i] = spawn_or_abort([this, i] { serve(i); });
  }
  DescriptorCrew(const DescriptorCrew&) = delete;
  DescriptorCrew& operator=(const DescriptorCrew&) = delete;
  ~DescriptorCrew() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    // The jthreads join here.
  }

  // Runs jobs[i] on thread i, all side by side, and returns once every one
  // has returned. The jobs must not throw.
  void run(const std::array<Job, SIZE>& jobs) {
    std::unique_lock lock(mutex_);
    jobs_ = &jobs;
    running_ = SIZE;
    ++round_;
    start_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
    jobs_ = nullptr;
  }

 private:
  void serve(std::size_t i) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      start_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      const Job& job = (*jobs_)[i];
      lock.unlock();
      job();
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::array<Job, SIZE>* jobs_ = nullptr;
  std::size_t round_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // Last, so that the threads are joined before the state they use goes.
  std::array<std::jthread, SIZE> threads_;
};

std::unique_ptr<DescriptorCrew>& thread_crew() {
  thread_local std::unique_ptr<DescriptorCrew> crew;
  return crew;
}

void append(std::vector<float>& values, std::span<const float> more) {
  values.insert(values.end(), more.begin(), more.end());
}

}  // namespace

DescriptorSet DescriptorSet::standard() {
  return DescriptorSet{
      .tempo = tempo_feature,
      .chroma = chroma_features,
      .spectral = spectral_features,
      .zcr = [](std::span<const float> s) -> Result<float> { return zcr_feature(s); },
      .loudness = [](std::span<const float> s) -> Result<std::vector<float>> { return loudness_features(s); },
  };
}

Result<Analysis> analyze_with(std::span<const float> samples, const DescriptorSet& d) {
  if (samples.size() < MIN_SAMPLES) return analysis_error("empty or too short song.");
  // aubio and the chroma plan FFTW plans on the descriptor threads.
  init_fft_threads();

  std::optional<Result<float>> tempo;
  std::optional<Result<std::vector<float>>> chroma;
  std::optional<Result<std::array<std::vector<float>, 3>>> spectral;
  std::optional<Result<float>> zcr;
  std::optional<Result<std::vector<float>>> loudness;
  // A thread that cannot start ends the program (the crew's threads borrow
  // the samples, so the call can neither return nor unwind). run() returns
  // once every computation has, before any result is looked at.
  auto& crew = thread_crew();
  if (!crew) crew = std::make_unique<DescriptorCrew>();
  crew->run({
      [&] { run_descriptor("tempo", d.tempo, samples, tempo); },
      [&] { run_descriptor("chroma", d.chroma, samples, chroma); },
      [&] { run_descriptor("spectral", d.spectral, samples, spectral); },
      [&] { run_descriptor("zero-crossing rate", d.zcr, samples, zcr); },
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
  return *analysis;
}

void release_descriptor_threads() { thread_crew().reset(); }

Result<Analysis> Song::analyze(std::span<const float> samples) {
  return analyze_with(samples, DescriptorSet::standard());
}

Result<Song> Song::try_from(PreAnalyzedSong&& pre) {
  auto analysis = analyze(pre.sample_array);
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
  return song;
}

Result<PreAnalyzedSong> FFmpeg::decode(const std::filesystem::path& path) { return ffmpeg::decode_file(path); }

Result<Song> FFmpeg::analyze_path(const std::filesystem::path& path) {
  auto decoded = decode(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // On a batch worker, the worker's other thread may now decode the next path.
  if (decoded->sample_array.size() >= HAND_OVER_SAMPLES) samples_decoded();
  return Song::try_from(std::move(*decoded));
}

}  // namespace velmo
