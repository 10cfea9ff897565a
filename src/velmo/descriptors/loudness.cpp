/*
 * Turns samples into window levels and those into two rescaled decibel figures. take() cuts the
 * growing prefix into windows for do_(), which appends to the list that get_value() reduces;
 * taken_ carries the position from one call to the next.
 */
#include "velmo/descriptors/loudness.h"

#include <algorithm>
#include <cmath>

#include "velmo/descriptors/aubio_view.h"
#include "velmo/descriptors/stats.h"

namespace velmo {
namespace {

constexpr float LEVEL_FLOOR = 1e-9f;
constexpr float MIN_DB = -90.0f;

float rescaled_db(float level) {
  // The floor keeps log10 away from zero: a silent song gives 1e-9, hence -90 dB, which rescales
  // to -1.
  return rescale_feature(10.0f * std::log10(std::max(level, LEVEL_FLOOR)), MIN_DB, 0.0f);
}

}  // namespace

void LoudnessDesc::do_(std::span<const float> chunk) {
  const fvec_t input = aubio::fvec_view(chunk);
  levels_.push_back(aubio_level_lin(&input));
}

void LoudnessDesc::take(std::span<const float> prefix, bool complete) {
  for (; taken_ + WINDOW_SIZE <= prefix.size(); taken_ += WINDOW_SIZE) do_(prefix.subspan(taken_, WINDOW_SIZE));
  if (complete && taken_ < prefix.size()) {
    do_(prefix.subspan(taken_));
    taken_ = prefix.size();
  }
}

std::vector<float> LoudnessDesc::get_value() const {
  const float deviation = std_deviation(levels_);
  const float mean_level = mean(levels_);
  return {rescaled_db(mean_level), rescaled_db(deviation)};
}

std::vector<float> loudness_features(std::span<const float> samples) {
  LoudnessDesc desc;
  desc.take(samples, true);
  return desc.get_value();
}

}  // namespace velmo
