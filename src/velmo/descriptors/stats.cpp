/*
 * Computes the average, spread, median and rescaling the descriptors use, with no state between
 * calls. Both median overloads go through one template, so float and double follow the same steps.
 */
#include "velmo/descriptors/stats.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <limits>
#include <vector>

namespace velmo {
namespace {

template <class T>
T midpoint_median(std::span<const T> values) {
  // Must come first: with n = 0, n - 1 would wrap round.
  if (values.empty()) return std::numeric_limits<T>::quiet_NaN();
  std::vector<T> scratch(values.begin(), values.end());
  // IEEE total order, so that a stray not-a-number cannot break the ordering
  // contract of nth_element; for ordinary values it is the usual order.
  auto less = [](T a, T b) { return std::strong_order(a, b) < 0; };
  const std::size_t n = scratch.size();
  const std::size_t lower_index = (n - 1) / 2;
  const std::size_t higher_index = n / 2;  // ⌈(n − 1)/2⌉
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(lower_index), scratch.end(), less);
  const T lower = scratch[lower_index];
  T higher = lower;
  // Four values give indices 1 and 2, five give 2 twice. nth_element leaves nothing smaller after
  // lower_index, so the least of that tail is the next value in order: 1, 2, 4, 10 yield 2 + (4 -
  // 2) * 0.5 = 3.
  if (higher_index != lower_index) {
    higher = *std::min_element(scratch.begin() + static_cast<std::ptrdiff_t>(higher_index), scratch.end(), less);
  }
  return lower + (higher - lower) * static_cast<T>(0.5);
}

}  // namespace

float rescale_feature(float value, float min, float max) { return 2.0f * (value - min) / (max - min) - 1.0f; }

float mean(std::span<const float> values) {
  float sum = 0.0f;
  for (float x : values) sum += x;
  return sum / static_cast<float>(values.size());
}

float std_deviation(std::span<const float> values) {
  float running_mean = 0.0f;
  float m2 = 0.0f;
  std::size_t i = 0;
  for (float x : values) {
    ++i;
    const float delta = x - running_mean;
    running_mean += delta / static_cast<float>(i);
    // Pairs the old mean's delta with the updated mean. For 2 and 4 the second step has delta 2
    // and mean 3, so m2 = 1 * 2 = 2 and the result is 1.
    m2 = std::fma(x - running_mean, delta, m2);
  }
  return std::sqrt(m2 / static_cast<float>(values.size()));
}

float median(std::span<const float> values) { return midpoint_median(values); }
double median(std::span<const double> values) { return midpoint_median(values); }

}  // namespace velmo
