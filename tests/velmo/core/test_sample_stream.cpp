// The stream a song's samples are shared on while it is decoded: what its
// readers are given, when they wake, and how it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "velmo/core/sample_stream.h"

namespace {

using velmo::SampleStream;
constexpr std::size_t CHUNK = SampleStream::CHUNK;

// Every prefix one reader was given, and whether the stream stopped under it.
struct Seen {
  std::vector<std::size_t> sizes;
  std::vector<bool> complete;
  bool stopped = false;
};

Seen read_all(SampleStream& stream) {
  Seen seen;
  std::size_t have = 0;
  while (true) {
    auto prefix = stream.wait(have);
    if (!prefix) {
      seen.stopped = true;
      break;
    }
    seen.sizes.push_back(prefix->samples.size());
    seen.complete.push_back(prefix->complete);
    have = prefix->samples.size();
    if (prefix->complete) break;
  }
  stream.leave();
  return seen;
}

TEST(SampleStream, ReadersWakeOncePerChunkAndLastOnTheWholeSong) {
  const std::vector<float> samples(3 * CHUNK + 1000, 0.5f);
  SampleStream stream;
  stream.begin(2);
  Seen first, second;
  {
    std::jthread a([&] { first = read_all(stream); });
    std::jthread b([&] { second = read_all(stream); });
    stream.open(samples.data(), samples.size());
    // Written a frame at a time, as the resampler does.
    for (std::size_t n = 1000; n < samples.size(); n += 1000) {
      stream.wrote(n);
      if (n % (CHUNK / 2) < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stream.complete(samples);
  }
  for (const Seen* seen : {&first, &second}) {
    ASSERT_FALSE(seen->stopped);
    ASSERT_FALSE(seen->sizes.empty());
    EXPECT_EQ(seen->sizes.back(), samples.size());
    EXPECT_TRUE(seen->complete.back());
    // Never more than one wake-up per chunk written: each prefix but the
    // last reaches a chunk further than the one before.
    EXPECT_LE(seen->sizes.size(), 4u);
    for (std::size_t i = 0; i + 1 < seen->sizes.size(); ++i) {
      EXPECT_FALSE(seen->complete[i]);
      EXPECT_GE(seen->sizes[i], (i + 1) * CHUNK);
      if (i > 0) {
        EXPECT_GE(seen->sizes[i] / CHUNK, seen->sizes[i - 1] / CHUNK + 1);
      }
    }
  }
}

TEST(SampleStream, AStreamNeverOpenedIsReadWholeOnceComplete) {
  const std::vector<float> samples(2 * CHUNK, 0.25f);
  SampleStream stream;
  stream.begin(1);
  Seen seen;
  {
    std::jthread reader([&] { seen = read_all(stream); });
    // Written without the stream: nothing is published.
    stream.wrote(CHUNK + 5);
    stream.complete(samples);
  }
  EXPECT_EQ(seen.sizes, std::vector<std::size_t>{samples.size()});
  EXPECT_FALSE(stream.opened());
  EXPECT_FALSE(stream.abandoned());
}

TEST(SampleStream, StoppingWakesEveryReaderWithNothing) {
  struct Case {
    const char* name;
    bool by_writer;  // abandon() by the writer, else fail() by the owner
  };
  for (const Case& c : {Case{"the array must move", true}, Case{"the decoding failed", false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<float> samples(2 * CHUNK, 0.0f);
    SampleStream stream;
    stream.begin(3);
    std::vector<Seen> seen(3);
    std::atomic<int> left{0};
    {
      std::vector<std::jthread> readers;
      for (auto& s : seen) {
        readers.emplace_back([&] {
          s = read_all(stream);
          ++left;
        });
      }
      stream.open(samples.data(), samples.size());
      stream.wrote(CHUNK);
      if (c.by_writer) {
        stream.abandon();
        // The writer goes on only once nobody reads the old storage.
        EXPECT_EQ(left.load(), 3);
      } else {
        stream.fail();
      }
      // Too late: the stream stays stopped.
      stream.complete(samples);
    }
    for (const Seen& s : seen) {
      EXPECT_TRUE(s.stopped);
      for (std::size_t size : s.sizes) EXPECT_EQ(size, CHUNK);
    }
    EXPECT_EQ(stream.abandoned(), c.by_writer);
  }
}

TEST(SampleStream, ReadToEndHandsOnEveryPrefix) {
  const std::vector<float> samples(CHUNK + 10, 1.0f);
  SampleStream stream;
  stream.begin(1);
  std::vector<std::pair<std::size_t, bool>> taken;
  std::optional<std::span<const float>> whole;
  {
    std::jthread reader([&] {
      whole = velmo::read_to_end(
          stream, [&](std::span<const float> p, bool complete) { taken.emplace_back(p.size(), complete); });
      stream.leave();
    });
    stream.open(samples.data(), samples.size());
    stream.wrote(CHUNK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream.complete(samples);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), samples.size());
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), std::make_pair(samples.size(), true));
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) EXPECT_EQ(taken[i], std::make_pair(CHUNK, false));
}

}  // namespace
