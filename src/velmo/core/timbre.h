#pragma once
// A song's timbre model: one Gaussian over its frames' MFCCs (computed in
// velmo/descriptors/mfcc.h, compared in velmo/core/timbre_space.h), and its
// stored forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo {

// The stored model's version: raised whenever frames, bands, coefficients,
// the summary or the stored form change, so that models of different kinds
// are never compared. Version 1 stored the mean and covariance alone
// (TimbreModel's blob); version 2 is the same Gaussian with its inverse,
// made ready for comparison (PackedTimbre's blob). A version 1 row is read by
// working its inverse out, and rewritten as version 2 on `update`.
inline constexpr uint16_t TIMBRE_VERSION = 2;
inline constexpr uint16_t TIMBRE_VERSION_PLAIN = 1;
inline constexpr std::size_t TIMBRE_COEFFICIENTS = 20;
// The covariance's upper triangle, row by row: (0,0), (0,1), ... (0,19),
// (1,1), ... (19,19).
inline constexpr std::size_t TIMBRE_TRIANGLE = TIMBRE_COEFFICIENTS * (TIMBRE_COEFFICIENTS + 1) / 2;
// Version 1's stored form: the mean then the triangle, float32 little-endian.
inline constexpr std::size_t TIMBRE_BLOB_BYTES = (TIMBRE_COEFFICIENTS + TIMBRE_TRIANGLE) * sizeof(float);

// Place of (row, column), row <= column, in the upper triangle.
constexpr std::size_t triangle_index(std::size_t row, std::size_t column) {
  return row * (2 * TIMBRE_COEFFICIENTS - row + 1) / 2 + (column - row);
}

// The model as the analysis makes it, in single precision.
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

// IEEE 754 half precision: the nearest half (ties to even; beyond its range
// an infinity), and the float a half stands for.
uint16_t to_half(float value);
float from_half(uint16_t half);

// A model made ready for comparison, as it is stored (version 2) and held.
// With D the diagonal of the coefficients' deviations (the covariance's
// diagonal, ridge included, square-rooted), the covariance Σ = D·R·D and its
// inverse Σ⁻¹ = D⁻¹·P·D⁻¹: R is the correlation matrix and P = R⁻¹. Both
// have every value near one whatever the coefficients' scales, so that half
// floats lose no more than their precision (the covariance's own values
// span many orders of magnitude from coefficient 0 to 19). Stored: the mean
// and deviations in single precision, R's upper triangle, and P's over a
// scale (its largest magnitude, so that any range fits) with its
// off-diagonal values doubled (exactly, in any precision), so that the trace
// of a product of an R and a P is the dot product of their triangles.
// Last, a correction: d − tr(R̃·P̃) for the stored (rounded) R̃ and P̃, so
// that a song's divergence to itself stays zero, and to a song very near it
// (the same song encoded again) loses little to the rounding even when R is
// near singular.
//
// The ridge is a thousandth of the mean variance, at least 1e-6, raised
// tenfold until a Cholesky factorisation (in double) holds: a covariance
// that is singular (silence, a pure tone) is compared as a very narrow
// Gaussian rather than refused.
struct PackedTimbre {
  std::array<float, TIMBRE_COEFFICIENTS> mean{};
  std::array<float, TIMBRE_COEFFICIENTS> deviation{};
  float precision_scale = 1.0f;
  std::array<uint16_t, TIMBRE_TRIANGLE> correlation{};  // R, halves
  std::array<uint16_t, TIMBRE_TRIANGLE> precision{};    // P over precision_scale, doubled off the diagonal
  float trace_correction = 0.0f;

  // Little-endian, in the order of the members: PACKED_TIMBRE_BYTES bytes.
  std::vector<uint8_t> to_blob() const;
  // Nothing unless the bytes are exactly PACKED_TIMBRE_BYTES long, every
  // value is finite, and the deviations and the scale are above zero.
  static std::optional<PackedTimbre> from_blob(std::span<const uint8_t> bytes);

  bool operator==(const PackedTimbre&) const = default;
};
inline constexpr std::size_t PACKED_TIMBRE_BYTES =
    (2 * TIMBRE_COEFFICIENTS + 2) * sizeof(float) + 2 * TIMBRE_TRIANGLE * sizeof(uint16_t);

// The model made ready: its ridge, its inverse, its halves.
PackedTimbre pack(const TimbreModel& model);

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
  PackedTimbre model;
  // None until the spreads are measured after the model was stored.
  std::optional<DistanceSpread> spread;
  // Measured in a full measure (every song's, over one sample).
  bool spread_full = false;
  // Read from a row of version 1 (and made ready on reading).
  bool plain = false;
};

// A CUE track without a model: its path as stored, and its sheet's (the
// .cue file, or the audio file holding a sheet of its own).
struct TrackWithoutTimbre {
  std::string path;
  std::string sheet;
};

}  // namespace velmo
