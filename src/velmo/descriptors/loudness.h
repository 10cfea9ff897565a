#pragma once
// Loudness: the level (mean of the squared samples, a power) of every
// non-overlapping 1024-sample window, the last partial window included,
// reduced to the mean level and the population standard deviation of the
// levels. Each is floored at 1e-9, taken in dB (10·log10, so [−90, 0] dB for
// samples within ±1) and rescaled from [−90, 0] to [−1, 1] without an upper
// clamp.

#include <cstddef>
#include <span>
#include <vector>

namespace velmo {

class LoudnessDesc {
 public:
  static constexpr std::size_t WINDOW_SIZE = 1024;

  // Appends the level of one window (any length from 1 to WINDOW_SIZE), as
  // aubio's aubio_level_lin computes it over a view of the samples.
  void do_(std::span<const float> chunk);
  // The windows of `prefix` not taken before: `prefix` is the song's first
  // samples, more of them at each call. Whole windows only, unless
  // `complete` (the prefix is the whole song): then the last partial one
  // too. The levels are those of the whole song's windows in order.
  void take(std::span<const float> prefix, bool complete);
  // [rescaled mean level, rescaled standard deviation of the levels]; needs
  // at least one level.
  std::vector<float> get_value() const;

  const std::vector<float>& levels() const { return levels_; }

 private:
  std::vector<float> levels_;
  std::size_t taken_ = 0;  // samples taken by take()
};

// The loudness thread: every window in order, then get_value.
std::vector<float> loudness_features(std::span<const float> samples);

}  // namespace velmo
