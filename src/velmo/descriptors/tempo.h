#pragma once
// Tempo: the song's typical tempo in beats per minute, the median of aubio's
// tempo estimates taken at each beat aubio's "specflux" beat tracker reports
// (512-sample windows, hop 256, SAMPLE_RATE). Nominal range [0, 206] BPM,
// rescaled to [−1, 1] as 2·median/206 − 1 without clamping; −1 (a tempo of 0)
// when no beat is found.

#include <cstddef>
#include <span>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/descriptors/aubio_ptr.h"

namespace velmo {

class BPMDesc {
 public:
  static constexpr std::size_t WINDOW_SIZE = 512;
  static constexpr std::size_t HOP_SIZE = 256;
  static constexpr float MAX_TEMPO = 206.0f;

  // Creates the aubio tempo object; an AnalysisError when aubio gives none.
  static Result<BPMDesc> create();

  BPMDesc(BPMDesc&&) noexcept;
  BPMDesc& operator=(BPMDesc&&) noexcept;
  ~BPMDesc();

  // Feeds one window of exactly WINDOW_SIZE samples; consecutive calls must
  // be windows HOP_SIZE apart, in signal order, each fed once (aubio keeps
  // state across calls). When aubio reports a beat in the window's first hop,
  // its current tempo estimate is collected.
  void do_(std::span<const float> chunk);

  // The rescaled median of the collected tempi. Logs a warning (target
  // velmo_audio::temporal) and gives −1 when nothing was collected.
  float get_value() const;

  const std::vector<float>& tempi() const { return tempi_; }

  // The rescaled median of a list of tempi; −1 (with the warning) when empty.
  static float rescaled_median(std::span<const float> tempi);

 private:
  explicit BPMDesc(aubio::Tempo tempo);

  std::vector<float> tempi_;
  aubio::Tempo tempo_;
};

// The tempo thread: create, feed every window, get_value.
Result<float> tempo_feature(std::span<const float> samples);

}  // namespace velmo
