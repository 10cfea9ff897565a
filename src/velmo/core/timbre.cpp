/*
 * Converts timbre models to a compact form and both forms to bytes. pack makes the covariance
 * invertible by raising its diagonal, then splits it into deviations, a correlation triangle and a
 * scaled precision triangle, both in half floats, plus a correction for what the rounding did to
 * their trace. The to_blob methods write the fields in a fixed order, low byte first; the
 * from_blob methods read the same order and refuse a wrong size or a value that is not finite.
 */
#include "velmo/core/timbre.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace velmo {
namespace {

constexpr std::size_t N = TIMBRE_COEFFICIENTS;

// Shifting the bits out makes the bytes independent of the machine's byte order: 1.0f, 0x3f800000,
// becomes 00 00 80 3f.
void put(std::vector<uint8_t>& out, float value) {
  auto bits = std::bit_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

void put(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Takes the highest byte first, so the byte at `at` ends up lowest. Nothing is bounds-checked
// here; the callers compare the whole size beforehand.
float get(std::span<const uint8_t> bytes, std::size_t at) {
  uint32_t bits = 0;
  for (int k = 3; k >= 0; --k) bits = bits << 8 | bytes[at + static_cast<std::size_t>(k)];
  return std::bit_cast<float>(bits);
}

uint16_t get_half(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A half whose exponent is all ones: an infinity or not a number.
bool finite_half(uint16_t half) { return (half & 0x7c00) != 0x7c00; }

using Matrix = Eigen::Matrix<double, static_cast<int>(N), static_cast<int>(N)>;

// The triangle of a symmetric matrix (doubled off the diagonal when asked)
// over its largest magnitude, as halves; returns that scale.
float halves(const Matrix& m, bool doubled, std::array<uint16_t, TIMBRE_TRIANGLE>& out) {
  // Averages the two mirrored entries, which evens out small asymmetries from the solver. Doubling
  // lets a sum over the triangle alone count both mirrored entries.
  auto value = [&](std::size_t i, std::size_t j) {
    const auto r = static_cast<Eigen::Index>(i), c = static_cast<Eigen::Index>(j);
    return (doubled && i != j ? 2.0 : 1.0) * 0.5 * (m(r, c) + m(c, r));
  };
  double largest = 0.0;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i; j < N; ++j) largest = std::max(largest, std::abs(value(i, j)));
  // Dividing by the largest magnitude brings the values into -1 to 1, well within the range of a
  // half. An all-zero matrix gets scale 1, which avoids 0/0.
  const double scale = largest > 0.0 && std::isfinite(largest) ? largest : 1.0;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i; j < N; ++j) out[triangle_index(i, j)] = to_half(static_cast<float>(value(i, j) / scale));
  return static_cast<float>(scale);
}

}  // namespace

uint16_t to_half(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);  // not a number
  // From halfway between the largest half (65504) and 65536 up: infinity.
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half (2^-14): a count of 2^-24, rounded to
    // even by the current (nearest) rounding; 1024 of them is that normal.
    const float units = std::nearbyint(std::bit_cast<float>(magnitude) * 16777216.0f);
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(units));
  }
  // Moves the exponent from the float bias 127 to the half bias 15: 1.0f has exponent 127, which
  // becomes 15 and gives 0x3c00.
  const uint32_t exponent = (magnitude >> 23) - 127 + 15;
  const uint32_t mantissa = magnitude & 0x7fffffu;
  uint32_t half = exponent << 10 | mantissa >> 13;
  // The 13 bits that do not fit decide the rounding, 0x1000 being exactly halfway, and ties go to
  // the even half: mantissa 0x3000 gives 0x3c01 with a tie, so it becomes 0x3c02.
  const uint32_t rest = mantissa & 0x1fffu;
  // A carry out of the mantissa raises the exponent, as it should.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
  return static_cast<uint16_t>(sign | half);
}

float from_half(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    const float v = static_cast<float>(mantissa) * 5.9604644775390625e-8f;  // 2^-24
    return sign != 0 ? -v : v;
  }
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | mantissa << 13);
  // 112 is 127 - 15, the bias change undone. Each half has an exact float, so nothing is rounded:
  // 0x3c00 gives 0x3f800000.
  return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

std::vector<uint8_t> TimbreModel::to_blob() const {
  std::vector<uint8_t> out;
  out.reserve(TIMBRE_BLOB_BYTES);
  for (float v : mean) put(out, v);
  for (float v : covariance) put(out, v);
  return out;
}

std::optional<TimbreModel> TimbreModel::from_blob(std::span<const uint8_t> bytes) {
  // The exact size is what allows the reads below to go without bounds checks.
  if (bytes.size() != TIMBRE_BLOB_BYTES) return std::nullopt;
  TimbreModel model;
  std::size_t at = 0;
  for (float& v : model.mean) {
    v = get(bytes, at);
    at += sizeof(float);
    if (!std::isfinite(v)) return std::nullopt;
  }
  for (float& v : model.covariance) {
    v = get(bytes, at);
    at += sizeof(float);
    if (!std::isfinite(v)) return std::nullopt;
  }
  return model;
}

PackedTimbre pack(const TimbreModel& model) {
  Matrix sigma;
  double trace = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i; j < N; ++j) {
      const double v = model.covariance[triangle_index(i, j)];
      sigma(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      sigma(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
    trace += model.covariance[triangle_index(i, i)];
  }
  // A thousandth of the mean variance, so that the ridge follows the data's scale: a mean variance
  // of 4 gives 0.004. The floor keeps it positive when the covariance is all zeros.
  double ridge = std::max(1e-6, 1e-3 * trace / static_cast<double>(N));
  Matrix inverse;
  for (int attempt = 0;; ++attempt, ridge *= 10.0) {
    // Each attempt starts from the untouched sigma, so the ridges do not add up.
    Matrix regular = sigma;
    regular.diagonal().array() += ridge;
    Eigen::LLT<Matrix> llt(regular);
    if (llt.info() == Eigen::Success || attempt == 12) {
      inverse = llt.solve(Matrix::Identity());
      // Deviations and correlation must describe the same matrix that was inverted, so the ridge
      // stays in.
      sigma = regular;
      break;
    }
  }
  // R and P from the regularised covariance and its inverse.
  PackedTimbre packed;
  packed.mean = model.mean;
  for (std::size_t i = 0; i < N; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    packed.deviation[i] = static_cast<float>(std::sqrt(sigma(k, k)));
  }
  Matrix correlation, precision;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      const auto r = static_cast<Eigen::Index>(i), c = static_cast<Eigen::Index>(j);
      // The deviations as stored, so that D·R·D gives back Σ from them.
      const double di = packed.deviation[i], dj = packed.deviation[j];
      correlation(r, c) = sigma(r, c) / (di * dj);
      // With Σ = D·R·D, scaling the inverse by the deviations on both sides gives the inverse of
      // R.
      precision(r, c) = inverse(r, c) * di * dj;
    }
  }
  (void)halves(correlation, false, packed.correlation);
  // This scale must be kept to undo the division. The correlation's is dropped because a positive
  // definite matrix has its largest correlation, about 1, on the diagonal.
  packed.precision_scale = halves(precision, true, packed.precision);
  // R times its inverse has trace N, but halves are rounded. The sum uses the halves as they read
  // back, and the correction is what is missing: a scaled sum of N - 0.01 gives 0.01. One triangle
  // is enough because the precision was doubled off the diagonal.
  double stored_trace = 0.0;
  for (std::size_t t = 0; t < TIMBRE_TRIANGLE; ++t)
    stored_trace += double{from_half(packed.correlation[t])} * from_half(packed.precision[t]);
  packed.trace_correction = static_cast<float>(static_cast<double>(N) - packed.precision_scale * stored_trace);
  return packed;
}

std::vector<uint8_t> PackedTimbre::to_blob() const {
  std::vector<uint8_t> out;
  out.reserve(PACKED_TIMBRE_BYTES);
  for (float v : mean) put(out, v);
  for (float v : deviation) put(out, v);
  put(out, precision_scale);
  for (uint16_t v : correlation) put(out, v);
  for (uint16_t v : precision) put(out, v);
  put(out, trace_correction);
  return out;
}

std::optional<PackedTimbre> PackedTimbre::from_blob(std::span<const uint8_t> bytes) {
  if (bytes.size() != PACKED_TIMBRE_BYTES) return std::nullopt;
  PackedTimbre packed;
  std::size_t at = 0;
  auto next = [&] {
    const float v = get(bytes, at);
    at += sizeof(float);
    return v;
  };
  for (float& v : packed.mean) {
    v = next();
    if (!std::isfinite(v)) return std::nullopt;
  }
  for (float& v : packed.deviation) {
    v = next();
    if (!std::isfinite(v) || !(v > 0.0f)) return std::nullopt;
  }
  packed.precision_scale = next();
  if (!std::isfinite(packed.precision_scale) || !(packed.precision_scale > 0.0f)) return std::nullopt;
  // Correlation comes first, as to_blob writes it.
  for (auto* triangle : {&packed.correlation, &packed.precision}) {
    for (uint16_t& v : *triangle) {
      v = get_half(bytes, at);
      at += sizeof(uint16_t);
      if (!finite_half(v)) return std::nullopt;
    }
  }
  packed.trace_correction = next();
  // Either sign is accepted, since rounding can push the trace both ways.
  if (!std::isfinite(packed.trace_correction)) return std::nullopt;
  return packed;
}

}  // namespace velmo
