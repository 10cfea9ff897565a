#pragma once
// Internals of the FFmpeg decoder that its tests reach directly. Included
// only by .cpp files.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "velmo/core/error.h"
#include "velmo/core/song.h"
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

// Decoded frames that may wait for the resampler; the decoding thread then
// waits. Keeps memory flat when decoding outruns resampling.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 16;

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
// avformat_find_stream_info on. `path` is the song's path and the one shown
// in messages. Owns the input until it returns.
Result<PreAnalyzedSong> decode_input(FormatContext input, const std::filesystem::path& path);

}  // namespace velmo::ffmpeg
