// The tempo descriptor over aubio's beat tracker.
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/signals.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/tempo.h"

namespace {

class Tempo : public ::testing::Test {
 protected:
  void SetUp() override { velmo::init_fft_threads(); }
};

constexpr const char* NO_BEAT_RECORD =
    "velmo_audio::temporal|warning|Set tempo value to zero because no beats were found.";

TEST_F(Tempo, SilenceHasNoBeatAndWarnsOnce) {
  velmix_test::LogCapture log("velmo_audio::temporal");
  auto value = velmo::tempo_feature(std::vector<float>(5 * velmo::SAMPLE_RATE, 0.0f));
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(*value, -1.0f);
  EXPECT_EQ(log.records(), std::vector<std::string>{NO_BEAT_RECORD});
}

TEST_F(Tempo, RescaledMedianOfCollectedTempi) {
  struct Case {
    const char* name;
    std::vector<float> tempi;
    float expected;
  };
  const Case cases[] = {
      {"even count: the mean of the middle pair", {120, 130}, 2 * 125 / 206.0f - 1},
      {"outliers do not move it", {90, 120, 300}, 2 * 120 / 206.0f - 1},
      {"the middle of the range", {103}, 0.0f},
      {"the top of the range", {206}, 1.0f},
      {"no clamp above the range", {412}, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(velmo::BPMDesc::rescaled_median(c.tempi), c.expected);
  }
  EXPECT_NEAR(velmo::BPMDesc::rescaled_median(std::vector<float>{120, 130}), 0.2136, 1e-4);
  EXPECT_NEAR(velmo::BPMDesc::rescaled_median(std::vector<float>{90, 120, 300}), 0.1650, 1e-4);
}

TEST_F(Tempo, ClickTrackTempoIsFound) {
  struct Case {
    double bpm;
  };
  for (const Case c : {Case{90}, Case{120}, Case{150}}) {
    SCOPED_TRACE(c.bpm);
    velmix_test::LogCapture log("velmo_audio::temporal");
    const auto signal = velmix_test::click_track(20, c.bpm);
    auto desc = velmo::BPMDesc::create();
    ASSERT_TRUE(desc);
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 256) {
      desc->do_(std::span<const float>(signal).subspan(start, 512));
    }
    ASSERT_FALSE(desc->tempi().empty());
    EXPECT_NEAR(velmo::median(desc->tempi()), c.bpm, 3.0);
    // The thread body walks the same windows.
    auto value = velmo::tempo_feature(signal);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, desc->get_value());
    EXPECT_NEAR(*value, 2 * c.bpm / 206 - 1, 0.03);
    EXPECT_TRUE(log.records().empty());
  }
}

}  // namespace
