// FFmpeg::decode against the ffmpeg command line doing the same conversion
// (`ffmpeg -i F -ac 1 -ar 22050 -f f32le -`), over files of every common
// kind made at test time; and the tags, duration and format checks.

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "log_capture.h"
#include "support.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/decode/ffmpeg_decode.h"

namespace {
namespace fs = std::filesystem;
using velmix_test::ffmpeg;
using velmix_test::TempDir;

// What the command line makes of a file.
std::vector<float> reference_samples(const fs::path& file) {
  auto r = velmix_test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-ac", "1", "-ar",
                             "22050", "-f", "f32le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<float> samples(r.out.size() / sizeof(float));
  std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
  return samples;
}

// A different tone on every channel, so a lost or swapped channel shows.
std::string tones(int channels, int rate, double seconds) {
  static const char* channel_expr[] = {
      "0.5*sin(2*PI*440*t)",  "0.3*sin(2*PI*1000*t)+0.1*sin(2*PI*3000*t)",
      "0.4*sin(2*PI*660*t)",  "0.2*sin(2*PI*110*t)",
      "0.25*sin(2*PI*880*t)", "0.25*sin(2*PI*1320*t)",
  };
  std::string expr;
  for (int c = 0; c < channels; ++c) expr += (c ? "|" : "") + std::string(channel_expr[c]);
  std::string layout = channels == 6 ? ":channel_layout=5.1" : channels == 1 ? ":channel_layout=mono" : "";
  return "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) + layout;
}

std::vector<std::string> lavfi(const std::string& graph) { return {"-f", "lavfi", "-i", graph}; }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A small cover picture for the files that carry one.
fs::path make_cover(const TempDir& dir) {
  fs::path cover = dir / "cover.png";
  if (!fs::exists(cover)) ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-frames:v", "1", cover.string()});
  return cover;
}

struct Kind {
  std::string name;
  std::string file;
  int channels;
  int rate;
  std::vector<std::string> encode;  // options after the inputs
  bool cover = false;               // add a cover picture as a second stream
  std::string source = {};          // lavfi graph; tones() when empty
};

std::ostream& operator<<(std::ostream& os, const Kind& k) { return os << k.name; }

const double SECONDS = 2.0;

class DecodeKinds : public testing::TestWithParam<Kind> {};

// The array is mono at 22050 Hz: same length as the command line's within a
// few hundred samples (the drains of decoder and resampler may end a little
// differently), and the same samples. Both run the same FFmpeg decoders and
// the same libswresample with its default settings, so they agree to float
// rounding (they come out identical today). The bound, 1e-4 per sample
// (-80 dBFS), leaves room for a conversion path through 16-bit integers
// inside the command line's filter graph (steps of 3e-5), and still fails
// on a lost channel, a shift by one sample or a wrong rate, each of which
// moves samples of these tones by more than 0.01.
TEST_P(DecodeKinds, MatchesTheCommandLine) {
  const Kind& kind = GetParam();
  TempDir dir;
  fs::path file = dir / kind.file;
  std::string source = kind.source.empty() ? tones(kind.channels, kind.rate, SECONDS) : kind.source;
  std::vector<std::string> args = lavfi(source);
  if (kind.cover) {
    args = concat(args, {"-i", make_cover(dir).string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-disposition:v",
                         "attached_pic"});
  }
  ffmpeg(concat(concat(args, kind.encode), {file.string()}));

  auto song = velmo::FFmpeg::decode(file);
  ASSERT_TRUE(song) << song.error().to_string();
  auto reference = reference_samples(file);
  ASSERT_FALSE(reference.empty());

  const auto& samples = song->sample_array;
  EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reference.size()), 300.0);
  EXPECT_NEAR(static_cast<double>(samples.size()), SECONDS * velmo::SAMPLE_RATE, 0.1 * velmo::SAMPLE_RATE);

  std::size_t common = std::min(samples.size(), reference.size());
  double worst = 0, energy = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < common; ++i) {
    double d = std::fabs(static_cast<double>(samples[i]) - reference[i]);
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
    energy += static_cast<double>(reference[i]) * reference[i];
  }
  EXPECT_LE(worst, 1e-4) << "at sample " << worst_at << " of " << common;
  if (kind.source.empty()) {
    EXPECT_GT(energy / static_cast<double>(common), 1e-3) << "the tones are not silent";
  }
  EXPECT_EQ(song->duration, velmo::ffmpeg::duration_from_samples(samples.size()));

  // Whatever the format, the samples analyse to 20 finite features.
  auto analysis = velmo::Song::analyze(samples);
  ASSERT_TRUE(analysis) << analysis.error().to_string();
  for (float v : analysis->values()) EXPECT_TRUE(std::isfinite(v)) << analysis->to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeKinds,
    testing::Values(
        // A plain WAV has no channel mask: the no-layout case.
        Kind{"wav_stereo_44k_no_layout", "a.wav", 2, 44100, {}}, Kind{"wav_mono_8k", "a.wav", 1, 8000, {}},
        // More than two channels: written with a channel mask.
        Kind{"wav_51_48k", "a.wav", 6, 48000, {}},
        Kind{"flac_stereo_96k_24bit", "a.flac", 2, 96000, {"-sample_fmt", "s32"}},
        Kind{"flac_mono_16k", "a.flac", 1, 16000, {}}, Kind{"mp3_stereo_44k", "a.mp3", 2, 44100, {"-b:a", "192k"}},
        Kind{"mp3_mono_22k", "a.mp3", 1, 22050, {}},
        Kind{"vorbis_stereo_44k", "a.ogg", 2, 44100, {"-c:a", "libvorbis"}},
        Kind{"opus_stereo_48k", "a.opus", 2, 48000, {"-c:a", "libopus"}},
        Kind{"opus_51_48k", "a.opus", 6, 48000, {"-c:a", "libopus"}},
        Kind{"aac_m4a_stereo_44k", "a.m4a", 2, 44100, {"-c:a", "aac"}},
        Kind{"aac_m4a_51_48k", "a.m4a", 6, 48000, {"-c:a", "aac"}},
        Kind{"aac_m4a_mono_8k", "a.m4a", 1, 8000, {"-c:a", "aac"}},
        // Matroska leaves the stream's duration unknown: nothing is reserved.
        Kind{"vorbis_mka_unknown_duration", "a.mka", 2, 44100, {"-c:a", "libvorbis"}},
        Kind{"mp3_with_cover", "a.mp3", 2, 44100, {}, true}, Kind{"flac_with_cover", "a.flac", 2, 44100, {}, true},
        Kind{"aac_m4a_with_cover", "a.m4a", 2, 44100, {"-c:a", "aac"}, true},
        Kind{"silence_flac", "a.flac", 2, 44100, {}, false, "anullsrc=r=44100:cl=stereo:d=2"}),
    [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

// A relative path whose first part reads like an FFmpeg protocol ("pipe:",
// "concat:") names a file like any other.
TEST(Decode, RelativePathsAreFiles) {
  TempDir dir;
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  fs::current_path(dir.path());
  for (const std::string name : {"pipe:1.wav", "concat:a.wav|b.wav", "plain.wav"}) {
    SCOPED_TRACE(name);
    ffmpeg(concat(lavfi(tones(1, 44100, 0.5)), {"file:" + name}));
    auto song = velmo::FFmpeg::decode(name);
    ASSERT_TRUE(song) << song.error().to_string();
    EXPECT_NEAR(static_cast<double>(song->sample_array.size()), 0.5 * velmo::SAMPLE_RATE, 300.0);
  }
}

// The array holds only zeros for a silent file, at full length.
TEST(Decode, SilenceIsZeros) {
  TempDir dir;
  fs::path file = dir / "silence.wav";
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=1.5", file.string()});
  auto song = velmo::FFmpeg::decode(file);
  ASSERT_TRUE(song) << song.error().to_string();
  EXPECT_NEAR(static_cast<double>(song->sample_array.size()), 1.5 * velmo::SAMPLE_RATE, 300.0);
  for (float s : song->sample_array) ASSERT_EQ(s, 0.0f);
}

// The device library is loaded by the first decoding, not at start;
// "lavfi" is one of its inputs, known to FFmpeg only once it is registered.
TEST(Decode, RegistersTheDevices) {
  TempDir dir;
  fs::path file = dir / "a.wav";
  ffmpeg(concat(lavfi(tones(1, 44100, 0.2)), {file.string()}));
  ASSERT_TRUE(velmo::FFmpeg::decode(file));
  EXPECT_NE(av_find_input_format("lavfi"), nullptr);
}

struct TagCase {
  std::string name;
  std::string file;
  std::vector<std::string> encode;
  std::string metadata;  // an FFMETADATA1 file body
  std::optional<std::string> title, artist, album, album_artist, track_number, genre;
};

std::ostream& operator<<(std::ostream& os, const TagCase& c) { return os << c.name; }

class DecodeTags : public testing::TestWithParam<TagCase> {};

TEST_P(DecodeTags, ReadsTheTags) {
  const TagCase& c = GetParam();
  TempDir dir;
  fs::path meta = dir / "meta.txt";
  velmix_test::write_file(meta, ";FFMETADATA1\n" + c.metadata);
  fs::path file = dir / c.file;
  ffmpeg(concat(concat(concat(lavfi(tones(2, 44100, 1.0)), {"-i", meta.string(), "-map_metadata", "1"}), c.encode),
                {file.string()}));

  auto song = velmo::FFmpeg::decode(file);
  ASSERT_TRUE(song) << song.error().to_string();
  EXPECT_EQ(song->path, file);
  EXPECT_EQ(song->title, c.title);
  EXPECT_EQ(song->artist, c.artist);
  EXPECT_EQ(song->album, c.album);
  EXPECT_EQ(song->album_artist, c.album_artist);
  EXPECT_EQ(song->track_number, c.track_number);
  EXPECT_EQ(song->genre, c.genre);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, DecodeTags,
    testing::Values(
        // Keys in other letter case are found; "3/12" stays as it is.
        TagCase{"flac_mixed_case_keys",
                "t.flac",
                {},
                "TiTlE=Hello\nARTIST=Someone\nalbum=Record\nalbum_artist=Band\ntrack=3/12\nGenre=Jazz\n",
                "Hello",
                "Someone",
                "Record",
                "Band",
                "3/12",
                "Jazz"},
        // Matroska keeps empty values: an empty album or genre is no tag.
        TagCase{"mka_empty_values",
                "t.mka",
                {"-c:a", "flac"},
                "title=Named\nalbum=\ngenre=\ntrack=7\n",
                "Named",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                "7",
                std::nullopt},
        // Ogg keeps its comments on the stream, not the container.
        TagCase{"ogg_vorbis_stream_comments",
                "t.ogg",
                {"-c:a", "libvorbis"},
                "title=Stream title\nartist=Stream artist\nalbum=Stream album\ntrack=3/12\n",
                "Stream title",
                "Stream artist",
                "Stream album",
                std::nullopt,
                "3/12",
                std::nullopt},
        // Bytes that are not UTF-8 become replacement characters.
        TagCase{"mka_invalid_utf8",
                "t.mka",
                {"-c:a", "flac"},
                "title=caf\xE9\n",
                "caf\xEF\xBF\xBD",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt},
        TagCase{"mp3_id3",
                "t.mp3",
                {},
                "title=T\nartist=A\nalbum=B\ntrack=01/10\ngenre=Rock\n",
                "T",
                "A",
                "B",
                std::nullopt,
                "01/10",
                "Rock"},
        TagCase{"m4a_no_tags",
                "t.m4a",
                {"-c:a", "aac"},
                "",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt}),
    [](const testing::TestParamInfo<TagCase>& info) { return info.param.name; });

// MP3 frames carry their own format: raw frames of two files put end to end
// change the sample rate or the channel count in mid-stream. Frames that
// differ from the decoder context's format (set from whichever part the
// stream probing saw last) are dropped with a warning and decoding goes on
// to the end: the array holds one part, 1 s or 2 s long, never both.
TEST(Decode, MidStreamFormatChangeDropsTheOtherFrames) {
  struct Case {
    std::string name;
    int first_rate, first_channels, second_rate, second_channels;
  };
  for (const Case& c : {Case{"rate", 44100, 2, 48000, 2}, Case{"channels", 44100, 1, 44100, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto part = [&](const std::string& name, int rate, int channels, double seconds) {
      fs::path f = dir / name;
      ffmpeg(concat(lavfi(tones(channels, rate, seconds)), {"-id3v2_version", "0", "-write_xing", "0", f.string()}));
      return velmix_test::read_file(f);
    };
    fs::path joined = dir / "joined.mp3";
    velmix_test::write_file(joined, part("first.mp3", c.first_rate, c.first_channels, 1.0) +
                                        part("second.mp3", c.second_rate, c.second_channels, 2.0));
    velmix_test::LogCapture capture("velmo_audio::song::decoder::ffmpeg", spdlog::level::warn);
    auto song = velmo::FFmpeg::decode(joined);
    ASSERT_TRUE(song) << song.error().to_string();
    double seconds = static_cast<double>(song->sample_array.size()) / velmo::SAMPLE_RATE;
    EXPECT_TRUE(std::fabs(seconds - 1.0) < 0.1 || std::fabs(seconds - 2.0) < 0.1) << seconds << " s";
    auto lines = capture.records();
    // One line for the file, however many frames were dropped.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(
        lines[0].starts_with("velmo_audio::song::decoder::ffmpeg|warning|received decoded packet with wrong format in "
                             "file '" +
                             joined.string() + "'; file might be corrupted."))
        << lines[0];
  }
}

// Files decoded from several threads at once come out as they do alone:
// the decoder keeps no state between calls.
TEST(Decode, ConcurrentCallsAgree) {
  TempDir dir;
  std::vector<fs::path> files;
  for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a.flac", {}}, {"b.mp3", {}}, {"c.ogg", {"-c:a", "libvorbis"}}, {"d.m4a", {"-c:a", "aac"}}}) {
    files.push_back(dir / name);
    ffmpeg(concat(concat(lavfi(tones(2, 44100, 1.0)), extra), {files.back().string()}));
  }
  std::vector<std::vector<float>> alone;
  for (const auto& f : files) {
    auto song = velmo::FFmpeg::decode(f);
    ASSERT_TRUE(song) << song.error().to_string();
    alone.push_back(song->sample_array);
  }
  std::vector<std::vector<float>> together(files.size() * 2);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < together.size(); ++i) {
      threads.emplace_back([&, i] {
        auto song = velmo::FFmpeg::decode(files[i % files.size()]);
        if (song) together[i] = std::move(song->sample_array);
      });
    }
  }
  for (std::size_t i = 0; i < together.size(); ++i)
    EXPECT_EQ(together[i], alone[i % files.size()]) << files[i % files.size()];
}

// A thread decodes file after file with the one resampler thread it keeps.
// Each file comes out as it does alone on a fresh thread, whatever came
// before it: another rate and channel count, a file cut short, one that
// fails, the same file again.
TEST(Decode, FilesInARowOnOneThreadComeOutAsEachAlone) {
  TempDir dir;
  const auto make = [&](const std::string& name, const std::string& graph) {
    ffmpeg(concat(lavfi(graph), {(dir / name).string()}));
    return dir / name;
  };
  const fs::path stereo = make("stereo.flac", tones(2, 44100, 1.5));
  const fs::path surround = make("surround.wav", tones(6, 48000, 1.0));
  const fs::path mono = make("mono.mp3", tones(1, 8000, 2.0));
  const fs::path cut = make("cut.flac", tones(2, 96000, 2.0));
  const std::string whole = velmix_test::read_file(cut);
  velmix_test::write_file(cut, whole.substr(0, whole.size() / 2));
  const std::vector<fs::path> sequence = {stereo, surround, cut, dir / "missing.flac", mono, stereo, surround};

  // Samples, or the error's text.
  using Outcome = std::variant<std::vector<float>, std::string>;
  const auto outcome = [](const fs::path& file) -> Outcome {
    auto song = velmo::FFmpeg::decode(file);
    if (!song) return song.error().to_string();
    return std::move(song->sample_array);
  };
  std::vector<Outcome> alone(sequence.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) std::jthread([&, i] { alone[i] = outcome(sequence[i]); });
  std::vector<Outcome> in_a_row(sequence.size());
  std::jthread([&] {
    for (std::size_t i = 0; i < sequence.size(); ++i) in_a_row[i] = outcome(sequence[i]);
  });
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE(sequence[i].filename().string() + " at " + std::to_string(i));
    ASSERT_EQ(in_a_row[i].index(), alone[i].index());
    if (const auto* samples = std::get_if<0>(&alone[i])) {
      EXPECT_FALSE(samples->empty());
      EXPECT_TRUE(std::get<0>(in_a_row[i]) == *samples);
    } else {
      EXPECT_EQ(std::get<1>(in_a_row[i]), std::get<1>(alone[i]));
    }
  }
  EXPECT_EQ(alone[3].index(), 1u) << "the missing file must fail";
}

TEST(Decode, FrameThreadsChangeNoSample) {
  // A batch with every core busy decodes on the calling thread alone; the
  // frame-threaded decoders (FLAC, WavPack) must give the same samples and
  // the same errors either way.
  TempDir dir;
  const auto make = [&](const std::string& name, const std::string& graph, std::vector<std::string> codec) {
    ffmpeg(concat(concat(lavfi(graph), codec), {(dir / name).string()}));
    return dir / name;
  };
  const fs::path flac = make("stereo.flac", tones(2, 44100, 20.0), {});
  const fs::path hires = make("hires.flac", tones(2, 96000, 5.0), {"-sample_fmt", "s32"});
  const fs::path wavpack = make("surround.wv", tones(6, 48000, 5.0), {});
  const fs::path cut = make("cut.flac", tones(2, 44100, 10.0), {});
  const std::string whole = velmix_test::read_file(cut);
  velmix_test::write_file(cut, whole.substr(0, whole.size() / 2));
  for (const fs::path& file : {flac, hires, wavpack, cut}) {
    SCOPED_TRACE(file.filename().string());
    velmo::ffmpeg::DecodeContext threaded;
    velmo::ffmpeg::DecodeContext alone(nullptr, [] { return false; });
    EXPECT_TRUE(threaded.frame_threads());
    EXPECT_FALSE(alone.frame_threads());
    auto a = velmo::ffmpeg::decode_file(file, threaded);
    auto b = velmo::ffmpeg::decode_file(file, alone);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_FALSE(a->sample_array.empty());
      EXPECT_TRUE(a->sample_array == b->sample_array);
    } else {
      EXPECT_EQ(a.error(), b.error());
    }
  }
}

// The resampler's check of each frame, on frames built by hand: the one
// case files do not reach here is a frame without layout, since the chosen
// layout is written back into the decoder context and frames copy it.
TEST(FrameCheck, AcceptsOnlyTheInputFormat) {
  struct Layout {
    int channels;
    bool unspecified;
  };
  struct Case {
    std::string name;
    Layout frame;
    AVSampleFormat format;
    int rate;
    Layout input;  // with format FLTP and rate 44100
    bool empty_layout;
    bool accepted;
  };
  const Case cases[] = {
      {"same", {2, false}, AV_SAMPLE_FMT_FLTP, 44100, {2, false}, false, true},
      {"same_51", {6, false}, AV_SAMPLE_FMT_FLTP, 44100, {6, false}, false, true},
      {"other_rate", {2, false}, AV_SAMPLE_FMT_FLTP, 48000, {2, false}, false, false},
      {"other_format", {2, false}, AV_SAMPLE_FMT_S16P, 44100, {2, false}, false, false},
      {"other_layout", {1, false}, AV_SAMPLE_FMT_FLTP, 44100, {2, false}, false, false},
      {"no_layout_taken_as_input", {2, true}, AV_SAMPLE_FMT_FLTP, 44100, {2, false}, true, true},
      {"no_layout_when_context_had_one", {2, true}, AV_SAMPLE_FMT_FLTP, 44100, {2, false}, false, false},
      {"no_layout_other_count", {6, true}, AV_SAMPLE_FMT_FLTP, 44100, {2, false}, true, false},
      {"no_layout_other_rate", {2, true}, AV_SAMPLE_FMT_FLTP, 22050, {2, false}, true, false},
  };
  auto set_layout = [](AVChannelLayout* layout, Layout l) {
    av_channel_layout_uninit(layout);
    if (l.unspecified) {
      layout->order = AV_CHANNEL_ORDER_UNSPEC;
      layout->nb_channels = l.channels;
    } else {
      av_channel_layout_default(layout, l.channels);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::ffmpeg::Frame frame(av_frame_alloc());
    ASSERT_TRUE(frame);
    set_layout(&frame->ch_layout, c.frame);
    frame->format = c.format;
    frame->sample_rate = c.rate;
    velmo::ffmpeg::InputFormat input;
    input.format = AV_SAMPLE_FMT_FLTP;
    input.rate = 44100;
    set_layout(input.layout.get(), c.input);
    input.empty_layout = c.empty_layout;
    EXPECT_EQ(velmo::ffmpeg::accept_frame(*frame, input), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(av_channel_layout_compare(&frame->ch_layout, input.layout.get()), 0);
    }
  }
}

TEST(DecodeArithmetic, ExpectedSampleCount) {
  struct Case {
    int64_t duration;
    int den;
    uint32_t expected;
  };
  const Case cases[] = {
      {44100 * 3, 44100, 3 * 22050 + 22050},  // three seconds plus the margin
      {1, 44100, 1 + 22050},                  // rounded up
      {0, 1000, 22050},
      {INT64_MIN, 44100, 0},  // AV_NOPTS_VALUE: unknown
      {-5, 1000, 22050 - 110},
      {-1000000, 1000, 0},
      {int64_t{1} << 40, 1, UINT32_MAX},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmo::ffmpeg::expected_sample_count(c.duration, c.den), c.expected) << c.duration << "/" << c.den;
  }
}

TEST(DecodeArithmetic, DurationFromSamples) {
  using velmo::Duration;
  struct Case {
    std::size_t samples;
    Duration expected;
  };
  const Case cases[] = {
      {0, Duration(0)},
      {22050, Duration(1'000'000'000)},
      {11025, Duration(500'000'000)},
      {1, Duration(45351)},  // 45351.47 ns
      {SIZE_MAX, Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::ffmpeg::duration_from_samples(c.samples), c.expected) << c.samples;
}

}  // namespace
