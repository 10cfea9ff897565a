// Distance metrics between feature vectors.
//
// The loops are written out rather than left to Eigen's reductions: Eigen
// sums vectorised in blocks, which changes the rounding; here every sum runs
// in element order in single precision.

#include "velmo/playlist/distance.h"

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
