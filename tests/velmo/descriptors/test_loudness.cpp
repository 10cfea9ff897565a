// The loudness descriptor: per-window power levels in dB.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "velmo/descriptors/loudness.h"
#include "velmo/descriptors/signals.h"

namespace {

float rescaled_db(double level) { return static_cast<float>(2 * (10 * std::log10(level) + 90) / 90 - 1); }

TEST(Loudness, AnalyticSignals) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    // Both are on the -1..1 scale; a deviation of -1 means equal levels in all windows, since a
    // deviation of 0 is floored too.
    float mean, deviation;
  };
  std::vector<float> full_scale(8192);
  // Squares are all 1 while the mean is about 1/3, so a level that subtracted the mean would miss
  // 0 dB.
  for (std::size_t i = 0; i < full_scale.size(); ++i) full_scale[i] = i % 3 ? 1.0f : -1.0f;
  const Case cases[] = {
      {"silence is floored at -90 dB", std::vector<float>(8192, 0.0f), -1.0f, -1.0f},
      {"constant 0.5", std::vector<float>(8192, 0.5f), rescaled_db(0.25), -1.0f},
      {"full scale", full_scale, 1.0f, -1.0f},
      // A level of 2e-9 (about -87 dB) is above the floor and kept.
      {"just above the floor", std::vector<float>(8192, std::sqrt(2e-9f)), rescaled_db(2e-9), -1.0f},
      {"below the floor", std::vector<float>(8192, 1e-5f), -1.0f, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = velmo::loudness_features(c.samples);
    ASSERT_EQ(value.size(), 2u);
    EXPECT_NEAR(value[0], c.mean, 2e-5);
    EXPECT_NEAR(value[1], c.deviation, 2e-5);
  }
  // A literal checks the scale independently of rescaled_db.
  EXPECT_NEAR(velmo::loudness_features(std::vector<float>(8192, 0.5f))[0], 0.8662, 1e-4);
  EXPECT_EQ(velmo::loudness_features(full_scale)[0], 1.0f);
}

// The last, partial window counts as a window of its own with its own length.
TEST(Loudness, LastPartialWindowWeighsAsMuchAsAFullOne) {
  // 8193 is 8 * 1024 + 1, so the ninth window holds one sample and its level is 0.5² / 1.
  std::vector<float> samples(8193, 0.0f);
  samples.back() = 0.5f;
  velmo::LoudnessDesc desc;
  for (std::size_t start = 0; start < samples.size(); start += 1024) {
    desc.do_(std::span<const float>(samples).subspan(start, std::min<std::size_t>(1024, samples.size() - start)));
  }
  ASSERT_EQ(desc.levels().size(), 9u);
  EXPECT_EQ(desc.levels().back(), 0.25f);
  // Levels 0 ×8 and 0.25: mean 0.25/9, deviation √(0.25²/9 − (0.25/9)²).
  const double mean = 0.25 / 9;
  // Statistics are taken on linear power and converted afterwards: the mean gives about -15.6 dB,
  // whereas averaging floored dB values would give about -80.7.
  const double deviation = std::sqrt(0.25 * 0.25 / 9 - mean * mean);
  const auto value = velmo::loudness_features(samples);
  EXPECT_EQ(value, desc.get_value());
  EXPECT_NEAR(value[0], rescaled_db(mean), 1e-5);
  EXPECT_NEAR(value[1], rescaled_db(deviation), 1e-5);
}

TEST(Loudness, LevelsAreMeanSquaresOfTheirWindows) {
  const auto signal = velmix_test::noise(5000, 21);
  velmo::LoudnessDesc desc;
  for (std::size_t start = 0; start < signal.size(); start += 1024) {
    const auto window =
        std::span<const float>(signal).subspan(start, std::min<std::size_t>(1024, signal.size() - start));
    desc.do_(window);
    double squares = 0;
    for (float x : window) squares += double{x} * x;
    EXPECT_NEAR(desc.levels().back(), squares / window.size(), 1e-6);
  }
  // Four full windows cover 4096 samples; the other 904 make the fifth.
  EXPECT_EQ(desc.levels().size(), 5u);
}

}  // namespace
