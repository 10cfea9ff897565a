#include "velmo/descriptors/zcr.h"

#include "velmo/descriptors/stats.h"

namespace velmo {

void ZcrDesc::do_(std::span<const float> samples) {
  if (!samples.empty()) {
    bool positive = samples.front() > 0.0f;
    for (float x : samples) {
      const bool is_positive = x > 0.0f;
      if (is_positive != positive) {
        ++crossings_;
        positive = is_positive;
      }
    }
  }
  samples_ += samples.size();
}

float ZcrDesc::get_value() const {
  return rescale_feature(static_cast<float>(crossings_) / static_cast<float>(samples_), 0.0f, 1.0f);
}

float zcr_feature(std::span<const float> samples) {
  ZcrDesc desc;
  desc.do_(samples);
  return desc.get_value();
}

}  // namespace velmo
