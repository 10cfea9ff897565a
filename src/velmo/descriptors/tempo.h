#pragma once
// Tempo: the song's typical tempo in beats per minute, the median of aubio's
// tempo estimates taken at each beat aubio's "specflux" beat tracker reports
// (512-sample windows, hop 256, SAMPLE_RATE). Nominal range [0, 206] BPM,
// rescaled to [−1, 1] as 2·median/206 − 1 without clamping; −1 (a tempo of 0)
// when no beat is found.
//
// The beat tracker is aubio's tempo object taken apart: its own onset
// function, peak picker and beat tracking, fed by MagnitudeVocoder instead of
// aubio's phase vocoder, whose phases the onset function never reads; in the
// analysis, by the spectral descriptor's vocoder (spectrum_feed.h). The
// beats and tempi are bit for bit those of aubio_tempo_do and
// aubio_tempo_get_bpm.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/descriptors/aubio_ptr.h"
#include "velmo/descriptors/spectrum_feed.h"
#include "velmo/descriptors/vocoder.h"

namespace velmo {

class BPMDesc {
 public:
  static constexpr std::size_t WINDOW_SIZE = 512;
  static constexpr std::size_t HOP_SIZE = 256;
  static constexpr float MAX_TEMPO = 206.0f;

  // Creates the tempo tracker; an AnalysisError "error while loading aubio
  // tempo object: ..." when aubio gives one of its parts not.
  static Result<BPMDesc> create();

  BPMDesc(BPMDesc&&) noexcept;
  BPMDesc& operator=(BPMDesc&&) noexcept;
  ~BPMDesc();

  // Back to the state create() gives for the next song. The vocoder (and its
  // FFT) is kept; the onset function, peak picker and beat tracker, whose
  // state aubio cannot reset, are made anew (none of them takes aubio's FFT
  // lock). On failure the descriptor is unusable until a reset succeeds.
  Result<void> reset();

  // Feeds one window of exactly WINDOW_SIZE samples; consecutive calls must
  // be windows HOP_SIZE apart, in signal order, each fed once (the tracker
  // keeps state across calls). When a beat falls in the window's first hop
  // (and the window is not silent), the current tempo estimate is collected.
  void do_(std::span<const float> chunk);
  // The same, with the window's magnitudes given (the vocoder's output for
  // the same window, from another vocoder) instead of computed: the
  // descriptor's own vocoder is left untouched, so a song is fed one way
  // or the other throughout.
  void do_(std::span<const float> chunk, std::span<const float, SpectrumFeed::BINS> magnitudes);

  // The rescaled median of the collected tempi; −1 when nothing was
  // collected (the caller, who knows the song, warns of it).
  float get_value() const;

  const std::vector<float>& tempi() const { return tempi_; }

  // The rescaled median of a list of tempi; −1 when empty.
  static float rescaled_median(std::span<const float> tempi);

 private:
  explicit BPMDesc(MagnitudeVocoder vocoder);

  // One step of aubio_tempo_do over the window's magnitudes (in
  // magnitudes_); the beat's position in the hop (0 for none).
  float track(std::span<const float> chunk);

  std::vector<float> tempi_;
  MagnitudeVocoder vocoder_;
  aubio::Specdesc onset_function_;
  aubio::Peakpicker peak_picker_;
  aubio::Beattracking beat_tracker_;
  // The magnitudes of the current window (WINDOW_SIZE / 2 + 1 bins).
  std::vector<float> magnitudes_;
  // The onset function's last values, a tracking window long, and the beat
  // tracker's last output (its count, then the beat positions).
  std::vector<float> onsets_;
  std::vector<float> beats_;
  int64_t block_position_ = 0;
};

// The tempo thread: the calling thread's own descriptor (made on its first
// song and reset for each further one), every window fed, get_value. Tells
// through `beats_found`, when given, whether any tempo was collected.
Result<float> tempo_feature(std::span<const float> samples, bool* beats_found = nullptr);

// The same with the windows' magnitudes read from the spectral thread,
// which walks the same samples. Fails with the spectral thread's error when
// it failed, and when the magnitudes end before the last window.
Result<float> tempo_feature(std::span<const float> samples, SpectrumFeed::Receiver spectra,
                            bool* beats_found = nullptr);

// The same with the samples too read from the spectral thread's blocks, for
// a song read as it is decoded: its length is known from the last block.
Result<float> tempo_feature(SpectrumFeed::Receiver spectra, bool* beats_found = nullptr);

}  // namespace velmo
