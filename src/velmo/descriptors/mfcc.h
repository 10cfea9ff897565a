#pragma once
// The timbre of a song: its mel-frequency cepstral coefficients (MFCCs),
// summarised as one Gaussian over the song's frames.
//
// Per frame of FRAME_SIZE samples at SAMPLE_RATE (46 ms), FRAME_HOP apart
// (23 ms), Hann-windowed:
// - the power spectrum of a real FFT (FFT bins 0 to FRAME_SIZE/2);
// - MEL_BANDS triangular filters, equally spaced on the mel scale
//   (2595·log10(1 + f/700)) from 0 Hz to half the sample rate, each with a
//   peak of 1;
// - the natural logarithm of each band's energy plus LOG_FLOOR;
// - the orthonormal DCT-II of the 40 logarithms, of which coefficients 0
//   to TIMBRE_COEFFICIENTS − 1 are kept (coefficient 0, the frame's overall
//   level, measured better on labelled music with it than without).
// Frames whose mean power is below SILENCE_POWER (about −90 dBFS) are
// skipped, unless the whole song is that quiet; then every frame counts.
// The summary is the frames' mean and their covariance (divisor n − 1, 0
// with a single frame).

#include <cstddef>
#include <memory>
#include <span>

#include "velmo/core/error.h"
#include "velmo/core/timbre.h"

namespace velmo {

class MfccDesc {
 public:
  static constexpr std::size_t FRAME_SIZE = 1024;
  static constexpr std::size_t FRAME_HOP = 512;
  static constexpr std::size_t MEL_BANDS = 40;
  static constexpr std::size_t BINS = FRAME_SIZE / 2 + 1;
  static constexpr float LOG_FLOOR = 1e-10f;
  static constexpr float SILENCE_POWER = 1e-9f;

  // The Gaussian of the song's frames; a song shorter than one frame fails
  // with an AnalysisError.
  static Result<TimbreModel> model(std::span<const float> samples);
};

// MfccDesc::model fed as a song's samples come, so that the frames are
// transformed while the song is still being decoded: take() walks every
// frame lying wholly in `prefix` (the song's first samples, more of them at
// each call) not taken before, and model() the rest of the whole song, then
// gives what MfccDesc::model gives for it, bit for bit. Used by one thread.
class TimbreFrames {
 public:
  TimbreFrames();
  TimbreFrames(TimbreFrames&&) noexcept;
  TimbreFrames& operator=(TimbreFrames&&) noexcept;
  ~TimbreFrames();

  void take(std::span<const float> prefix);
  Result<TimbreModel> model(std::span<const float> samples);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MfccDesc::model, as the analysis's timbre thread runs it.
Result<TimbreModel> timbre_model(std::span<const float> samples);

}  // namespace velmo
