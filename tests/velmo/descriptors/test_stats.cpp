// The statistics every descriptor reduces its per-window values with.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/windows.h"

namespace {

TEST(Stats, MeanAndDeviationOfKnownLists) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float mean;
    float deviation;
  };
  // In the first case the squared distances from 5 add up to 32; 32 / 8 gives a deviation of 2,
  // while dividing by 7 would give about 2.14.
  const Case cases[] = {
      {"population divisor", {2, 4, 4, 4, 5, 5, 7, 9}, 5.0f, 2.0f},
      {"single value", {3.5f}, 3.5f, 0.0f},
      {"constant", {0.25f, 0.25f, 0.25f}, 0.25f, 0.0f},
      {"two values", {1.0f, 3.0f}, 2.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(velmo::mean(c.values), c.mean);
    EXPECT_FLOAT_EQ(velmo::std_deviation(c.values), c.deviation);
  }
}

TEST(Stats, EmptyListsGiveNotANumber) {
  EXPECT_TRUE(std::isnan(velmo::mean({})));
  EXPECT_TRUE(std::isnan(velmo::std_deviation({})));
  // median takes floats or doubles, so the empty span names its element type.
  EXPECT_TRUE(std::isnan(velmo::median(std::span<const float>{})));
  EXPECT_TRUE(std::isnan(velmo::median(std::span<const double>{})));
}

// The running-mean deviation must agree with the two-pass formula; a large
// offset is where a naive sum-of-squares form loses every digit.
TEST(Stats, DeviationMatchesTwoPassFormulaOnOffsetNoise) {
  std::mt19937 rng(7);
  // Squares near 1e6 are 0.0625 apart in float, too coarse for a variance of 0.25 found as the
  // difference of two such numbers.
  std::normal_distribution<float> noise(1000.0f, 0.5f);
  std::vector<float> values(5000);
  for (auto& v : values) v = noise(rng);
  double sum = 0;
  for (float v : values) sum += v;
  const double m = sum / values.size();
  double squares = 0;
  for (float v : values) squares += (v - m) * (v - m);
  const double expected = std::sqrt(squares / values.size());
  // Relative here, about 0.0005 for a deviation near 0.5; the mean below gets an absolute
  // tolerance.
  EXPECT_NEAR(velmo::std_deviation(values), expected, expected * 1e-3);
  EXPECT_NEAR(velmo::mean(values), m, 1e-2);
}

TEST(Stats, MedianIsTheMidpointQuantile) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float median;
  };
  // Sorted, {4, 1, 3, 2} has 2 and 3 in the middle, giving 2.5.
  const Case cases[] = {
      {"even count averages the middle pair", {130, 120}, 125},
      {"odd count ignores outliers", {300, 90, 120}, 120},
      {"single value", {42}, 42},
      {"unsorted even", {4, 1, 3, 2}, 2.5f},
      {"repeated middle", {5, 1, 5, 9}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.values;
    EXPECT_FLOAT_EQ(velmo::median(c.values), c.median);
    EXPECT_EQ(c.values, before);  // the input is not reordered
    // The expected medians are whole or half numbers, exact in both types, so the float in the
    // table can be compared with the double result.
    const std::vector<double> as_double(c.values.begin(), c.values.end());
    EXPECT_DOUBLE_EQ(velmo::median(as_double), c.median);
  }
}

TEST(Stats, RescaleFeatureMapsTheRangeWithoutClamping) {
  EXPECT_FLOAT_EQ(velmo::rescale_feature(0, 0, 206), -1);
  EXPECT_FLOAT_EQ(velmo::rescale_feature(103, 0, 206), 0);
  EXPECT_FLOAT_EQ(velmo::rescale_feature(206, 0, 206), 1);
  EXPECT_FLOAT_EQ(velmo::rescale_feature(-45, -90, 0), 0);
  // 2 * 412 / 206 - 1 = 3: values beyond the range keep their excess.
  EXPECT_GT(velmo::rescale_feature(412, 0, 206), 1);
}

TEST(Windows, StartsAreHopMultiplesWhollyInsideTheSignal) {
  struct Case {
    const char* name;
    // The count is (samples - size) / hop rounded down, plus one: 767 gives 255 / 256 and so one
    // window, 768 gives two.
    std::size_t samples, size, hop, count, last_start;
  };
  const Case cases[] = {
      {"tempo windows of 8192 samples", 8192, 512, 256, 31, 7680},
      {"spectral windows of 8192 samples", 8192, 512, 128, 61, 7680},
      {"one sample short of a second window", 767, 512, 256, 1, 0},
      {"exactly two windows", 768, 512, 256, 2, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> signal(c.samples);
    // Each sample holds its own index, so a window's first value tells where it starts; floats
    // hold whole numbers this small exactly.
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i);
    std::vector<std::size_t> starts;
    const std::size_t count = velmo::for_each_window(signal, c.size, c.hop, [&](std::span<const float> w) {
      ASSERT_EQ(w.size(), c.size);
      ASSERT_EQ(w.data(), signal.data() + static_cast<std::size_t>(w[0]));  // a view, not a copy
      starts.push_back(static_cast<std::size_t>(w[0]));
    });
    EXPECT_EQ(count, c.count);
    // Stops the test before back() could be called on an empty list.
    ASSERT_EQ(starts.size(), c.count);
    for (std::size_t k = 0; k < starts.size(); ++k) EXPECT_EQ(starts[k], k * c.hop);
    EXPECT_EQ(starts.back(), c.last_start);
  }
  std::vector<float> short_signal(511);
  // One sample short of a window: the callback must not run, and the unsigned 511 - 512 must not
  // wrap into a huge count.
  EXPECT_EQ(velmo::for_each_window(short_signal, 512, 256, [](auto) { FAIL(); }), 0u);
}

}  // namespace
