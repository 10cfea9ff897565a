#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "velmo/playlist/distance.h"
#include "velmo/playlist/songs.h"

using namespace velmo;
using velmix_test::vec;

namespace {

struct DistanceCase {
  const char* name;
  DistanceFunction func;
  FeatureVector a;
  FeatureVector b;
  float expected;  // NaN: the result must not be a number
};

void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }

class Distances : public testing::TestWithParam<DistanceCase> {};

TEST_P(Distances, GiveTheWorkedValue) {
  const DistanceCase& c = GetParam();
  const float got = c.func(c.a, c.b);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_NEAR(got, c.expected, 1e-6f);
  }
}

const float NaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, Distances,
    testing::Values(
        DistanceCase{"euclidean_self", euclidean_distance, vec({0.3f, -0.2f, 0.9f}), vec({0.3f, -0.2f, 0.9f}), 0.0f},
        DistanceCase{"euclidean_3_4_5", euclidean_distance, vec({1.0f, 2.0f}), vec({4.0f, -2.0f}), 5.0f},
        DistanceCase{"cosine_self", cosine_distance, vec({0.3f, -0.2f, 0.9f}), vec({0.3f, -0.2f, 0.9f}), 0.0f},
        DistanceCase{"cosine_negation", cosine_distance, vec({0.3f, -0.2f, 0.9f}), vec({-0.3f, 0.2f, -0.9f}), 2.0f},
        DistanceCase{"cosine_orthogonal", cosine_distance, vec({1.0f, 1.0f}), vec({1.0f, -1.0f}), 1.0f},
        DistanceCase{"cosine_zero_vector", cosine_distance, vec({0.5f, 0.5f}), vec({}), NaN}),
    [](const testing::TestParamInfo<DistanceCase>& info) { return std::string(info.param.name); });

TEST(Euclidean, SumsTheSquaresInElementOrder) {
  // 1e4^2 = 1e8 first, then nineteen 1s that are each below half an ulp of 1e8
  // in single precision: in element order they vanish and the root is exactly
  // 1e4. A blocked (vectorised) sum adds the 1s up first and gets more.
  FeatureVector a = FeatureVector::Constant(static_cast<Eigen::Index>(NUMBER_FEATURES), 1.0f);
  a[0] = 1e4f;
  EXPECT_EQ(euclidean_distance(a, vec({})), 1e4f);
}

// An asymmetric function shows which argument is the reference.
float first_minus_second(const FeatureVector& a, const FeatureVector& b) { return a[0] - b[0]; }

TEST(FunctionMetric, SumsTheDistancesToEveryReference) {
  const std::vector<FeatureVector> references{vec({1.0f}), vec({0.0f, 3.0f})};
  const FeatureVector v = vec({4.0f, -1.0f});
  const FunctionDistanceBuilder builder = euclidean_distance;
  const auto metric = builder.build(references);
  EXPECT_EQ(metric->distance(v), euclidean_distance(references[0], v) + euclidean_distance(references[1], v));

  // The reference is the first argument, the candidate the second.
  const auto ordered = FunctionDistanceBuilder(first_minus_second).build(references);
  EXPECT_EQ(ordered->distance(v), (1.0f - 4.0f) + (0.0f - 4.0f));
}

TEST(FunctionMetric, EmptyReferenceListGivesZero) {
  const auto metric = euclidean_builder().build({});
  for (const FeatureVector& v : {vec({}), vec({1.0f, 2.0f}), vec({-7.0f})}) EXPECT_EQ(metric->distance(v), 0.0f);
}

TEST(FunctionMetric, OwnsCopiesOfTheReferences) {
  std::vector<FeatureVector> references{vec({1.0f})};
  const auto metric = euclidean_builder().build(references);
  references[0] = vec({100.0f});
  EXPECT_EQ(metric->distance(vec({1.0f})), 0.0f);
}

// Measuring candidates a block at a time gives every candidate the bits of
// distance(), for the functions measured side by side and for any other;
// counts that leave the last block part empty included.
TEST(BlockDistances, AreTheDistancesToTheBit) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto random_vector = [&] {
    FeatureVector v(static_cast<Eigen::Index>(NUMBER_FEATURES));
    for (auto& x : v) x = value(random);
    return v;
  };
  std::vector<FeatureVector> candidates;
  for (int k = 0; k < 45; ++k) candidates.push_back(random_vector());
  candidates[3] = vec({});                      // cosine: not a number
  candidates[10] = vec({1e4f, 1, 1, 1, 1, 1});  // order-sensitive sums
  candidates[11] = -candidates[12];

  std::vector<float> blocks(block_values(candidates.size()), 0.0f);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) {
      blocks[block_index(k, i)] = candidates[k][static_cast<Eigen::Index>(i)];
    }
  }
  const FunctionDistanceBuilder other = first_minus_second;
  const DistanceMetricBuilder* builders[] = {&euclidean_builder(), &cosine_builder(), &other};
  const std::vector<std::vector<FeatureVector>> references = {
      {}, {random_vector()}, {random_vector(), candidates[12], vec({1e4f})}};
  for (const DistanceMetricBuilder* builder : builders) {
    for (const auto& refs : references) {
      const auto metric = builder->build(refs);
      for (std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{13}, candidates.size()}) {
        std::vector<float> out(n, -1.0f);
        metric->block_distances(blocks, out);
        for (std::size_t k = 0; k < n; ++k) {
          const float expected = metric->distance(candidates[k]);
          ASSERT_EQ(std::bit_cast<uint32_t>(out[k]), std::bit_cast<uint32_t>(expected))
              << "references " << refs.size() << ", candidate " << k << " of " << n << ": " << out[k]
              << " != " << expected;
        }
      }
    }
  }
}

TEST(DistanceOrder, PutsNotANumberAfterEveryNumber) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(distance_less(1.0f, 2.0f));
  EXPECT_FALSE(distance_less(2.0f, 1.0f));
  EXPECT_TRUE(distance_less(inf, NaN));
  EXPECT_FALSE(distance_less(NaN, inf));
  EXPECT_FALSE(distance_less(NaN, NaN));
  EXPECT_FALSE(distance_less(1.0f, 1.0f));
}

}  // namespace
