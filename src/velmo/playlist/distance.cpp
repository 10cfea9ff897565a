// Distance metrics between feature vectors.
//
// The loops are written out rather than left to Eigen's reductions: Eigen
// sums vectorised in blocks, which changes the rounding; here every sum runs
// in element order in single precision.

#include "velmo/playlist/distance.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace velmo {

float euclidean_distance(const FeatureVector& a, const FeatureVector& b) {
  assert(a.size() == b.size());
  // d^T * I * d with the identity: each component of d*I is d itself, so the
  // product reduces to the sum of squares in order.
  float sum = 0.0f;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

float cosine_distance(const FeatureVector& a, const FeatureVector& b) {
  assert(a.size() == b.size());
  float ab = 0.0f;
  float aa = 0.0f;
  float bb = 0.0f;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return 1.0f - ab / (std::sqrt(aa) * std::sqrt(bb));
}

float FunctionDistanceMetric::distance(const FeatureVector& vector) const {
  float sum = 0.0f;
  for (const FeatureVector& reference : state) sum += func(reference, vector);
  return sum;
}

void DistanceMetric::block_distances(std::span<const float> blocks, std::span<float> out) const {
  assert(blocks.size() >= block_values(out.size()));
  FeatureVector vector(static_cast<Eigen::Index>(NUMBER_FEATURES));
  for (std::size_t k = 0; k < out.size(); ++k) {
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) vector[static_cast<Eigen::Index>(i)] = blocks[block_index(k, i)];
    out[k] = distance(vector);
  }
}

namespace {

// The songs of a block measured side by side: each lane repeats the scalar
// function's operations on its song in the same order, so it gives the same
// bits, and the compiler can run the lanes as one vector operation.
using Lane = float[DISTANCE_LANES];

// euclidean_distance(reference, candidate), summed over the references.
void euclidean_block(const std::vector<FeatureVector>& references, const float* block, float* out) {
  Lane total = {};
  for (const FeatureVector& r : references) {
    Lane sum = {};
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) {
      const float ri = r[static_cast<Eigen::Index>(i)];
      const float* values = block + i * DISTANCE_LANES;
      for (std::size_t l = 0; l < DISTANCE_LANES; ++l) {
        const float d = ri - values[l];
        sum[l] += d * d;
      }
    }
    for (std::size_t l = 0; l < DISTANCE_LANES; ++l) total[l] += std::sqrt(sum[l]);
  }
  std::copy_n(total, DISTANCE_LANES, out);
}

// cosine_distance(reference, candidate), summed over the references.
void cosine_block(const std::vector<FeatureVector>& references, const float* block, float* out) {
  Lane total = {};
  for (const FeatureVector& r : references) {
    Lane ab = {}, bb = {};
    float aa = 0.0f;
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) {
      const float ri = r[static_cast<Eigen::Index>(i)];
      const float* values = block + i * DISTANCE_LANES;
      aa += ri * ri;
      for (std::size_t l = 0; l < DISTANCE_LANES; ++l) {
        ab[l] += ri * values[l];
        bb[l] += values[l] * values[l];
      }
    }
    for (std::size_t l = 0; l < DISTANCE_LANES; ++l) total[l] += 1.0f - ab[l] / (std::sqrt(aa) * std::sqrt(bb[l]));
  }
  std::copy_n(total, DISTANCE_LANES, out);
}

}  // namespace

void FunctionDistanceMetric::block_distances(std::span<const float> blocks, std::span<float> out) const {
  assert(blocks.size() >= block_values(out.size()));
  auto kernel = func == euclidean_distance ? &euclidean_block : func == cosine_distance ? &cosine_block : nullptr;
  const bool sized = std::all_of(state.begin(), state.end(), [](const FeatureVector& r) {
    return r.size() == static_cast<Eigen::Index>(NUMBER_FEATURES);
  });
  if (kernel == nullptr || !sized) return DistanceMetric::block_distances(blocks, out);
  const std::size_t full = out.size() / DISTANCE_LANES;
  for (std::size_t b = 0; b < full; ++b) {
    kernel(state, blocks.data() + b * DISTANCE_BLOCK, out.data() + b * DISTANCE_LANES);
  }
  if (const std::size_t rest = out.size() % DISTANCE_LANES; rest > 0) {
    Lane last;
    kernel(state, blocks.data() + full * DISTANCE_BLOCK, last);
    std::copy_n(last, rest, out.data() + full * DISTANCE_LANES);
  }
}

std::unique_ptr<DistanceMetric> FunctionDistanceBuilder::build(std::span<const FeatureVector> vectors) const {
  return std::make_unique<FunctionDistanceMetric>(func_, std::vector<FeatureVector>(vectors.begin(), vectors.end()));
}

const DistanceMetricBuilder& euclidean_builder() {
  static const FunctionDistanceBuilder builder(euclidean_distance);
  return builder;
}

const DistanceMetricBuilder& cosine_builder() {
  static const FunctionDistanceBuilder builder(cosine_distance);
  return builder;
}

}  // namespace velmo
