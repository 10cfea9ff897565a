// A file's resampling while its array is shared: the readers of the stream
// keep every prefix they were given until they leave, whichever way the
// decoding call leaves the resampling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"
#include "velmo/core/sample_stream.h"
#include "velmo/core/thread.h"
#include "velmo/decode/ffmpeg_decode.h"

namespace {

namespace fs = std::filesystem;
using velmo::SampleStream;

// The decoding loop given up half way, as an error of the packet loop or an
// exception leaves it: the resampling is dropped without its result taken,
// while a reader still holds a prefix of the array.
TEST(SharedResampling, ADroppedResultIsFreedOnlyOnceItsReadersHaveLeft) {
  velmix_test::TempDir dir;
  const fs::path file = dir.path() / "song.flac";
  velmix_test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:beep_factor=4:sample_rate=44100:duration=60", "-c:a",
                       "flac", file.string()});

  auto input = velmo::ffmpeg::open_file(file);
  ASSERT_TRUE(input) << input.error().to_string();
  auto index = velmo::ffmpeg::pick_stream(**input, "song.flac");
  ASSERT_TRUE(index) << index.error().to_string();
  auto codec = velmo::ffmpeg::open_decoder(*(*input)->streams[*index], "song.flac", false);
  ASSERT_TRUE(codec) << codec.error().to_string();
  auto conversion = velmo::ffmpeg::open_resampler(**codec);
  ASSERT_TRUE(conversion) << conversion.error().to_string();

  // Room for far more than the song, and more than the allocator keeps in
  // its heap: storage freed too soon is unmapped, and a reader of it faults.
  std::vector<float> samples;
  samples.reserve(std::size_t{10} << 20);

  SampleStream stream;
  stream.begin(1);
  std::promise<void> first_prefix;
  auto got_first = first_prefix.get_future();
  uint64_t given = 0, at_leaving = 0;
  bool abandoned_while_read = false;
  std::jthread reader([&] {
    auto prefix = stream.wait(0);
    if (prefix) given = velmix_test::sample_hash(prefix->samples);
    first_prefix.set_value();
    if (prefix) {
      // Reads its prefix once more after the writer has begun to abandon
      // the stream: until it leaves, the samples are still there.
      while (!stream.abandoned()) std::this_thread::yield();
      abandoned_while_read = true;
      at_leaving = velmix_test::sample_hash(prefix->samples);
    }
    stream.leave();
  });

  velmo::Worker thread;
  {
    velmo::ffmpeg::FileResampling resampling(thread);
    resampling.start(std::move(*conversion), std::move(samples), "song.flac", &stream);
    velmo::ffmpeg::Packet packet(av_packet_alloc());
    ASSERT_TRUE(packet);
    bool sent = true;
    while (sent && got_first.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           av_read_frame(input->get(), packet.get()) >= 0) {
      if (packet->stream_index == *index && avcodec_send_packet(codec->get(), packet.get()) >= 0) {
        while (sent) {
          velmo::ffmpeg::Frame frame = resampling.blank_frame();
          ASSERT_TRUE(frame);
          if (avcodec_receive_frame(codec->get(), frame.get()) < 0) {
            resampling.keep_blank(std::move(frame));
            break;
          }
          sent = resampling.send(std::move(frame));
        }
      }
      av_packet_unref(packet.get());
    }
    ASSERT_TRUE(sent);
    // A prefix comes once a chunk is written, well before the song's end.
    got_first.wait();
  }
  reader.join();

  EXPECT_TRUE(stream.opened());
  EXPECT_TRUE(stream.abandoned());
  ASSERT_TRUE(abandoned_while_read);
  EXPECT_NE(given, velmix_test::sample_hash({}));
  EXPECT_EQ(at_leaving, given);
}

}  // namespace
