#pragma once
// Zero-crossing rate: how often the signal changes between positive (strictly
// above 0) and not positive (zero, negative, not-a-number), per sample. A
// ratio in [0, 1), rescaled to [−1, 1] as 2·rate − 1 without clamping.

#include <cstdint>
#include <span>

namespace velmo {

class ZcrDesc {
 public:
  // Adds the crossings and the length of one run of samples. The run is
  // judged on its own: its first sample sets the starting class.
  void do_(std::span<const float> samples);
  // Adds the samples of `prefix` past those taken before: `prefix` is the
  // song's first samples, more of them at each call, and the class of the
  // last sample taken carries over, so that the counts are those of one
  // do_ over the whole song.
  void take(std::span<const float> prefix);
  // 2·(crossings / samples) − 1, both counts as 32-bit floats.
  float get_value() const;

  uint64_t crossings() const { return crossings_; }
  uint64_t samples() const { return samples_; }

 private:
  uint64_t crossings_ = 0;
  uint64_t samples_ = 0;
  bool positive_ = false;  // the class of the last sample taken
};

// The zero-crossing thread: one step over the whole signal, then the value.
float zcr_feature(std::span<const float> samples);

}  // namespace velmo
