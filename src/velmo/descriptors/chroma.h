#pragma once
// Chroma: how each 0.1 s frame's spectral energy is shared among the twelve
// pitch classes (row 0 = C, ..., row 9 = A), after shifting the pitch-class
// filters by the recording's estimated deviation from A = 440 Hz; and the
// ten interval and triad features derived from it.
//
// Unit and range: a chromagram column holds twelve non-negative values that
// sum to 1 (or are all 0 for a frame without energy). The features are mean
// per-frame template scores, nominally in [0, 0.12], rescaled to [-1, 1]
// with rescale_feature and not clamped.

#include <Eigen/Core>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/sample_stream.h"

namespace velmo {

// 12 rows (pitch classes) by one column per analysed frame, in signal order.
using Chromagram = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

// The second pass of one song's chroma, shared among threads: the chroma
// thread opens it once the tuning is known and takes blocks of frames; any
// thread done with its own work for the song may help() and take blocks
// too (a song of some 50 s or more: a shorter one's pass never opens).
// Each block's columns are computed as the chroma thread would compute
// them, so the chromagram does not depend on who took what. Any thread.
class ChromaPass {
 public:
  ChromaPass() = default;
  ChromaPass(const ChromaPass&) = delete;
  ChromaPass& operator=(const ChromaPass&) = delete;

  // Waits until the pass opens, takes blocks until none is left, and
  // returns; at once when the pass is over or will not open (the song
  // failed or was too short).
  void help();

  struct Work;
  // The chroma thread: the pass is open, its blocks in `work`.
  void open(Work& work);
  // The chroma thread: the pass is over, opened or not; returns once no
  // helper takes a block any more.
  void close();

 private:
  enum class State { Waiting, Open, Closed };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  Work* work_ = nullptr;
  std::size_t inside_ = 0;
};

class ChromaDesc {
 public:
  // Fails unless n_chroma is 12: the pitch-class filters and the feature
  // templates are defined for twelve classes only. `held_peaks`: how many
  // tuning peaks are held at once (chroma_detail::TuningSelector); beyond
  // them the frames are scanned again. The result does not depend on it.
  static constexpr std::size_t HELD_PEAKS = std::size_t{1} << 20;
  static Result<ChromaDesc> create(uint32_t sample_rate, uint32_t n_chroma, std::size_t held_peaks = HELD_PEAKS);

  // Appends the chromagram of `signal` (one column per 2205 samples,
  // rounded up) to the accumulated one. Needs at least 4097 samples; only
  // reads them. The first pass (the tuning) and the second (the
  // chromagram) read every frame's spectrum: for a signal of up to about
  // four minutes (held_spectra_bytes in velmo/core/memory_budget.h) each
  // frame is transformed once and the spectra held in between (16 KiB a
  // frame, at most 40 MiB, in room the calling thread keeps from song to
  // song until a longer one); for a longer one each frame's FFT is computed
  // again when needed (two or three times). Memory besides: the chromagram
  // (96 bytes a frame) and at most about 20 MB.
  Result<void> do_(std::span<const float> signal);
  // The same over a stream, as its samples are written: the first pass
  // scans the frames already written at each wake-up, the rest and the
  // second pass follow once the song is complete, with the values of the
  // whole array. The spectra are held when the most the array holds
  // allows. A stream that stops fails with an AnalysisError.
  // With `pass`, the second pass's blocks are shared with its helpers; the
  // pass is closed on every path.
  Result<void> do_(SampleStream& stream, ChromaPass* pass = nullptr);

  // The ten features Chroma1..Chroma10 of the accumulated chromagram
  // (chroma_interval_features below).
  std::vector<float> get_value() const;

  const Chromagram& chromagram() const { return chromagram_; }
  // The tuning estimate of the last do_ call, in semitones: -0.5 to 0.49 in
  // steps of 0.01 (0 before any call and for a signal without peaks).
  double tuning() const { return tuning_; }

 private:
  ChromaDesc(uint32_t sample_rate, std::size_t held_peaks);

  uint32_t sample_rate_;
  std::size_t held_peaks_;
  Chromagram chromagram_;
  double tuning_ = 0.0;
};

// The ten features Chroma1..Chroma10 of a chromagram of 12 rows: each
// column sharpened (exp(15·x)) and normalised to sum 1, each interval or
// triad template scored over its twelve transpositions, the scores averaged
// over the columns and rescaled from [0, 0.12]. NaN without columns.
std::vector<float> chroma_interval_features(const Chromagram& chromagram);

// The chroma thread's work for one song: a ChromaDesc at SAMPLE_RATE with 12
// bins, do_ once over the whole signal, then get_value. Runs on the calling
// thread; the samples are only read.
Result<std::vector<float>> chroma_features(std::span<const float> samples);
// The same over a stream (ChromaDesc::do_), the second pass shared on
// `pass` when given (closed on every path).
Result<std::vector<float>> chroma_features(SampleStream& stream, ChromaPass* pass = nullptr);

}  // namespace velmo
