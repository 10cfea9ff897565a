#pragma once
// Internals of the FFmpeg decoder that its tests reach directly. Included
// only by .cpp files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmo/core/channel.h"
#include "velmo/core/error.h"
#include "velmo/core/sample_stream.h"
#include "velmo/core/song.h"
#include "velmo/core/thread.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/decode/ffmpeg_handles.h"

namespace velmo::ffmpeg {

// av_read_frame failures in a row after which the packet loop stops reading
// and finishes with what was decoded. A sticky I/O error (a failing disk,
// a file cut short under us) makes every further read fail at once, so
// without a bound the loop would never end; a file that still reads after
// an occasional error is left alone.
inline constexpr std::size_t MAX_CONSECUTIVE_READ_ERRORS = 1000;

// Flushes of the resampler after which the drain stops. A flush that yields
// nothing while a delay is still reported would otherwise repeat forever.
inline constexpr std::size_t MAX_DRAIN_FLUSHES = 1000;

// Decoded frames handed to the resampler thread at once: one wake-up of
// either thread per batch rather than per frame.
inline constexpr std::size_t FRAME_BATCH = 16;

// Batches that may wait for the resampler; the decoding thread then waits.
// Keeps memory flat when decoding outruns resampling.
inline constexpr std::size_t BATCH_CHANNEL_CAPACITY = 2;

// Larger expected counts (2 GiB of floats and more, or a duration the
// container got wrong) are not reserved up front; the array grows instead.
inline constexpr uint32_t MAX_RESERVED_SAMPLES = (1u << 29) - 1;

// What the resampler expects of every frame: the decoder context's format
// when decoding starts.
struct InputFormat {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  ChannelLayout layout;
  int rate = 0;
  // The decoder context had no layout; frames without one are taken as `layout`.
  bool empty_layout = false;
};

// Whether a decoded frame has the resampler's input format (sample format,
// channel layout, rate). A frame without layout (an unspecified order, or
// no channel FFmpeg defines) is given the input layout when the context
// had none either, provided its channel count is the same.
bool accept_frame(AVFrame& frame, const InputFormat& input);

// Counts failures in a row; a success starts the count again.
class FailureStreak {
 public:
  explicit FailureStreak(std::size_t limit) : limit_(limit) {}
  void success() { count_ = 0; }
  // Records one failure; true once `limit` of them came in a row.
  bool failure() { return ++count_ >= limit_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
};

// The share of a song's duration that packets the decoder refused may
// cover; beyond it the song fails.
inline constexpr double MAX_REFUSED_SHARE = 0.05;

// The packets of a file the decoder refused (an empty packet at the end of
// an Ogg stream, say), skipped as the ffmpeg command line skips them, and
// those it took.
class RefusedPackets {
 public:
  void accepted() { ++accepted_; }
  // One refused packet lasting `seconds`; negative or zero when unknown.
  void refused(double seconds) {
    ++refused_;
    if (seconds > 0) {
      known_seconds_ += seconds;
    } else {
      ++unknown_;
    }
  }
  std::size_t count() const { return refused_; }

  // The share of the song the refused packets cover, the decoded part
  // lasting `decoded_seconds`; a refused packet of unknown duration counts
  // as long as the mean accepted one. 0 with none refused, 1 with none
  // accepted.
  double share(double decoded_seconds) const {
    if (refused_ == 0) return 0.0;
    if (accepted_ == 0) return 1.0;
    const double refused =
        known_seconds_ + static_cast<double>(unknown_) * decoded_seconds / static_cast<double>(accepted_);
    const double total = decoded_seconds + refused;
    return total > 0 ? refused / total : 1.0;
  }

 private:
  std::size_t accepted_ = 0;
  std::size_t refused_ = 0;
  std::size_t unknown_ = 0;
  double known_seconds_ = 0;
};

// The expected sample count at SAMPLE_RATE for a stream lasting `duration`
// units of a time base with denominator `time_base_den` (the numerator is
// not used), plus one second of margin, in single precision:
// ceil(d * 22050 / D) + 22050. Negative or unknown durations give 0,
// counts beyond 32 bits the largest count.
uint32_t expected_sample_count(int64_t duration, int time_base_den);

// The length of n samples at SAMPLE_RATE, in single precision, rounded half
// away from zero to nanoseconds, saturated.
Duration duration_from_samples(std::size_t n);

// Decodes an input that avformat_open_input has opened, from
// avformat_find_stream_info on, with the context's resampler thread and
// admission, sharing the samples on `stream` as decode_file does. `path` is
// the song's path and the one shown in messages. Owns the input until it
// returns.
Result<PreAnalyzedSong> decode_input(FormatContext input, const std::filesystem::path& path, DecodeContext& context,
                                     SampleStream* stream = nullptr);

// Process-wide set-up, repeated on every call: devices once (FFmpeg 5
// registers everything else by itself), and FFmpeg's own log silenced in
// case something turned it back on.
void prepare_ffmpeg();

// The file opened by FFmpeg, its header read. Refused first, naming the
// file: paths FFmpeg cannot be handed, or that would block or never end when
// opened (not UTF-8, a NUL byte, anything but a regular file).
Result<FormatContext> open_file(const std::filesystem::path& path);

// Reads the stream information and picks the audio stream FFmpeg thinks
// best; cover art and other streams are skipped.
Result<int> pick_stream(AVFormatContext& input, const std::string& shown);

// The stream's decoder, opened; with `frame_threads`, with as many frame
// threads as FFmpeg picks, else decoding on the calling thread alone.
Result<CodecContext> open_decoder(const AVStream& stream, const std::string& shown, bool frame_threads);

// The song's path and container tags, without samples yet.
PreAnalyzedSong song_with_tags(const std::filesystem::path& path, const AVFormatContext& input, const AVStream& stream);

// What the resampler thread converts with: the frames' expected format and
// the resampler to mono at SAMPLE_RATE.
struct Conversion {
  InputFormat format;
  Resampler swr;
};

// The resampler for the codec's output. The input channel layout is the
// context's defined channels, or the default layout for its channel count
// when it has none; it is written back into the context.
Result<Conversion> open_resampler(AVCodecContext& codec);

// Decoded frames on their way to the resampler thread, in decoding order.
using FrameBatch = std::vector<Frame>;

// What a file's resampling gives back: the sample array, or the
// resampler's error, and the warnings it had on the way.
struct Resampled {
  Result<std::vector<float>> samples;
  std::vector<std::string> warnings;
};

// One file's share of a resampler thread. The decoding thread fills
// frames (blank ones the resampler is done with, so that frames are not
// allocated per packet) and hands them over in batches; closing the
// batch channel lets the conversion finish by itself. The destructor does
// that and waits, so the conversion never outlives the decode call,
// whatever path that call returns by. Used by the decoding thread only.
class FileResampling {
 public:
  explicit FileResampling(Worker& thread) : thread_(thread) {}
  FileResampling(const FileResampling&) = delete;
  FileResampling& operator=(const FileResampling&) = delete;
  // A result not taken is dropped, its samples let go of first: the
  // result is held until the stream's readers have left.
  ~FileResampling() {
    if (auto dropped = finish()) let_go();
  }

  // Starts converting the file on the resampler thread; its warnings name
  // it as `shown`. With `stream`, the array is shared on it as it is
  // written (SampleStream): opened on the array's storage, published a
  // chunk at a time, and abandoned before the storage moves or is freed on
  // any path but the samples' return.
  void start(Conversion conversion, std::vector<float> samples, const std::string& shown,
             SampleStream* stream = nullptr);

  // A blank frame for the decoder to fill; null when out of memory.
  Frame blank_frame();
  // Takes back a blank frame the decoder did not fill.
  void keep_blank(Frame frame) { blanks_.push_back(std::move(frame)); }

  // Keeps a filled frame for the resampler, handing the batch over once it
  // is full; false once the conversion has stopped on its own error.
  bool send(Frame frame);

  // Hands over what is batched, closes the channel, waits for the
  // conversion and takes its result (once; later calls give nothing).
  std::optional<Resampled> finish();

  // The samples shared on the stream are about to be freed: the stream's
  // readers let go of them first. Nothing without a stream.
  void let_go() {
    if (stream_) stream_->abandon();
  }

 private:
  Worker& thread_;
  SampleStream* stream_ = nullptr;
  bool started_ = false;
  Channel<FrameBatch>::Sender batches_;
  Channel<FrameBatch>::Receiver recycled_;
  FrameBatch filling_;
  FrameBatch blanks_;
  std::optional<Resampled> result_;
};

}  // namespace velmo::ffmpeg
