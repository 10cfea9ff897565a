// The timbre model on signals whose answer is known, the divergence's and
// mutual proximity's defining properties, and the model's stored form.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "support/support.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/timbre.h"
#include "velmo/descriptors/mfcc.h"
#include "velmo/core/timbre_space.h"
#include "velmo/descriptors/signals.h"

namespace {

using namespace velmix_test;
using velmo::DistanceSpread;
using velmo::TimbreModel;

TimbreModel model_of(std::span<const float> samples) {
  auto model = velmo::timbre_model(samples);
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().to_string());
  return model.value_or(TimbreModel{});
}

std::vector<float> decoded(const std::filesystem::path& file) {
  auto song = velmo::FFmpeg::decode(file);
  EXPECT_TRUE(song.has_value()) << file;
  return song ? song->sample_array : std::vector<float>{};
}

constexpr std::size_t SECONDS_10 = 10 * velmo::SAMPLE_RATE;

// The symmetrised divergence in double precision, from the full covariances
// with the ridge the packing adds (the first that makes them positive
// definite), for checking the packed models' single-precision answer.
double exact_divergence(const TimbreModel& a, const TimbreModel& b) {
  constexpr int N = static_cast<int>(velmo::TIMBRE_COEFFICIENTS);
  using Matrix = Eigen::Matrix<double, N, N>;
  using Vector = Eigen::Matrix<double, N, 1>;
  auto full = [](const TimbreModel& m) {
    Matrix sigma;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j)
        sigma(i, j) = m.covariance[velmo::triangle_index(static_cast<std::size_t>(std::min(i, j)),
                                                         static_cast<std::size_t>(std::max(i, j)))];
    double ridge = std::max(1e-6, 1e-3 * sigma.trace() / N);
    for (;; ridge *= 10.0) {
      Matrix regular = sigma;
      regular.diagonal().array() += ridge;
      if (Eigen::LLT<Matrix>(regular).info() == Eigen::Success) return regular;
    }
  };
  const Matrix sa = full(a), sb = full(b);
  const Matrix ia = sa.inverse(), ib = sb.inverse();
  Vector delta;
  for (int i = 0; i < N; ++i) delta(i) = double{a.mean[static_cast<std::size_t>(i)]} - b.mean[static_cast<std::size_t>(i)];
  const double d = 0.5 * ((ib * sa).trace() + (ia * sb).trace() + delta.dot((ia + ib) * delta)) - N;
  return std::max(0.0, d);
}

// Two "songs" of the same family: a low chord over pink noise, and a
// bright, noisier one; rendered by ffmpeg so that encoders can take them.
const std::string SONG_A =
    "aevalsrc=0.25*sin(2*PI*196*t)*(1+0.5*sin(2*PI*1.5*t))+0.15*sin(2*PI*294*t)+0.1*sin(2*PI*392*t):s=44100:d=20";
const std::string SONG_B =
    "aevalsrc=0.2*sin(2*PI*1760*t)*(0.5+0.5*sin(2*PI*4*t))+0.2*sin(2*PI*2637*t)+0.05*(random(0)-0.5):s=44100:d=20";

TEST(TimbreModel, KnownCloserAndFarther) {
  const auto tone = sine(SECONDS_10, 440.0);
  const auto quieter_tone = sine(SECONDS_10, 440.0, 0.45f);
  const auto other_tone = sine(SECONDS_10, 3520.0);
  const auto white = noise(SECONDS_10, 7);
  const auto other_white = noise(SECONDS_10, 8, 0.4f);
  const std::vector<float> shifted_tone(tone.begin() + 3001, tone.end());

  struct Case {
    const char* name;
    const std::vector<float>& reference;
    const std::vector<float>& closer;
    const std::vector<float>& farther;
  };
  const Case cases[] = {
      {"a tone is nearer a slightly quieter copy than noise", tone, quieter_tone, white},
      {"a tone is nearer itself shifted in time than another tone", tone, shifted_tone, other_tone},
      {"noise is nearer other noise than a tone", white, other_white, tone},
  };
  for (const Case& c : cases) {
    const TimbreModel reference = model_of(c.reference);
    EXPECT_LT(velmo::timbre_divergence(reference, model_of(c.closer)),
              velmo::timbre_divergence(reference, model_of(c.farther)))
        << c.name;
  }
}

TEST(TimbreModel, EncodingsAndShiftsOfOneSongStayNearIt) {
  TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", SONG_A, (dir / "a.flac").string()});
  ffmpeg({"-f", "lavfi", "-i", SONG_B, (dir / "b.flac").string()});
  ffmpeg({"-i", (dir / "a.flac").string(), "-c:a", "libmp3lame", "-b:a", "128k", (dir / "a.mp3").string()});
  ffmpeg({"-i", (dir / "a.flac").string(), "-c:a", "libopus", "-b:a", "64k", (dir / "a.opus").string()});
  ffmpeg({"-i", (dir / "a.flac").string(), "-ss", "3.3", (dir / "a-later.flac").string()});

  const TimbreModel a = model_of(decoded(dir / "a.flac"));
  const TimbreModel b = model_of(decoded(dir / "b.flac"));
  const float other_song = velmo::timbre_divergence(a, b);
  for (const char* version : {"a.mp3", "a.opus", "a-later.flac"}) {
    const TimbreModel same_song = model_of(decoded(dir / version));
    // Not merely nearer: far nearer than a song of another kind.
    EXPECT_LT(velmo::timbre_divergence(a, same_song) * 10.0f, other_song) << version;
  }
}

TEST(TimbreModel, SilenceAndShortSongs) {
  const std::vector<float> silence(SECONDS_10, 0.0f);
  const TimbreModel quiet = model_of(silence);
  for (float v : quiet.covariance) EXPECT_EQ(v, 0.0f);
  // A singular covariance is still compared: nothing to itself, far from a tone.
  EXPECT_NEAR(velmo::timbre_divergence(quiet, quiet), 0.0f, 1e-3f);
  const float to_tone = velmo::timbre_divergence(quiet, model_of(sine(SECONDS_10, 440.0)));
  EXPECT_TRUE(std::isfinite(to_tone));
  EXPECT_GT(to_tone, 100.0f);

  const std::vector<float> short_song(velmo::MfccDesc::FRAME_SIZE - 1, 0.1f);
  EXPECT_FALSE(velmo::timbre_model(short_song).has_value());
  const std::vector<float> one_frame = sine(velmo::MfccDesc::FRAME_SIZE, 440.0);
  EXPECT_TRUE(velmo::timbre_model(one_frame).has_value());
}

TEST(TimbreDivergence, ZeroOnItselfSymmetricAndPositive) {
  const std::vector<TimbreModel> models = {
      model_of(sine(SECONDS_10, 440.0)),          model_of(noise(SECONDS_10, 3)),
      model_of(click_track(10.0, 120.0)),         model_of(sine(SECONDS_10, 100.0, 0.9f)),
      model_of(std::vector<float>(SECONDS_10, 0.0f)),
  };
  const velmo::TimbreSpace space(models);
  ASSERT_EQ(space.size(), models.size());
  for (std::size_t a = 0; a < models.size(); ++a) {
    EXPECT_NEAR(space.divergence(a, a), 0.0f, 1e-3f) << a;
    for (std::size_t b = 0; b < models.size(); ++b) {
      EXPECT_EQ(space.divergence(a, b), space.divergence(b, a)) << a << " " << b;
      EXPECT_EQ(space.distance(a, b), std::log1p(space.divergence(a, b)));
      if (a != b) {
        EXPECT_GT(space.divergence(a, b), 1.0f) << a << " " << b;
      }
    }
  }
  std::vector<float> row(models.size());
  space.distances(1, row);
  for (std::size_t b = 0; b < models.size(); ++b) EXPECT_EQ(row[b], space.distance(1, b));
}

TEST(TimbreDivergence, GaussiansOfKnownDivergence) {
  // Identity against 2·identity, means apart by a unit vector:
  // ½·[20·2 + 20·½ + 1·(1 + ½)] − 20 = 5.75.
  TimbreModel a, b;
  for (std::size_t i = 0; i < velmo::TIMBRE_COEFFICIENTS; ++i) {
    a.covariance[velmo::triangle_index(i, i)] = 1.0f;
    b.covariance[velmo::triangle_index(i, i)] = 2.0f;
  }
  b.mean[3] = 1.0f;
  // The ridge (a thousandth of the mean variance) moves the answer a little.
  EXPECT_NEAR(velmo::timbre_divergence(a, b), 5.75f, 0.05f);
}

TEST(MutualProximity, PropertiesAndTheHubItDemotes) {
  const DistanceSpread seed{3.0f, 1.0f}, hub{1.2f, 0.2f}, neighbour{4.0f, 1.0f};
  // The hub is nearer the seed than the neighbour is, but near every song:
  // the neighbour, far from most songs, is the seed's mutual neighbour.
  EXPECT_LT(velmo::mutual_proximity(1.5f, seed, neighbour), velmo::mutual_proximity(1.0f, seed, hub));

  float previous = -1.0f;
  for (float d : {0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 5.0f, 50.0f}) {
    const float mp = velmo::mutual_proximity(d, seed, neighbour);
    EXPECT_GE(mp, 0.0f);
    EXPECT_LE(mp, 1.0f);
    EXPECT_GE(mp, previous) << d;
    EXPECT_EQ(mp, velmo::mutual_proximity(d, neighbour, seed));
    previous = mp;
  }
  // A spread with no deviation is a step at its mean.
  EXPECT_EQ(velmo::mutual_proximity(0.5f, {1.0f, 0.0f}, {1.0f, 0.0f}), 0.0f);
  EXPECT_EQ(velmo::mutual_proximity(1.5f, {1.0f, 0.0f}, {1.0f, 0.0f}), 1.0f);
}

TEST(MutualProximity, SpreadsOverAnEvenSample) {
  std::vector<TimbreModel> models;
  for (double f : {200.0, 400.0, 800.0, 1600.0, 3200.0}) models.push_back(model_of(sine(SECONDS_10, f)));
  const velmo::TimbreSpace space(models);

  // A sample as large as the songs: every other song counts.
  const auto spreads = velmo::distance_spreads(space, 5);
  ASSERT_EQ(spreads.size(), 5u);
  for (std::size_t s = 0; s < 5; ++s) {
    double sum = 0, squares = 0;
    for (std::size_t c = 0; c < 5; ++c) {
      if (c == s) continue;
      sum += space.distance(s, c);
      squares += double{space.distance(s, c)} * space.distance(s, c);
    }
    const double mean = sum / 4;
    EXPECT_NEAR(spreads[s].mean, mean, 1e-4) << s;
    EXPECT_NEAR(spreads[s].deviation, std::sqrt(squares / 4 - mean * mean), 1e-3) << s;
  }
  // A sample of two: songs 0 and 2 (evenly spaced); song 0 sees only song 2.
  const auto two = velmo::distance_spreads(space, 2);
  EXPECT_FLOAT_EQ(two[0].mean, space.distance(0, 2));
  EXPECT_EQ(two[0].deviation, 0.0f);
  // Nothing to compare with.
  EXPECT_EQ(velmo::distance_spreads(velmo::TimbreSpace(std::span(models).first(1)), 5)[0], DistanceSpread{});
}

TEST(TimbreModelBlob, RoundTripAndRefusals) {
  const TimbreModel model = model_of(noise(SECONDS_10, 11));
  const auto blob = model.to_blob();
  EXPECT_EQ(blob.size(), velmo::TIMBRE_BLOB_BYTES);
  EXPECT_EQ(TimbreModel::from_blob(blob), model);

  const velmo::PackedTimbre packed = velmo::pack(model);
  const auto packed_blob = packed.to_blob();
  EXPECT_EQ(packed_blob.size(), velmo::PACKED_TIMBRE_BYTES);
  EXPECT_LE(packed_blob.size(), 1024u);
  EXPECT_EQ(velmo::PackedTimbre::from_blob(packed_blob), packed);

  auto broken = [](std::vector<uint8_t> bytes, std::size_t from_end, uint8_t low, uint8_t high) {
    bytes[bytes.size() - from_end] = low;
    bytes[bytes.size() - from_end + 1] = high;
    return bytes;
  };
  const std::vector<uint8_t> shorter(blob.begin(), blob.end() - 1), packed_shorter(packed_blob.begin(), packed_blob.end() - 1);
  std::vector<uint8_t> longer = blob, packed_longer = packed_blob;
  longer.push_back(0);
  packed_longer.push_back(0);
  // The packed form's first deviation is the float after the mean.
  const std::size_t scale_at = velmo::TIMBRE_COEFFICIENTS * sizeof(float);
  std::vector<uint8_t> zero_scale = packed_blob;
  std::fill_n(zero_scale.begin() + static_cast<std::ptrdiff_t>(scale_at), sizeof(float), uint8_t{0});
  struct Refused {
    const char* name;
    std::vector<uint8_t> bytes;
    bool packed;
  };
  const Refused refused[] = {
      {"one byte short", shorter, false},
      {"one byte long", longer, false},
      // A not-a-number in the last value (little-endian float32 0x7fc00000).
      {"not a number", broken(blob, 2, 0xc0, 0x7f), false},
      {"packed, one byte short", packed_shorter, true},
      {"packed, one byte long", packed_longer, true},
      // The last half (before the float32 correction) an infinity
      // (0x7c00), then not a number (0x7e00); the correction not a number.
      {"packed, an infinite half", broken(packed_blob, 6, 0x00, 0x7c), true},
      {"packed, a half not a number", broken(packed_blob, 6, 0x00, 0x7e), true},
      {"packed, a correction not a number", broken(packed_blob, 2, 0xc0, 0x7f), true},
      {"packed, a deviation of zero", zero_scale, true},
  };
  for (const Refused& r : refused) {
    if (r.packed) {
      EXPECT_FALSE(velmo::PackedTimbre::from_blob(r.bytes).has_value()) << r.name;
    } else {
      EXPECT_FALSE(TimbreModel::from_blob(r.bytes).has_value()) << r.name;
    }
  }
}

// Half floats: exact where a half holds the value, ties to even, subnormals
// and the ends of the range.
TEST(TimbreModelBlob, HalfFloats) {
  struct Case {
    float value;
    uint16_t half;
  };
  const Case cases[] = {
      {0.0f, 0x0000},          {-0.0f, 0x8000},        {1.0f, 0x3c00},
      {-2.0f, 0xc000},         {0.5f, 0x3800},         {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},      {65520.0f, 0x7c00},     {1e9f, 0x7c00},
      {-1e9f, 0xfc00},         {6.103515625e-05f, 0x0400},  // the smallest normal
      {5.9604644775390625e-08f, 0x0001},                      // the smallest subnormal
      {2.98023223876953125e-08f, 0x0000},                     // half of it: to even, zero
      {8.940696716308594e-08f, 0x0002},                       // one and a half: to even, two
      {1.0f + 1.0f / 2048.0f, 0x3c00},                        // a tie: to even
      {1.0f + 3.0f / 2048.0f, 0x3c02},                        // a tie: to even, up
      {1.0f + 1.0f / 1024.0f + 1.0f / 4096.0f, 0x3c01},       // below halfway: down
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmo::to_half(c.value), c.half) << c.value;
  }
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const auto half = static_cast<uint16_t>(h);
    const float f = velmo::from_half(half);
    if (std::isnan(f)) continue;
    EXPECT_EQ(velmo::to_half(f), half) << h;
  }
  EXPECT_TRUE(std::isnan(velmo::from_half(velmo::to_half(std::nanf("")))));
}

// The stored form keeps the ranking: a song's divergences to others, from
// the packed models, close to those worked out in double precision.
TEST(TimbreDivergence, HalvesKeepTheDivergence) {
  const std::vector<TimbreModel> models = {
      model_of(sine(SECONDS_10, 440.0)), model_of(noise(SECONDS_10, 3)), model_of(click_track(10.0, 120.0)),
      model_of(sine(SECONDS_10, 100.0, 0.9f)), model_of(noise(SECONDS_10, 4, 0.3f))};
  const velmo::TimbreSpace space(models);
  for (std::size_t a = 0; a < models.size(); ++a) {
    for (std::size_t b = 0; b < models.size(); ++b) {
      const double exact = exact_divergence(models[a], models[b]);
      EXPECT_NEAR(space.divergence(a, b), exact, 0.01 + 0.01 * exact) << a << " " << b;
    }
  }
}

}  // namespace
