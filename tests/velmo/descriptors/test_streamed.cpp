// The descriptors over a song read while it is written: each value bit for
// bit that of the whole array, wherever the writer happens to be when a
// reader wakes, and a stream that stops fails them all.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "signals.h"
#include "velmo/core/sample_stream.h"
#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/loudness.h"
#include "velmo/descriptors/mfcc.h"
#include "velmo/descriptors/spectral.h"
#include "velmo/descriptors/spectrum_feed.h"
#include "velmo/descriptors/tempo.h"
#include "velmo/descriptors/zcr.h"

namespace {

using velmo::SampleStream;
constexpr std::size_t CHUNK = SampleStream::CHUNK;

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(expected[i])) << "value " << i;
}

// Clicks at 128 beats a minute over a chord and quiet noise: beats for the
// tempo, tuning peaks for the chroma, nothing silent.
std::vector<float> song(std::size_t samples) {
  auto s = velmix_test::click_track(static_cast<double>(samples) / velmo::SAMPLE_RATE + 1, 128);
  s.resize(samples);
  const auto a = velmix_test::sine(samples, 220.0, 0.2f);
  const auto e = velmix_test::sine(samples, 331.0, 0.1f);
  const auto n = velmix_test::noise(samples, 7, 0.02f);
  for (std::size_t i = 0; i < samples; ++i) s[i] += a[i] + e[i] + n[i];
  return s;
}

// Shares `samples` on the stream as the resampler does, `step` samples at a
// time from an array with room for `capacity`, then completes it; the
// readers run meanwhile on threads of their own.
void write_while_reading(SampleStream& stream, const std::vector<float>& samples, std::size_t capacity,
                         std::size_t step, const std::vector<std::function<void()>>& readers) {
  std::vector<float> array;
  array.reserve(capacity);
  stream.begin(readers.size());
  {
    std::vector<std::jthread> threads;
    for (const auto& r : readers) {
      threads.emplace_back([&stream, &r] {
        r();
        stream.leave();
      });
    }
    stream.open(array.data(), array.capacity());
    for (std::size_t at = 0; at < samples.size(); at += step) {
      const std::size_t n = std::min(step, samples.size() - at);
      array.insert(array.end(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.begin() + static_cast<std::ptrdiff_t>(at + n));
      stream.wrote(array.size());
      // Now and then the readers catch up with the writer.
      if (at % (CHUNK / 4) < step) std::this_thread::yield();
    }
    stream.complete(array);
  }
}

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override { velmo::init_fft_threads(); }
};

// Lengths around whole chunks and frame ends; capacities that hold the
// chroma's spectra and one that does not (more than four minutes of room).
TEST_F(Streamed, EveryDescriptorGivesTheWholeArraysValues) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::size_t capacity;
    std::size_t step;
  };
  const Case cases[] = {
      {"three chunks and a bit, frames of a Vorbis packet", 3 * CHUNK + 3333, 3 * CHUNK + 3333, 1024},
      {"two chunks and one sample, odd frames", 2 * CHUNK + 1, 2 * CHUNK + 22050, 1151},
      {"room for more than four minutes", 2 * CHUNK + 777, 6'000'000, 4608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = song(c.samples);
    std::optional<velmo::Result<std::array<std::vector<float>, 3>>> spectral;
    std::optional<velmo::Result<float>> tempo;
    std::optional<velmo::Result<std::vector<float>>> chroma;
    std::optional<std::vector<float>> loudness;
    std::optional<float> zcr;
    std::optional<velmo::Result<velmo::TimbreModel>> timbre;
    bool beats_found = false;
    SampleStream stream;
    auto feed = velmo::SpectrumFeed::make();
    write_while_reading(stream, samples, c.capacity, c.step,
                        {[&] {
                           auto sender = std::move(feed.first);
                           spectral.emplace(velmo::spectral_features(stream, &sender));
                         },
                         [&] { tempo.emplace(velmo::tempo_feature(std::move(feed.second), &beats_found)); },
                         [&] { chroma.emplace(velmo::chroma_features(stream)); },
                         [&] {
                           velmo::LoudnessDesc l;
                           velmo::ZcrDesc z;
                           velmo::TimbreFrames t;
                           auto whole = velmo::read_to_end(stream, [&](std::span<const float> p, bool complete) {
                             l.take(p, complete);
                             z.take(p);
                             t.take(p);
                           });
                           ASSERT_TRUE(whole);
                           loudness = l.get_value();
                           zcr = z.get_value();
                           timbre.emplace(t.model(*whole));
                         }});

    const auto spectral_alone = velmo::spectral_features(samples);
    ASSERT_TRUE(*spectral && spectral_alone);
    for (std::size_t i = 0; i < 3; ++i) expect_same_bits((**spectral)[i], (*spectral_alone)[i]);
    const auto tempo_alone = velmo::tempo_feature(samples);
    ASSERT_TRUE(*tempo && tempo_alone) << (*tempo ? "" : tempo->error().to_string());
    EXPECT_TRUE(beats_found);
    EXPECT_EQ(bits(**tempo), bits(*tempo_alone));
    const auto chroma_alone = velmo::chroma_features(samples);
    ASSERT_TRUE(*chroma && chroma_alone);
    expect_same_bits(**chroma, *chroma_alone);
    expect_same_bits(*loudness, velmo::loudness_features(samples));
    EXPECT_EQ(bits(*zcr), bits(velmo::zcr_feature(samples)));
    const auto timbre_alone = velmo::timbre_model(samples);
    ASSERT_TRUE(*timbre && timbre_alone);
    EXPECT_EQ((*timbre)->to_blob(), timbre_alone->to_blob());
  }
}

// The descriptors that take a growing prefix, at every kind of boundary:
// one sample, a window's end and a sample past it, a sign change across two
// calls.
TEST_F(Streamed, PrefixesOfAnyLengthAddUpToTheWholeSong) {
  auto samples = song(200'000);
  // A sign change exactly where one call ends and the next begins.
  samples[4095] = 0.3f;
  samples[4096] = -0.3f;
  const std::vector<std::vector<std::size_t>> schedules = {
      {1, 2, 1023, 1024, 1025, 2047, 4096, 4097, 100'000},
      {512, 1536, 4096, 4096, 150'001},
      {},
  };
  for (const auto& schedule : schedules) {
    SCOPED_TRACE(testing::PrintToString(schedule));
    velmo::LoudnessDesc loudness;
    velmo::ZcrDesc zcr;
    velmo::TimbreFrames timbre;
    const std::span<const float> all(samples);
    for (std::size_t n : schedule) {
      loudness.take(all.first(n), false);
      zcr.take(all.first(n));
      timbre.take(all.first(n));
    }
    loudness.take(all, true);
    zcr.take(all);
    auto model = timbre.model(all);
    expect_same_bits(loudness.get_value(), velmo::loudness_features(samples));
    EXPECT_EQ(zcr.crossings(), [&] {
      velmo::ZcrDesc whole;
      whole.do_(samples);
      return whole.crossings();
    }());
    EXPECT_EQ(bits(zcr.get_value()), bits(velmo::zcr_feature(samples)));
    auto alone = velmo::timbre_model(samples);
    ASSERT_TRUE(model && alone);
    EXPECT_EQ(model->to_blob(), alone->to_blob());
  }
}

// The chroma's second pass shared with threads that help: the chromagram
// is that of the chroma thread alone, its spectra held or transformed
// again; and helpers of a song whose pass never opens return.
TEST_F(Streamed, TheChromaPassSharedAmongThreadsGivesTheSameChromagram) {
  struct Case {
    const char* name;
    std::size_t samples;
    bool fails;
  };
  const Case cases[] = {
      {"two minutes, spectra held", 120 * velmo::SAMPLE_RATE, false},
      {"four and a half minutes, transformed again", 270 * velmo::SAMPLE_RATE, false},
      {"too short for a pass", 4000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = song(c.samples);
    auto alone = velmo::ChromaDesc::create(velmo::SAMPLE_RATE, 12);
    ASSERT_TRUE(alone);
    const auto done_alone = alone->do_(samples);
    ASSERT_EQ(static_cast<bool>(done_alone), !c.fails);

    auto shared = velmo::ChromaDesc::create(velmo::SAMPLE_RATE, 12);
    ASSERT_TRUE(shared);
    velmo::ChromaPass pass;
    SampleStream stream;
    stream.complete(samples);
    velmo::Result<void> done = velmo::analysis_error("not run");
    {
      std::vector<std::jthread> helpers;
      for (int i = 0; i < 4; ++i) helpers.emplace_back([&] { pass.help(); });
      done = shared->do_(stream, &pass);
    }
    ASSERT_EQ(static_cast<bool>(done), !c.fails);
    if (c.fails) continue;
    const auto& a = alone->chromagram();
    const auto& b = shared->chromagram();
    ASSERT_EQ(a.cols(), b.cols());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())), 0);
    EXPECT_EQ(alone->tuning(), shared->tuning());
  }
}

// A stream that stops half way (the decoding failed, or the array had to
// move) stops every descriptor with an error, the tempo too.
TEST_F(Streamed, AStreamThatStopsFailsEveryDescriptor) {
  const auto samples = song(3 * CHUNK);
  std::vector<float> array(samples);
  SampleStream stream;
  std::optional<velmo::Result<std::array<std::vector<float>, 3>>> spectral;
  std::optional<velmo::Result<float>> tempo;
  std::optional<velmo::Result<std::vector<float>>> chroma;
  auto [sender, receiver] = velmo::SpectrumFeed::make();
  stream.begin(3);
  {
    std::jthread a([&, s = std::move(sender)]() mutable {
      spectral.emplace(velmo::spectral_features(stream, &s));
      stream.leave();
    });
    std::jthread b([&, r = std::move(receiver)]() mutable {
      tempo.emplace(velmo::tempo_feature(std::move(r)));
      stream.leave();
    });
    std::jthread c([&] {
      chroma.emplace(velmo::chroma_features(stream));
      stream.leave();
    });
    stream.open(array.data(), array.capacity());
    stream.wrote(CHUNK);
    stream.wrote(2 * CHUNK);
    stream.abandon();
  }
  ASSERT_FALSE(*spectral);
  EXPECT_EQ(spectral->error().kind(), velmo::VelmoError::Kind::AnalysisError);
  ASSERT_FALSE(*tempo);
  EXPECT_EQ(tempo->error(), spectral->error());
  ASSERT_FALSE(*chroma);
  EXPECT_EQ(chroma->error().kind(), velmo::VelmoError::Kind::AnalysisError);
}

}  // namespace
