#pragma once
// Spectral shape of the song, per 512-sample window of aubio's phase vocoder
// (hop 128, aubio's "hanningz" window), reduced to a mean and a population
// standard deviation over the song:
// - centroid: the spectrum's centre of mass, in Hz;
// - roll-off: the frequency below which 95 % of the spectral energy lies, in Hz;
// - flatness: geometric over arithmetic mean of the magnitudes, a ratio in [0, 1].
// Centroid and roll-off are rescaled from [0, 11025] Hz, flatness from [0, 1],
// to [−1, 1] without clamping.
//
// The phase vocoder is aubio's pvoc without its phases (MagnitudeVocoder),
// so the magnitudes are bit for bit those of aubio_pvoc_do. Every second
// step's magnitudes are the tempo descriptor's too (spectrum_feed.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/sample_stream.h"
#include "velmo/descriptors/aubio_ptr.h"
#include "velmo/descriptors/spectrum_feed.h"
#include "velmo/descriptors/vocoder.h"

namespace velmo {

class SpectralDesc {
 public:
  static constexpr std::size_t WINDOW_SIZE = 512;
  static constexpr std::size_t HOP_SIZE = 128;
  // Bins of the spectrum handed to aubio: bins 0 to 254 of the FFT, then the
  // magnitude at half the sample rate in the last one.
  static constexpr std::size_t BINS = 256;
  static constexpr float MAX_FREQUENCY = 11025.0f;

  // Creates, in this order, the centroid descriptor, the roll-off descriptor
  // and the phase vocoder (aubio's FFT and window); the first that aubio does
  // not give stops creation with its AnalysisError (objects already made are
  // released).
  static Result<SpectralDesc> create(uint32_t sample_rate);

  SpectralDesc(SpectralDesc&&) noexcept;
  SpectralDesc& operator=(SpectralDesc&&) noexcept;
  ~SpectralDesc();

  // Back to the state create() gives, keeping the aubio objects: the lists
  // emptied and the vocoder's frame zeroed. The next song's values are bit
  // for bit those of a new descriptor.
  void reset();

  // Analyses one window of exactly WINDOW_SIZE samples and appends one value
  // to each list. Consecutive calls must be windows HOP_SIZE apart, in signal
  // order: the phase vocoder takes each window's first hop into its frame.
  Result<void> do_(std::span<const float> chunk);

  // The phase vocoder's step alone, appending nothing: for the tempo
  // descriptor's last window, whose frame ends before the last spectral
  // window would. Reads the first HOP_SIZE samples of `chunk` only.
  void step(std::span<const float> chunk);

  // [rescaled mean, rescaled standard deviation] of the per-window values.
  std::vector<float> get_centroid() const;
  std::vector<float> get_rolloff() const;
  std::vector<float> get_flatness() const;

  // The magnitudes of the last window analysed: bins 0 to 254 of its FFT,
  // then the magnitude at half the sample rate.
  std::span<const float, BINS> magnitudes() const { return std::span<const float, BINS>(spectrum_.data(), BINS); }
  // The last step's magnitudes in full: bins 0 to 256 of its FFT.
  std::span<const float, SpectrumFeed::BINS> step_magnitudes() const { return step_magnitudes_; }

  // Per-window values, in signal order (Hz, Hz, ratio).
  const std::vector<float>& centroids() const { return centroids_; }
  const std::vector<float>& rolloffs() const { return rolloffs_; }
  const std::vector<float>& flatnesses() const { return flatnesses_; }

  // Geometric over arithmetic mean of the magnitudes, 0 as soon as one is 0.
  // The geometric mean is formed from a mantissa product and an exponent sum
  // so that it neither underflows nor overflows.
  static float flatness(std::span<const float, BINS> magnitudes);
  // A roll-off bin count from aubio in Hz, the count capped at BINS.
  static float rolloff_frequency(float bins, uint32_t sample_rate);

 private:
  SpectralDesc(uint32_t sample_rate, aubio::Specdesc centroid, aubio::Specdesc rolloff, MagnitudeVocoder vocoder);

  std::vector<float> centroids_;
  std::vector<float> rolloffs_;
  std::vector<float> flatnesses_;
  MagnitudeVocoder vocoder_;
  uint32_t sample_rate_;
  aubio::Specdesc centroid_desc_;
  aubio::Specdesc rolloff_desc_;
  // Magnitudes (first BINS floats) and phases (last BINS floats, always 0:
  // centroid and roll-off read only the magnitudes) of the current window.
  std::vector<float> spectrum_ = std::vector<float>(2 * BINS);
  // The vocoder's last output, every bin.
  std::array<float, SpectrumFeed::BINS> step_magnitudes_{};
};

// The spectral thread: a descriptor at SAMPLE_RATE (the calling thread's
// own, made on its first song and reset for each further one), every window
// fed, then {get_centroid, get_rolloff, get_flatness} in this order. With
// `tempo`, the magnitudes of every tempo window (SpectrumFeed::frames) are
// pushed to it in signal order and it is finished, or, when the
// descriptor cannot be made, failed with the error returned.
Result<std::array<std::vector<float>, 3>> spectral_features(std::span<const float> samples,
                                                            SpectrumFeed::Sender* tempo = nullptr);

// The same over a stream, as its samples are written: the windows already
// written are fed at each wake-up, the rest once the song is complete, so
// that the values are those of the whole array. A stream that stops fails
// the descriptor (and `tempo`) with an AnalysisError.
Result<std::array<std::vector<float>, 3>> spectral_features(SampleStream& stream,
                                                            SpectrumFeed::Sender* tempo = nullptr);

}  // namespace velmo
