// FFmpeg::decode on what is not a good audio file: every failure message,
// paths FFmpeg cannot take, damaged files, and a read error that never goes
// away. Nothing here may crash or hang.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ogg.h"
#include "support.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/text.h"
#include "velmo/decode/ffmpeg_decode.h"

namespace {
namespace fs = std::filesystem;
using velmix_test::ffmpeg;
using velmix_test::read_file;
using velmix_test::TempDir;
using velmix_test::write_file;

void make_wav(const fs::path& file, double seconds, int rate = 44100) {
  ffmpeg({"-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds), "-c:a",
          "pcm_s16le", file.string()});
}

// The offset of a RIFF chunk's size field, or npos.
std::size_t riff_chunk_size_offset(const std::string& wav, const std::string& id) {
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    uint32_t size;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, id) == 0) return at + 4;
    at += 8 + size + (size & 1);
  }
  return std::string::npos;
}

struct FailureCase {
  std::string name;
  // Makes the path to decode inside the folder.
  std::function<fs::path(const TempDir&)> make;
  // The expected message; "{}" stands for the path as shown.
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

std::string fill(std::string message, const std::string& shown) {
  auto at = message.find("{}");
  if (at != std::string::npos) message.replace(at, 2, shown);
  return message;
}

class DecodeFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailures, GiveADecodingError) {
  const FailureCase& c = GetParam();
  TempDir dir;
  fs::path path = c.make(dir);
  auto song = velmo::FFmpeg::decode(path);
  ASSERT_FALSE(song) << "decoded " << song->sample_array.size() << " samples";
  EXPECT_EQ(song.error().kind(), velmo::VelmoError::Kind::DecodingError);
  EXPECT_EQ(song.error().message(), fill(c.message, velmo::path_to_display(path)));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecodeFailures,
    testing::Values(
        FailureCase{"missing", [](const TempDir& d) { return d / "nothing.mp3"; },
                    "while opening format for file '{}': ffmpeg::Error(2: No such file or directory)."},
        FailureCase{"directory",
                    [](const TempDir& d) {
                      fs::create_directory(d / "album.flac");
                      return d / "album.flac";
                    },
                    "while opening format for file '{}': ffmpeg::Error(21: Is a directory)."},
        // Opening a FIFO would block until a writer comes; it is refused first.
        FailureCase{"fifo",
                    [](const TempDir& d) {
                      fs::path p = d / "pipe.wav";
                      EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
                      return p;
                    },
                    "while opening format for file '{}': not a regular file."},
        FailureCase{"device", [](const TempDir&) { return fs::path("/dev/zero"); },
                    "while opening format for file '{}': not a regular file."},
        FailureCase{"zero_bytes",
                    [](const TempDir& d) {
                      write_file(d / "empty.mp3", "");
                      return d / "empty.mp3";
                    },
                    "while opening format for file '{}': ffmpeg::Error(22: Invalid argument)."},
        FailureCase{"text",
                    [](const TempDir& d) {
                      std::string text;
                      for (int i = 0; i < 200; ++i) text += "This is a line of text, not audio at all.\n";
                      write_file(d / "notes.ogg", text);
                      return d / "notes.ogg";
                    },
                    "while opening format for file '{}': ffmpeg::Error(541478725: End of file)."},
        FailureCase{
            "image",
            [](const TempDir& d) {
              ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x32:d=1", "-frames:v", "1", (d / "cover.png").string()});
              return d / "cover.png";
            },
            "No audio stream found for file '{}'."},
        // A WAV whose format tag names no codec FFmpeg knows.
        FailureCase{"unknown_codec",
                    [](const TempDir& d) {
                      make_wav(d / "base.wav", 0.5);
                      std::string wav = read_file(d / "base.wav");
                      wav[20] = 0x34;
                      wav[21] = 0x12;
                      write_file(d / "odd.wav", wav);
                      return d / "odd.wav";
                    },
                    "when finding decoder for file '{}': ffmpeg::Error(1128613112: Decoder not found)."},
        // FFmpeg takes a sample rate of 2^31 - 1; the resampler does not.
        FailureCase{"rate_the_resampler_refuses",
                    [](const TempDir& d) {
                      make_wav(d / "base.wav", 0.5);
                      std::string wav = read_file(d / "base.wav");
                      uint32_t rate = 0x7FFFFFFF;
                      std::memcpy(wav.data() + 24, &rate, 4);
                      write_file(d / "fast.wav", wav);
                      return d / "fast.wav";
                    },
                    "while trying to allocate resampling context: ffmpeg::Error(12: Cannot allocate memory)"},
        // Paths that cannot reach FFmpeg as they are: a good file behind a
        // name that is not UTF-8, and a name cut short by a NUL byte (the
        // part before it names a good file too).
        FailureCase{"path_not_utf8",
                    [](const TempDir& d) {
                      fs::path p = d / std::string("caf\xE9.wav");
                      make_wav(d / "good.wav", 0.5);
                      fs::copy_file(d / "good.wav", p);
                      return p;
                    },
                    "the path of file '{}' is not valid UTF-8."},
        FailureCase{"path_with_nul",
                    [](const TempDir& d) {
                      make_wav(d / "good.wav", 0.5);
                      return fs::path((d / "good.wav").native() + std::string("\0.mp3", 5));
                    },
                    "the path of file '{}' holds a NUL byte."}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// What the command line recovers from a file, in samples (0 when it fails).
std::size_t reference_length(const fs::path& file) {
  auto r = velmix_test::run({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-i", file.string(), "-ac", "1", "-ar",
                             "22050", "-f", "f32le", "-"});
  return r.out.size() / sizeof(float);
}

// Damaged files decode what they can or fail with a decoding error: at
// least what the ffmpeg command line recovers from them (within a few
// hundred samples), and a failure only where the command line gets nothing
// either.
struct Damage {
  std::string name;
  std::string file;
  std::vector<std::string> encode;
  enum { Truncate, GarbageInMiddle } kind;
  // The part that must come out at least, in seconds of the 4 s file.
  double at_least;
  // A warning that must be logged ("{}" for the path), if any.
  std::string warning = {};
};

std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.name; }

class DecodeDamaged : public testing::TestWithParam<Damage> {};

TEST_P(DecodeDamaged, DecodesWhatItCanOrFails) {
  const Damage& d = GetParam();
  TempDir dir;
  fs::path good = dir / ("good" + fs::path(d.file).extension().string());
  const double seconds = 4.0;
  std::vector<std::string> args{"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*550*t):s=44100:d=4"};
  args.insert(args.end(), d.encode.begin(), d.encode.end());
  args.push_back(good.string());
  ffmpeg(args);

  std::string bytes = read_file(good);
  if (d.kind == Damage::Truncate) {
    bytes.resize(bytes.size() / 2);
  } else {
    std::mt19937 random(1234);
    std::size_t from = bytes.size() * 2 / 5, to = bytes.size() * 3 / 5;
    for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<char>(random() & 0xFF);
  }
  fs::path damaged = dir / d.file;
  write_file(damaged, bytes);

  velmix_test::LogCapture capture("velmo_audio::song::decoder::ffmpeg", spdlog::level::warn);
  auto song = velmo::FFmpeg::decode(damaged);
  const auto records = capture.records();
  if (!d.warning.empty()) {
    std::string expected = "velmo_audio::song::decoder::ffmpeg|warning|" + fill(d.warning, damaged.string());
    EXPECT_EQ(std::ranges::count_if(records, [&](const std::string& r) { return r.starts_with(expected); }), 1)
        << testing::PrintToString(records);
  }
  // However many packets were refused, one line for the file at most.
  EXPECT_LE(records.size(), 1u) << testing::PrintToString(records);
  std::size_t reference = reference_length(damaged);
  if (!song) {
    EXPECT_EQ(song.error().kind(), velmo::VelmoError::Kind::DecodingError);
    EXPECT_EQ(reference, 0u) << song.error().to_string();
    EXPECT_EQ(d.at_least, 0.0) << song.error().to_string();
    return;
  }
  std::size_t got = song->sample_array.size();
  EXPECT_GE(got + 300, reference);
  EXPECT_LE(got, static_cast<std::size_t>((seconds + 1.0) * velmo::SAMPLE_RATE));
  EXPECT_GE(static_cast<double>(got), d.at_least * velmo::SAMPLE_RATE);
  for (float s : song->sample_array) ASSERT_TRUE(std::isfinite(s));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecodeDamaged,
    testing::Values(
        Damage{"wav_truncated", "a.wav", {}, Damage::Truncate, 1.9},
        Damage{"wav_garbage", "a.wav", {}, Damage::GarbageInMiddle, 3.9},
        Damage{"flac_truncated", "a.flac", {}, Damage::Truncate, 1.0},
        Damage{"flac_garbage", "a.flac", {}, Damage::GarbageInMiddle, 2.0},
        Damage{"mp3_truncated", "a.mp3", {}, Damage::Truncate, 1.9},
        Damage{"mp3_garbage", "a.mp3", {}, Damage::GarbageInMiddle, 2.0},
        Damage{"vorbis_truncated", "a.ogg", {"-c:a", "libvorbis"}, Damage::Truncate, 0.5},
        Damage{"vorbis_garbage", "a.ogg", {"-c:a", "libvorbis"}, Damage::GarbageInMiddle, 1.0},
        Damage{"opus_truncated", "a.opus", {"-c:a", "libopus"}, Damage::Truncate, 0.5},
        Damage{"opus_garbage", "a.opus", {"-c:a", "libopus"}, Damage::GarbageInMiddle, 1.0},
        // The index is written last: half a file has none.
        Damage{"m4a_truncated", "a.m4a", {"-c:a", "aac"}, Damage::Truncate, 0.0},
        Damage{"m4a_faststart_truncated", "a.m4a", {"-c:a", "aac", "-movflags", "+faststart"}, Damage::Truncate, 1.0},
        // Packets of garbage are refused by the decoder: the first refusal
        // is the warning, with the count of the others.
        Damage{"m4a_garbage",
               "a.m4a",
               {"-c:a", "aac"},
               Damage::GarbageInMiddle,
               0.0,
               "error while decoding file '{}': Invalid data found when processing input"},
        Damage{"mka_garbage", "a.mka", {"-c:a", "flac"}, Damage::GarbageInMiddle, 1.0}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

// At debug level every refused packet is a record of its own, as it comes;
// the one warning of the file counts all but the first.
TEST(DecodeDamaged, EveryWarningShowsAtDebugLevel) {
  TempDir dir;
  fs::path file = dir / "a.m4a";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4", "-c:a", "aac", file.string()});
  std::string bytes = read_file(file);
  std::mt19937 random(1234);
  for (std::size_t i = bytes.size() * 2 / 5; i < bytes.size() * 3 / 5; ++i) bytes[i] = static_cast<char>(random());
  write_file(file, bytes);

  velmix_test::LogCapture capture("velmo_audio::song::decoder::ffmpeg", spdlog::level::debug);
  (void)velmo::FFmpeg::decode(file);
  std::vector<std::string> debug, warnings;
  for (const auto& record : capture.records()) {
    if (record.find("|debug|error while decoding file") != std::string::npos) debug.push_back(record);
    if (record.find("|warning|") != std::string::npos) warnings.push_back(record);
  }
  ASSERT_GE(debug.size(), 2u) << testing::PrintToString(capture.records());
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(capture.records());
  EXPECT_EQ(warnings[0], "velmo_audio::song::decoder::ffmpeg|warning|" + debug[0].substr(debug[0].find("error")) +
                             fmt::format(" ({} more warning(s) for file '{}'; VELMIX_LOG=debug shows them)",
                                         debug.size() - 1, file.string()));
}

// Ogg Vorbis streams with empty packets, made from a generated file: the
// decoder refuses each of them. A few are skipped with one warning naming
// the file, and the song is what the stream gives without them; a song made
// of them alone, or where they cover more than 5 % of it, fails.
TEST(DecodeDamaged, PacketsTheDecoderRefusesAreSkippedWhileTheyAreFew) {
  TempDir dir;
  const fs::path good = dir / "good.ogg";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-c:a", "libvorbis", "-q:a", "3",
          good.string()});
  auto reference = velmo::FFmpeg::decode(good);
  ASSERT_TRUE(reference) << reference.error().to_string();
  const auto pages = velmix_test::read_ogg_pages(good);
  std::vector<velmix_test::OggPage> headers;
  for (const auto& page : pages) {
    if (page.granule_position == 0) headers.push_back(page);
  }
  ASSERT_LT(headers.size(), pages.size());

  const struct {
    const char* name;
    bool audio;
    std::size_t empty;
    std::string error;  // "{}" for the path; empty: decodes as the reference
  } cases[] = {
      {"an empty last packet", true, 1, ""},
      {"empty packets as many as a tenth of the audio", true, pages.size() * 2, "refused"},
      {"headers and an empty packet only", false, 1, "wrong codec opened for file '{}'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".ogg");
    std::vector<velmix_test::OggPage> made = c.audio ? pages : headers;
    made.push_back(velmix_test::empty_packets_page(made.back(), c.empty));
    velmix_test::write_ogg_pages(file, made);

    velmix_test::LogCapture capture("velmo_audio::song::decoder::ffmpeg");
    auto song = velmo::FFmpeg::decode(file);
    if (c.error.empty()) {
      ASSERT_TRUE(song) << song.error().to_string();
      // The stream ends on the empty packet's page now, which trims nothing
      // off the audio: the good file's samples (but for the resampler's
      // last tenth of a second, which more input changes), and as many as
      // the command line gives.
      const std::size_t same = reference->sample_array.size() - velmo::SAMPLE_RATE / 10;
      ASSERT_GE(song->sample_array.size(), same);
      EXPECT_TRUE(std::equal(reference->sample_array.begin(), reference->sample_array.begin() + same,
                             song->sample_array.begin()));
      EXPECT_NEAR(static_cast<double>(song->sample_array.size()), static_cast<double>(reference_length(file)), 300.0);
      std::vector<std::string> warnings;
      for (const auto& record : capture.records()) {
        if (record.find("|warning|") != std::string::npos) warnings.push_back(record);
      }
      ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(capture.records());
      EXPECT_EQ(warnings[0],
                "velmo_audio::song::decoder::ffmpeg|warning|skipped a packet the decoder refused in file '" +
                    file.string() + "': Invalid argument");
    } else if (c.error == "refused") {
      ASSERT_FALSE(song);
      EXPECT_TRUE(song.error().message().starts_with(
          fmt::format("the decoder refused {} packet(s) of file '{}', ", c.empty, file.string())))
          << song.error().message();
    } else {
      ASSERT_FALSE(song);
      EXPECT_EQ(song.error().message(), fmt::format(fmt::runtime(c.error), file.string()));
    }
  }
}

// A header claiming more audio than any reservation should take (the
// streaming size 0xFFFFFFFF, hours of audio): decoding goes on with the
// array growing as needed.
TEST(DecodeDamaged, HugeClaimedDurationIsNoFailure) {
  TempDir dir;
  make_wav(dir / "base.wav", 1.0, 8000);
  std::string wav = read_file(dir / "base.wav");
  std::size_t at = riff_chunk_size_offset(wav, "data");
  ASSERT_NE(at, std::string::npos);
  uint32_t huge = 0xFFFFFFFF;
  std::memcpy(wav.data() + at, &huge, 4);
  write_file(dir / "long.wav", wav);
  auto song = velmo::FFmpeg::decode(dir / "long.wav");
  ASSERT_TRUE(song) << song.error().to_string();
  EXPECT_NEAR(static_cast<double>(song->sample_array.size()), velmo::SAMPLE_RATE, 300.0);
}

// A real file read through FFmpeg's custom I/O that fails with EIO at and
// after a given offset, every time, as a dying disk does. The packet loop
// must give up after a bounded number of failed reads and keep what it
// decoded, or fail with a decoding error when nothing was.
class FailingInput {
 public:
  FailingInput(std::string bytes, std::size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}

  // An input opened over the bytes, or nullptr.
  velmo::ffmpeg::FormatContext open() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
    io_.reset(avio_alloc_context(buffer, 4096, 0, this, &FailingInput::read, nullptr, &FailingInput::seek));
    AVFormatContext* raw = avformat_alloc_context();
    raw->pb = io_.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&raw, "", nullptr, nullptr) < 0) return nullptr;
    return velmo::ffmpeg::FormatContext(raw);
  }
  std::size_t failed_reads() const { return failed_reads_; }

 private:
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<FailingInput*>(opaque);
    if (self->pos_ >= self->fail_at_) {
      ++self->failed_reads_;
      return AVERROR(EIO);
    }
    std::size_t n =
        std::min({static_cast<std::size_t>(size), self->fail_at_ - self->pos_, self->bytes_.size() - self->pos_});
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, self->bytes_.data() + self->pos_, n);
    self->pos_ += n;
    return static_cast<int>(n);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FailingInput*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return static_cast<int64_t>(self->bytes_.size());
    int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(self->pos_)
                   : whence == SEEK_END ? static_cast<int64_t>(self->bytes_.size())
                                        : 0;
    int64_t to = base + offset;
    if (to < 0) return AVERROR(EINVAL);
    self->pos_ = static_cast<std::size_t>(to);
    return to;
  }
  struct IoFree {
    void operator()(AVIOContext* io) const noexcept {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  };

  std::string bytes_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
  std::size_t failed_reads_ = 0;
  std::unique_ptr<AVIOContext, IoFree> io_;
};

TEST(DecodeReadErrors, AReadErrorThatNeverEndsStopsTheLoop) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> encode;
    bool after_header;  // fail from the first audio byte on; otherwise halfway
  };
  TempDir dir;
  for (const Case& c : {Case{"wav_halfway", "a.wav", {}, false}, Case{"flac_halfway", "a.flac", {}, false},
                        Case{"mp3_halfway", "a.mp3", {}, false}, Case{"ogg_halfway", "a.ogg", {}, false},
                        Case{"m4a_halfway", "a.m4a", {"-movflags", "+faststart"}, false},
                        Case{"wav_after_header", "a.wav", {}, true}}) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / c.file;
    if (!fs::exists(file)) {
      std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4"};
      args.insert(args.end(), c.encode.begin(), c.encode.end());
      args.push_back(file.string());
      ffmpeg(args);
    }
    const std::string bytes = read_file(file);
    std::size_t fail_at = c.after_header ? riff_chunk_size_offset(bytes, "data") + 4 : bytes.size() / 2;
    FailingInput input(bytes, fail_at);
    auto context = input.open();
    ASSERT_TRUE(context);
    velmo::ffmpeg::DecodeContext decoding;
    auto song = velmo::ffmpeg::decode_input(std::move(context), file, decoding);
    EXPECT_LE(input.failed_reads(), velmo::ffmpeg::MAX_CONSECUTIVE_READ_ERRORS + 200);
    if (c.after_header) {
      // Every av_read_frame fails from the start: only the bound ends the loop.
      ASSERT_FALSE(song);
      EXPECT_EQ(song.error().message(),
                "while reading file '" + file.string() + "': ffmpeg::Error(5: Input/output error).");
    } else {
      ASSERT_TRUE(song) << song.error().to_string();
      EXPECT_GT(song->sample_array.size(), 0u);
      EXPECT_LE(song->sample_array.size(), 2.2 * velmo::SAMPLE_RATE);
    }
  }
}

TEST(DecodeReadErrors, FailureStreak) {
  struct Case {
    std::string events;  // f: a failure, s: a success
    bool stops;          // whether the last failure ends the loop (limit 3)
  };
  const Case cases[] = {{"fff", true}, {"ff", false}, {"ffsff", false}, {"ffsfff", true}, {"sssf", false}};
  for (const auto& c : cases) {
    velmo::ffmpeg::FailureStreak streak(3);
    bool stopped = false;
    for (char e : c.events) {
      if (e == 's') {
        streak.success();
      } else {
        stopped = streak.failure();
      }
    }
    EXPECT_EQ(stopped, c.stops) << c.events;
  }
}

}  // namespace
