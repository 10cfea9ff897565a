/*
 * Counts sign changes in a signal and rescales their share of the samples; zero counts as not
 * positive. take accepts a prefix that grows from call to call.
 */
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

void ZcrDesc::take(std::span<const float> prefix) {
  if (samples_ == 0 && !prefix.empty()) positive_ = prefix.front() > 0.0f;
  // Resumes after the samples already counted, comparing with the sign kept from the last one.
  for (std::size_t i = samples_; i < prefix.size(); ++i) {
    const bool is_positive = prefix[i] > 0.0f;
    if (is_positive != positive_) {
      ++crossings_;
      positive_ = is_positive;
    }
  }
  if (prefix.size() > samples_) samples_ = prefix.size();
}

float ZcrDesc::get_value() const {
  // The samples 0.5, 0, -0.2, 0.1 have 2 crossings in 4, so the result is 2 * 0.5 - 1 = 0. With no
  // samples, 0 / 0 gives not-a-number.
  return rescale_feature(static_cast<float>(crossings_) / static_cast<float>(samples_), 0.0f, 1.0f);
}

float zcr_feature(std::span<const float> samples) {
  ZcrDesc desc;
  desc.do_(samples);
  return desc.get_value();
}

}  // namespace velmo
