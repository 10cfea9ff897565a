// Spectral centroid, roll-off and flatness, and the zero-crossing rate.
#include <aubio/aubio.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/signals.h"
#include "velmo/descriptors/spectral.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/windows.h"
#include "velmo/descriptors/zcr.h"

namespace {

using velmo::SpectralDesc;
using Magnitudes = std::array<float, SpectralDesc::BINS>;

// Tests that transform signals use this fixture, so init_fft_threads runs before each of them; the
// Flatness, Rolloff and Zcr tests work on ready values and need no such setup.
class Spectral : public ::testing::Test {
 protected:
  void SetUp() override { velmo::init_fft_threads(); }

  // The spectral thread's walk, keeping the descriptor to look at its lists.
  static SpectralDesc feed(std::span<const float> signal) {
    auto desc = SpectralDesc::create(velmo::SAMPLE_RATE);
    EXPECT_TRUE(desc) << desc.error().to_string();
    velmo::for_each_window(signal, SpectralDesc::WINDOW_SIZE, SpectralDesc::HOP_SIZE,
                           [&](std::span<const float> w) { EXPECT_TRUE(desc->do_(w)); });
    // The descriptor sits inside the result, so returning it without the explicit move would ask
    // for a copy.
    return std::move(*desc);
  }
};

TEST_F(Spectral, SilenceGivesMinusOneEverywhere) {
  const std::vector<float> silence(8192, 0.0f);
  auto features = velmo::spectral_features(silence);
  ASSERT_TRUE(features) << features.error().to_string();
  // Each pair is mean and deviation. Silence gives 0 for both in all three features, and 0 is the
  // bottom of each range, hence -1.
  for (const auto& pair : *features) EXPECT_EQ(pair, (std::vector<float>{-1.0f, -1.0f}));
  EXPECT_EQ(velmo::zcr_feature(silence), -1.0f);
}

TEST_F(Spectral, EightThousandSamplesMakeSixtyOneWindows) {
  const auto signal = velmix_test::noise(8192, 3);
  const auto desc = feed(signal);
  // (8192 - 512) / 128 + 1 = 61, one value per whole window in each list.
  EXPECT_EQ(desc.centroids().size(), 61u);
  EXPECT_EQ(desc.rolloffs().size(), 61u);
  EXPECT_EQ(desc.flatnesses().size(), 61u);
  auto features = velmo::spectral_features(signal);
  ASSERT_TRUE(features);
  EXPECT_EQ((*features)[0], desc.get_centroid());
  EXPECT_EQ((*features)[1], desc.get_rolloff());
  EXPECT_EQ((*features)[2], desc.get_flatness());
}

// Centroid and roll-off are kept in Hz: a pure tone puts both next to its
// frequency, and the tone is far from flat; white noise spreads the energy
// over the whole band and is nearly flat.
TEST_F(Spectral, ToneAndNoiseLandWhereTheyShould) {
  struct Case {
    const char* name;
    std::vector<float> signal;
    float centroid_hz, centroid_tolerance;
    // For a flat spectrum the centroid is the middle of the band, 11025 / 2 = 5512.5 Hz, and the
    // roll-off lies where 95% of the energy is reached, 0.95 * 11025 = 10474 Hz. Noise magnitudes
    // still scatter from bin to bin, so flatness stays below 1.
    float rolloff_hz, rolloff_tolerance;
    float flatness_min, flatness_max;
  };
  const Case cases[] = {
      {"2 kHz tone", velmix_test::sine(22050, 2000), 2000, 50, 2000, 150, 0.0f, 0.2f},
      {"5 kHz tone", velmix_test::sine(22050, 5000), 5000, 50, 5000, 150, 0.0f, 0.2f},
      {"white noise", velmix_test::noise(22050, 11), 5512.5f, 150, 10474, 150, 0.75f, 0.95f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skip the first windows, whose frames still hold the leading zeros.
    auto desc = feed(c.signal);
    // The vocoder takes 128 new samples per call, so a frame of 512 is filled after four calls and
    // dropping eight leaves a margin. The result is a view into the descriptor's lists, so desc
    // must outlive it.
    const auto steady = [](const std::vector<float>& v) { return std::span<const float>(v).subspan(8); };
    EXPECT_NEAR(velmo::mean(steady(desc.centroids())), c.centroid_hz, c.centroid_tolerance);
    EXPECT_NEAR(velmo::mean(steady(desc.rolloffs())), c.rolloff_hz, c.rolloff_tolerance);
    const float flatness = velmo::mean(steady(desc.flatnesses()));
    EXPECT_GE(flatness, c.flatness_min);
    EXPECT_LE(flatness, c.flatness_max);
    // These cover the whole lists, first windows included. Centroid and roll-off go from 0..11025
    // Hz to -1..1, their deviations on the same scale; flatness already lies in 0..1 and needs
    // only 2f - 1.
    EXPECT_FLOAT_EQ(desc.get_centroid()[0], velmo::mean(desc.centroids()) * 2 / 11025 - 1);
    EXPECT_FLOAT_EQ(desc.get_rolloff()[1], velmo::std_deviation(desc.rolloffs()) * 2 / 11025 - 1);
    EXPECT_FLOAT_EQ(desc.get_flatness()[0], 2 * velmo::mean(desc.flatnesses()) - 1);
  }
}

// The spectral thread written plainly over aubio's own phase vocoder, as
// the reference for the one that skips the phases.
struct PlainSpectral {
  // One array per window: 256 magnitudes first, then 256 phases.
  std::vector<std::array<float, 2 * SpectralDesc::BINS>> spectra;
  std::vector<float> centroids, rolloffs, flatnesses;

  explicit PlainSpectral(std::span<const float> signal) {
    aubio_pvoc_t* pvoc = new_aubio_pvoc(512, 128);
    aubio_specdesc_t* centroid = new_aubio_specdesc("centroid", 512);
    aubio_specdesc_t* rolloff = new_aubio_specdesc("rolloff", 512);
    // Adding 512 to start, rather than subtracting it from the size, keeps the unsigned test right
    // for signals shorter than a window.
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 128) {
      auto& buffer = spectra.emplace_back();
      buffer.fill(0.0f);
      // fvec_t has no const form; the vocoder only reads its input, so the signal is not changed
      // through this pointer.
      fvec_t input{512, const_cast<float*>(signal.data() + start)};
      // Built by hand over the buffer, with 256 entries where new_cvec(512) would make 257, so
      // that both halves fit the array and match the descriptor's BINS.
      cvec_t spectrum{256, buffer.data(), buffer.data() + 256};
      aubio_pvoc_do(pvoc, &input, &spectrum);
      float value = 0;
      fvec_t output{1, &value};
      aubio_specdesc_do(centroid, &spectrum, &output);
      centroids.push_back(aubio_bintofreq(value, 22050, 512));
      value = 0;
      aubio_specdesc_do(rolloff, &spectrum, &output);
      // The roll-off is a count of bins and may pass the last one; capping at 256 keeps the result
      // at or below 256 * 22050 / 512 = 11025 Hz, as rolloff_frequency does.
      rolloffs.push_back(aubio_bintofreq(std::min(value, 256.0f), 22050, 512));
      flatnesses.push_back(SpectralDesc::flatness(std::span<const float, 256>(buffer.data(), 256)));
    }
    del_aubio_specdesc(rolloff);
    del_aubio_specdesc(centroid);
    del_aubio_pvoc(pvoc);
  }
};

TEST_F(Spectral, MagnitudesAreBitForBitThoseOfAubiosPhaseVocoder) {
  struct Case {
    const char* name;
    std::vector<float> signal;
  };
  std::vector<Case> cases = {
      {"noise", velmix_test::noise(22050, 17)},
      {"tone with an odd length", velmix_test::sine(20001, 1234.5)},
      {"clicks over silence", velmix_test::click_track(3, 130)},
  };
  Case mixed{"chirp, noise bursts and silence", velmix_test::noise(3 * 22050, 23, 0.05f)};
  for (std::size_t i = 0; i < mixed.signal.size(); ++i) {
    const double t = static_cast<double>(i) / 22050;
    // The phase (100 + 1500t)t has the slope 100 + 3000t, so the tone climbs from 100 Hz to about
    // 9100 Hz in three seconds and stays under the 11025 Hz limit.
    mixed.signal[i] += static_cast<float>(0.6 * std::sin(2 * 3.141592653589793 * (100 + 1500 * t) * t));
    // Assigned after the sum, so this stretch is exactly zero, long enough for whole silent frames
    // between two loud parts.
    if (i > 30000 && i < 36000) mixed.signal[i] = 0.0f;
  }
  cases.push_back(mixed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlainSpectral plain(c.signal);
    auto desc = SpectralDesc::create(velmo::SAMPLE_RATE);
    ASSERT_TRUE(desc);
    std::size_t k = 0;
    velmo::for_each_window(c.signal, 512, 128, [&](std::span<const float> w) {
      // ASSERT leaves only the lambda, and before k is advanced, so a failed window also shows in
      // the count compared after the walk.
      ASSERT_TRUE(desc->do_(w));
      const auto& expected = plain.spectra.at(k++);
      for (std::size_t bin = 0; bin < SpectralDesc::BINS; ++bin) {
        // No tolerance: a different rounding in a single bin fails the test.
        ASSERT_EQ(desc->magnitudes()[bin], expected[bin]) << "window " << k - 1 << " bin " << bin;
      }
    });
    EXPECT_EQ(k, plain.spectra.size());
    EXPECT_EQ(desc->centroids(), plain.centroids);
    EXPECT_EQ(desc->rolloffs(), plain.rolloffs);
    EXPECT_EQ(desc->flatnesses(), plain.flatnesses);
  }
}

// exp(mean(log m)) / mean(m) in double precision, for comparison.
double reference_flatness(const Magnitudes& m) {
  double logs = 0, sum = 0;
  for (float x : m) {
    // Summing logarithms avoids the product, which for 256 magnitudes of 250 would be near 1e614,
    // beyond even a double.
    logs += std::log(double{x});
    sum += x;
  }
  return std::exp(logs / m.size()) / (sum / m.size());
}

TEST(Flatness, MatchesTheDefinitionWithoutUnderOrOverflow) {
  struct Case {
    const char* name;
    Magnitudes m;
  };
  std::vector<Case> cases;
  // Equal magnitudes have flatness 1 at any level; 1e-38 lies below the smallest normal float.
  for (float level : {1.0f, 0.5f, 250.0f, 1e-20f, 1e-38f}) {
    Case c{"equal magnitudes", {}};
    c.m.fill(level);
    cases.push_back(c);
  }
  Case alternating{"alternating 1 and 4", {}};
  for (std::size_t i = 0; i < alternating.m.size(); ++i) alternating.m[i] = i % 2 ? 4.0f : 1.0f;
  cases.push_back(alternating);
  Case wide{"tiny low half, loud high half", {}};
  // Geometric mean 1e-10 over arithmetic mean 5e9 gives about 2e-20.
  for (std::size_t i = 0; i < wide.m.size(); ++i) wide.m[i] = i < 128 ? 1e-30f : 1e10f;
  cases.push_back(wide);
  std::mt19937 rng(5);
  std::exponential_distribution<float> spread(0.1f);
  Case random{"random magnitudes", {}};
  // The offset rules out a zero magnitude, which would turn the whole flatness into 0.
  for (auto& x : random.m) x = spread(rng) + 1e-6f;
  cases.push_back(random);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double expected = reference_flatness(c.m);
    // The tolerance is relative because an absolute one would accept 0 for an expected 2e-20.
    EXPECT_NEAR(SpectralDesc::flatness(c.m), expected, expected * 2e-5);
  }
  // Half ones and half fours: geometric mean 2, arithmetic mean 2.5, ratio 0.8.
  EXPECT_NEAR(SpectralDesc::flatness(alternating.m), 0.8f, 1e-6f);
}

TEST(Flatness, OneZeroMagnitudeMakesItZero) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.1f, 10.0f);
  for (std::size_t zero_at : {0u, 7u, 8u, 130u, 255u}) {
    SCOPED_TRACE(zero_at);
    Magnitudes m;
    for (auto& x : m) x = u(rng);
    m[zero_at] = 0.0f;
    // One zero factor makes the geometric mean zero whatever the rest, and the result must be
    // exactly 0.
    EXPECT_EQ(SpectralDesc::flatness(m), 0.0f);
  }
  // Here both means are 0, and the plain quotient 0 / 0 would be not-a-number.
  Magnitudes silent{};
  EXPECT_EQ(SpectralDesc::flatness(silent), 0.0f);
}

TEST(Rolloff, BinCountIsCappedAtTheSpectrumLength) {
  struct Case {
    float bins, hz;
  };
  // Ten bins are 10 * 22050 / 512 = 430.664 Hz; 300 would be about 12920 Hz without the cap.
  for (const Case c : {Case{0, 0}, Case{10, 430.6640625f}, Case{256, 11025}, Case{300, 11025}}) {
    SCOPED_TRACE(c.bins);
    const float hz = SpectralDesc::rolloff_frequency(c.bins, velmo::SAMPLE_RATE);
    EXPECT_FLOAT_EQ(hz, c.hz);
    if (c.bins >= 256) {
      EXPECT_FLOAT_EQ(velmo::rescale_feature(hz, 0, SpectralDesc::MAX_FREQUENCY), 1.0f);
    }
  }
}

TEST(Zcr, CountsChangesBetweenPositiveAndNotPositive) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    // Counts neighbours of which exactly one is above zero, so n samples give at most n - 1. Zero
    // sides with the negatives: 0 and -1 never cross, 0 and +1 do at each step.
    uint64_t crossings;
  };
  const auto repeat = [](std::vector<float> pattern, std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = pattern[i % pattern.size()];
    return s;
  };
  const Case cases[] = {
      {"alternating +1 and -1", repeat({1, -1}, 8192), 8191}, {"alternating 0 and -1", repeat({0, -1}, 8192), 0},
      {"alternating 0 and +1", repeat({0, 1}, 8192), 8191},   {"silence", repeat({0}, 8192), 0},
      {"one step down", {0.5f, 0.2f, -0.1f, -0.3f}, 1},       {"starting negative", {-1, -1, 1, 1}, 1},
      {"not-a-number is not positive", {1, nan, 1, -1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::ZcrDesc zcr;
    zcr.do_(c.samples);
    EXPECT_EQ(zcr.crossings(), c.crossings);
    EXPECT_EQ(zcr.samples(), c.samples.size());
    // The divisor is the number of samples, not of neighbouring pairs, so even full alternation
    // gives 8191 / 8192 and a feature of about 0.99976, just under 1.
    const float rate = static_cast<float>(c.crossings) / static_cast<float>(c.samples.size());
    EXPECT_FLOAT_EQ(velmo::zcr_feature(c.samples), 2 * rate - 1);
  }
  const float alternating = velmo::zcr_feature(repeat({1, -1}, 8192));
  EXPECT_LT(alternating, 1.0f);
  EXPECT_GT(alternating, 0.999f);
  EXPECT_EQ(velmo::zcr_feature(repeat({0, -1}, 8192)), -1.0f);
}

}  // namespace
