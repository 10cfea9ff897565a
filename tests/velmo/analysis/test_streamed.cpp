// A long file's descriptors read its samples while it is still being
// decoded: the decoder shares the array as it writes it, and the song is
// the one a decoding first and an analysis after give, bit for bit, when
// the array must grow half way and when the decoding fails at its end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ogg.h"
#include "support/support.h"
#include "velmo/analysis/analyze.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/sample_stream.h"
#include "velmo/core/song.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/descriptors/fftw.h"

namespace {

namespace fs = std::filesystem;
using velmo::SampleStream;

// A tone beeping twice a second with a second tone and pink noise beside
// it, stereo 44.1 kHz, `seconds` long.
void make_song(const fs::path& file, double seconds, const std::vector<std::string>& codec) {
  std::vector<std::string> args{"-f",
                                "lavfi",
                                "-i",
                                fmt::format("sine=frequency=220:beep_factor=4:sample_rate=44100:duration={}", seconds),
                                "-f",
                                "lavfi",
                                "-i",
                                fmt::format("sine=frequency=277:sample_rate=44100:duration={}", seconds),
                                "-f",
                                "lavfi",
                                "-i",
                                fmt::format("anoisesrc=c=pink:a=0.05:r=44100:d={}:seed=5", seconds),
                                "-filter_complex",
                                "[0][1]join=inputs=2:channel_layout=stereo[t];[2]aformat=channel_layouts=stereo[n];"
                                "[t][n]amix=inputs=2:normalize=0"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file.string());
  velmix_test::ffmpeg(args);
}

class SharedWhileDecoding : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    velmo::init_fft_threads();
    dir_ = new velmix_test::TempDir;
    const fs::path& d = dir_->path();
    // Long enough to be shared, each two chunks and more.
    make_song(d / "long.flac", 60, {"-c:a", "flac"});
    make_song(d / "long.ogg", 66, {"-c:a", "libvorbis", "-q:a", "4"});
    make_song(d / "long.mp3", 72, {"-c:a", "libmp3lame", "-b:a", "192k"});
    make_song(d / "short.flac", 30, {"-c:a", "flac"});
    // Loud first, silent after, in a VBR MP3 without a Xing header: the
    // length FFmpeg guesses from the first frames' rate is well short of
    // the song, so the array outgrows what was reserved for it.
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=white:a=0.5:r=44100:d=90:seed=3", "-f", "lavfi", "-i",
                         "anullsrc=r=44100:cl=mono:d=90", "-filter_complex", "[0][1]concat=n=2:v=0:a=1", "-c:a",
                         "libmp3lame", "-q:a", "2", "-write_xing", "0", (d / "underestimated.mp3").string()});
    // A long Vorbis song whose stream ends on many empty packets, which the
    // decoder refuses: more than the share a song may lose, so that it
    // fails once decoded, after its samples were shared.
    make_song(d / "good.ogg", 60, {"-c:a", "libvorbis", "-q:a", "4"});
    auto pages = velmix_test::read_ogg_pages(d / "good.ogg");
    for (int i = 0; i < 4; ++i) pages.push_back(velmix_test::empty_packets_page(pages.back(), 255));
    velmix_test::write_ogg_pages(d / "refused.ogg", pages);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const char* name) { return dir_->path() / name; }

  static velmix_test::TempDir* dir_;
};
velmix_test::TempDir* SharedWhileDecoding::dir_ = nullptr;

// What one reader saw of a file's stream while the file was decoded.
struct Seen {
  std::size_t partial = 0;  // prefixes given before the whole song
  bool stopped = false;
  bool prefixes_kept = true;  // each prefix's samples still the song's, once decoded
  bool opened = false;
  bool abandoned = false;
  velmo::Result<velmo::PreAnalyzedSong> decoded = velmo::analysis_error("not decoded");
};

// Decodes the file sharing it on a stream, with a reader that checks every
// prefix it is given; completes or fails the stream as the analysis does.
Seen decode_shared(const fs::path& path) {
  Seen seen;
  SampleStream stream;
  stream.begin(1);
  std::vector<std::pair<std::size_t, uint64_t>> prefixes;
  {
    std::jthread reader([&] {
      std::size_t have = 0;
      while (auto prefix = stream.wait(have)) {
        have = prefix->samples.size();
        if (prefix->complete) break;
        ++seen.partial;
        prefixes.emplace_back(have, velmix_test::sample_hash(prefix->samples));
      }
      if (!stream.wait(have)) seen.stopped = true;
      stream.leave();
    });
    velmo::ffmpeg::DecodeContext context;
    seen.decoded = velmo::ffmpeg::decode_file(path, context, &stream);
    if (seen.decoded) {
      stream.complete(seen.decoded->sample_array);
    } else {
      stream.fail();
    }
  }
  seen.opened = stream.opened();
  seen.abandoned = stream.abandoned();
  if (seen.decoded) {
    const std::span<const float> all(seen.decoded->sample_array);
    for (const auto& [n, sum] : prefixes)
      seen.prefixes_kept &= n <= all.size() && velmix_test::sample_hash(all.first(n)) == sum;
  }
  return seen;
}

TEST_F(SharedWhileDecoding, ALongFileIsSharedAsItIsDecoded) {
  struct Case {
    const char* name;
    bool opened;
    bool partial;  // prefixes came before the whole song
    bool stopped;  // the reader was told to stop
    bool abandoned;
    bool decodes;
  };
  const Case cases[] = {
      {"long.flac", true, true, false, false, true},        {"long.ogg", true, true, false, false, true},
      {"long.mp3", true, true, false, false, true},         {"short.flac", false, false, false, false, true},
      {"underestimated.mp3", true, true, true, true, true}, {"refused.ogg", true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = decode_shared(file(c.name));
    EXPECT_EQ(seen.opened, c.opened);
    EXPECT_EQ(seen.partial > 0, c.partial) << seen.partial;
    EXPECT_EQ(seen.stopped, c.stopped);
    EXPECT_EQ(seen.abandoned, c.abandoned);
    ASSERT_EQ(static_cast<bool>(seen.decoded), c.decodes);
    if (!c.decodes) continue;
    EXPECT_TRUE(seen.prefixes_kept);
    // The same samples as a decoding that shares nothing.
    auto alone = velmo::FFmpeg::decode(file(c.name));
    ASSERT_TRUE(alone) << alone.error().to_string();
    EXPECT_EQ(seen.decoded->sample_array, alone->sample_array);
  }
}

TEST_F(SharedWhileDecoding, TheSongIsThatOfTheDecodingFirstAndTheAnalysisAfter) {
  for (const char* name : {"long.flac", "long.ogg", "long.mp3", "short.flac", "underestimated.mp3"}) {
    SCOPED_TRACE(name);
    auto streamed = velmo::FFmpeg::analyze_path(file(name));
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    auto decoded = velmo::FFmpeg::decode(file(name));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    velmo::AnalysisContext context;
    auto after = velmo::song_from(std::move(*decoded), context);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(std::memcmp(streamed->analysis.values().data(), after->analysis.values().data(),
                          sizeof(float) * velmo::NUMBER_FEATURES),
              0)
        << streamed->analysis.to_string() << "\n"
        << after->analysis.to_string();
    ASSERT_TRUE(streamed->timbre && after->timbre);
    EXPECT_EQ(streamed->timbre->to_blob(), after->timbre->to_blob());
    EXPECT_EQ(*streamed, *after);
  }
}

TEST_F(SharedWhileDecoding, AFailedDecodingFailsTheSongWithItsError) {
  auto decoded = velmo::FFmpeg::decode(file("refused.ogg"));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().message().starts_with("the decoder refused")) << decoded.error().message();
  auto song = velmo::FFmpeg::analyze_path(file("refused.ogg"));
  ASSERT_FALSE(song);
  EXPECT_EQ(song.error(), decoded.error());
  // The same context analyses its next song as ever.
  velmo::AnalysisContext context;
  ASSERT_FALSE(velmo::FFmpeg::analyze_path(file("refused.ogg"), context));
  auto next = velmo::FFmpeg::analyze_path(file("long.flac"), context);
  auto alone = velmo::FFmpeg::analyze_path(file("long.flac"));
  ASSERT_TRUE(next && alone);
  EXPECT_EQ(*next, *alone);
}

}  // namespace
