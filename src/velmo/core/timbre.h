#pragma once
// A song's timbre model: one Gaussian over its frames' MFCCs (computed in
// velmo/descriptors/mfcc.h, compared in velmo/core/timbre_space.h), and its
// stored form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo {

// The model's version: raised whenever frames, bands, coefficients or the
// summary change, so that models of different kinds are never compared.
inline constexpr uint16_t TIMBRE_VERSION = 1;
inline constexpr std::size_t TIMBRE_COEFFICIENTS = 20;
// The covariance's upper triangle, row by row: (0,0), (0,1), ... (0,19),
// (1,1), ... (19,19).
inline constexpr std::size_t TIMBRE_TRIANGLE = TIMBRE_COEFFICIENTS * (TIMBRE_COEFFICIENTS + 1) / 2;
// The stored form: the mean then the triangle, float32 little-endian.
inline constexpr std::size_t TIMBRE_BLOB_BYTES = (TIMBRE_COEFFICIENTS + TIMBRE_TRIANGLE) * sizeof(float);

// Place of (row, column), row <= column, in the upper triangle.
constexpr std::size_t triangle_index(std::size_t row, std::size_t column) {
  return row * (2 * TIMBRE_COEFFICIENTS - row + 1) / 2 + (column - row);
}

struct TimbreModel {
  std::array<float, TIMBRE_COEFFICIENTS> mean{};
  std::array<float, TIMBRE_TRIANGLE> covariance{};

  // TIMBRE_BLOB_BYTES bytes.
  std::vector<uint8_t> to_blob() const;
  // Nothing unless the bytes are exactly TIMBRE_BLOB_BYTES long and every
  // value is finite.
  static std::optional<TimbreModel> from_blob(std::span<const uint8_t> bytes);

  bool operator==(const TimbreModel&) const = default;
};

// Where a song's distances to a fixed sample of other songs lie: their mean
// and population standard deviation. The hub reduction scales a distance by
// the spread of both songs it joins (velmo/core/timbre_space.h).
struct DistanceSpread {
  float mean = 0.0f;
  float deviation = 0.0f;
  bool operator==(const DistanceSpread&) const = default;
};

// A song's stored model as the library lists it.
struct StoredTimbre {
  uint32_t song_id = 0;
  std::string path;  // as stored
  TimbreModel model;
  // None until the spreads are measured after the model was stored.
  std::optional<DistanceSpread> spread;
  // Measured in a full measure (every song's, over one sample).
  bool spread_full = false;
};

}  // namespace velmo
