#pragma once
// Statistics shared by every descriptor.

#include <span>

namespace velmo {

// 2·(value − min)/(max − min) − 1 in single precision, without clamping.
float rescale_feature(float value, float min, float max);

// The values summed in signal order from 0, divided by their count, all in
// single precision. An empty span gives not-a-number.
float mean(std::span<const float> values);

// Population standard deviation (divisor n) in single precision, from one
// pass with a running mean: for the i-th value δ = x − mean, mean += δ / i,
// m2 = fma(x − mean, δ, m2); then √(m2 / n). An empty span gives not-a-number.
float std_deviation(std::span<const float> values);

// The 0.5 quantile with midpoint interpolation: with the values in order,
// lower = value at ⌊(n − 1)/2⌋, higher = value at ⌈(n − 1)/2⌉, and the result is
// lower + (higher − lower)·0.5 in the values' precision. The input is left
// untouched (a scratch copy is ordered). An empty span gives not-a-number.
float median(std::span<const float> values);
double median(std::span<const double> values);

}  // namespace velmo
