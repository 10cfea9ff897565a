#pragma once
// Distances between feature vectors, and metrics that measure a candidate
// against a whole set of reference vectors.
//
// All arithmetic is single precision and sums run in element order, so the
// same vectors always give the same bits whatever the build vectorises.

#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "velmo/core/song.h"

namespace velmo {

// Euclidean length of a - b: the square root of the sum of the squared
// differences, summed in element order. Both vectors have the same length.
float euclidean_distance(const FeatureVector& a, const FeatureVector& b);

// 1 - (a.b) / (sqrt(a.a) * sqrt(b.b)), the two roots taken separately. Not a
// number when either vector is all zeros; there is deliberately no guard.
float cosine_distance(const FeatureVector& a, const FeatureVector& b);

// A plain two-vector distance; euclidean_distance and cosine_distance are two.
using DistanceFunction = float (*)(const FeatureVector&, const FeatureVector&);

// The distance of one vector to a fixed reference set. Smaller is closer.
// distance() keeps no state, so one metric may measure on several threads at
// once.
class DistanceMetric {
 public:
  virtual ~DistanceMetric() = default;
  virtual float distance(const FeatureVector& vector) const = 0;
  // The distances of out.size() candidates at once, to the bit those of
  // distance(). The candidates come in blocks of DISTANCE_LANES (see below),
  // as many blocks as they fill; the places of the last block past the
  // candidates are not measured. The default measures them one by one.
  virtual void block_distances(std::span<const float> blocks, std::span<float> out) const;
};

// Candidates for block_distances: each block holds DISTANCE_LANES songs, value
// i of the block's song l at i * DISTANCE_LANES + l, so that the same value
// of all its songs is read at once.
inline constexpr std::size_t DISTANCE_LANES = 8;
inline constexpr std::size_t DISTANCE_BLOCK = DISTANCE_LANES * NUMBER_FEATURES;
// Where value i of candidate k lies in its blocks.
inline constexpr std::size_t block_index(std::size_t k, std::size_t i) {
  return k / DISTANCE_LANES * DISTANCE_BLOCK + i * DISTANCE_LANES + k % DISTANCE_LANES;
}
// The values of the blocks that hold n candidates.
inline constexpr std::size_t block_values(std::size_t n) {
  return (n + DISTANCE_LANES - 1) / DISTANCE_LANES * DISTANCE_BLOCK;
}

// Makes a metric for a set of reference vectors. build() copies what it
// needs: the caller's vectors are not kept. It is const and keeps no state,
// so one builder may serve several playlists at once.
class DistanceMetricBuilder {
 public:
  virtual ~DistanceMetricBuilder() = default;
  virtual std::unique_ptr<DistanceMetric> build(std::span<const FeatureVector> vectors) const = 0;
};

// The metric of a two-vector function: the sum over the references, in their
// order, of func(reference, candidate), accumulated in single precision from
// +0.0. With no references every distance is 0.0.
class FunctionDistanceMetric final : public DistanceMetric {
 public:
  FunctionDistanceMetric(DistanceFunction func, std::vector<FeatureVector> state)
      : func(func), state(std::move(state)) {}
  float distance(const FeatureVector& vector) const override;
  // euclidean_distance and cosine_distance measure the songs of a block side
  // by side, each with its own sums in element order, so the results are
  // those of distance(); other functions go one by one.
  void block_distances(std::span<const float> blocks, std::span<float> out) const override;

  DistanceFunction func;
  std::vector<FeatureVector> state;
};

// A two-vector function seen as a builder: build() copies the references
// into a FunctionDistanceMetric. Converts implicitly from the function, so
// `FunctionDistanceBuilder euclidean = euclidean_distance;` reads as intended.
class FunctionDistanceBuilder final : public DistanceMetricBuilder {
 public:
  FunctionDistanceBuilder(DistanceFunction func) : func_(func) {}  // NOLINT(google-explicit-constructor)
  std::unique_ptr<DistanceMetric> build(std::span<const FeatureVector> vectors) const override;
  DistanceFunction function() const { return func_; }

 private:
  DistanceFunction func_;
};

// Builders of the two functions, alive for the whole program.
const DistanceMetricBuilder& euclidean_builder();
const DistanceMetricBuilder& cosine_builder();

// The total order the playlists sort distances by: numbers ascending, then
// every not-a-number (equal among themselves). A strict weak ordering, unlike
// `<` on floats that may be NaN.
inline bool distance_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace velmo
