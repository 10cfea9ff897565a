#pragma once
// The analysis driver's descriptor set, exposed so that tests can run the
// driver over stand-in descriptors (failing ones, ones that give the wrong
// number of values). Song::analyze runs the standard set.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/memory_budget.h"
#include "velmo/core/song.h"
#include "velmo/core/thread.h"
#include "velmo/decode/ffmpeg.h"

namespace velmo {

// One computation per descriptor thread; each is given the whole sample
// array, read-only, and runs on a thread of its own.
struct DescriptorSet {
  std::function<Result<float>(std::span<const float>)> tempo;
  std::function<Result<std::vector<float>>(std::span<const float>)> chroma;
  // Centroid, roll-off and flatness, each [mean, standard deviation].
  std::function<Result<std::array<std::vector<float>, 3>>(std::span<const float>)> spectral;
  std::function<Result<float>(std::span<const float>)> zcr;
  std::function<Result<std::vector<float>>(std::span<const float>)> loudness;

  // The descriptors of the velmo_descriptors library, each on its own
  // (Song::analyze runs tempo on the spectral thread's spectra instead).
  static DescriptorSet standard();
};

// The descriptor threads of one analysing thread: one per computation,
// started together with its first song and kept, so that no thread is
// started per song and each computation's thread keeps its descriptor's
// FFT objects from song to song. Joined with the object. Used by its owner
// thread only.
class DescriptorCrew {
 public:
  static constexpr std::size_t SIZE = 5;
  using Job = std::function<void()>;

  // Runs jobs[i] on thread i, all side by side, and returns once every one
  // has returned. The jobs must not throw. A thread that cannot be started
  // ends the program (the jobs borrow the caller's data, so the call can
  // neither return nor unwind while one runs).
  void run(std::array<Job, SIZE> jobs);
  // The two halves of run(): jobs[i] started on thread i, and the wait
  // for all of them, which must follow before the jobs' data goes and
  // before the next start.
  void start(std::array<Job, SIZE> jobs);
  void wait();

 private:
  std::unique_ptr<std::array<Worker, SIZE>> threads_;
};

// What one analysing thread keeps from song to song (its resampler and
// descriptor threads) and what its caller lends it: the admission asked
// before a song's samples are allocated, what to call once a long file's
// samples are decoded and only their analysis is left (a batch worker's
// other thread may then begin the next path), and what tells whether a
// file may decode with frame threads (ffmpeg::DecodeContext). Used by its
// owner thread only.
class AnalysisContext {
 public:
  explicit AnalysisContext(SampleAdmission* admission = nullptr, std::function<void()> on_samples_decoded = {},
                           std::function<bool()> spare_cores = {})
      : decoding_(admission, std::move(spare_cores)), on_samples_decoded_(std::move(on_samples_decoded)) {}

  ffmpeg::DecodeContext& decoding() { return decoding_; }
  DescriptorCrew& descriptors() { return descriptors_; }

  // Tells the caller that the path's samples are decoded; nothing when it
  // gave no hook.
  void samples_decoded() {
    if (on_samples_decoded_) on_samples_decoded_();
  }

 private:
  ffmpeg::DecodeContext decoding_;
  DescriptorCrew descriptors_;
  std::function<void()> on_samples_decoded_;
};

// Song::analyze over the given descriptors, on the crew's threads: refuses
// fewer than MIN_SAMPLES samples; runs the five computations side by side
// (tempo, chroma, spectral, zcr, loudness); waits for all of them on every
// path; takes the results in the order tempo, chroma, spectral, loudness,
// zcr so that the earliest error wins; and assembles the values in
// AnalysisIndex order. A computation that throws gives an AnalysisError
// instead of ending the process. With `timbre`, the timbre model
// (velmo/descriptors/mfcc.h) is computed from the same samples after the
// zero-crossing rate on its thread (the lightest of the five) and set
// there; a model that
// cannot be made leaves it empty and fails nothing (the song keeps its
// features, and `update --timbre` tries again).
Result<Analysis> analyze_with(std::span<const float> samples, const DescriptorSet& descriptors, DescriptorCrew& crew,
                              std::optional<TimbreModel>* timbre = nullptr);

// Song::analyze on the context's descriptor threads, with the timbre model
// when `timbre` is given. Its warnings (no beat found, say) name the song
// by `song`, when given.
Result<Analysis> analyze_samples(std::span<const float> samples, AnalysisContext& context,
                                 const std::filesystem::path& song = {}, std::optional<TimbreModel>* timbre = nullptr);

// Song::try_from on the context's descriptor threads.
Result<Song> song_from(PreAnalyzedSong&& pre, AnalysisContext& context);

}  // namespace velmo
