// FFmpeg::decode: any audio file FFmpeg reads, to mono 32-bit float samples
// at SAMPLE_RATE with the container's tags.
//
// Two threads per file. The calling thread demuxes and decodes; its
// resampler thread (the decode context's, kept from file to file) converts
// the decoded frames and appends them to the sample array, which it hands
// back when the file's frame channel ends (velmo/decode/ffmpeg_resample.cpp).

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmo/core/log.h"
#include "velmo/core/memory_budget.h"
#include "velmo/core/text.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/decode/ffmpeg_decode.h"
#include "velmo/decode/ffmpeg_handles.h"

namespace velmo::ffmpeg {
namespace {

spdlog::logger& log() { return logger("velmo_audio::song::decoder::ffmpeg"); }

// The warnings of one file's decoding, its resampler's among them. Each is
// logged at debug level as it comes; the first is logged at warn level once
// the file is done, with the count of the others: a damaged file, which may
// give a warning per packet, makes one line at the default level. Used by
// the decoding thread only.
class DecodeWarnings {
 public:
  explicit DecodeWarnings(const std::string& shown) : shown_(shown) {}
  DecodeWarnings(const DecodeWarnings&) = delete;
  DecodeWarnings& operator=(const DecodeWarnings&) = delete;
  ~DecodeWarnings() {
    try {
      flush();
    } catch (...) {
      // Out of memory while formatting: the warning is lost, not the song.
    }
  }

  template <class... Args>
  void add(fmt::format_string<Args...> format, Args&&... args) {
    add_text(fmt::format(format, std::forward<Args>(args)...));
  }

  void add_text(std::string text) {
    log().debug("{}", text);
    if (!first_) {
      first_ = std::move(text);
    } else {
      ++more_;
    }
  }

  // Logs the first warning and the count of the others, once.
  void flush() {
    if (!first_) return;
    if (more_ == 0) {
      log().warn("{}", *first_);
    } else {
      log().warn("{} ({} more warning(s) for file '{}'; VELMIX_LOG=debug shows them)", *first_, more_, shown_);
    }
    first_.reset();
    more_ = 0;
  }

 private:
  const std::string& shown_;
  std::optional<std::string> first_;
  std::size_t more_ = 0;
};

// An empty sample array for the stream. The admission (a batch's memory
// budget), when there is one, decides whether and when the samples may be allocated: the
// stream's length, else the container's, tells how many there will be. The
// expected length is reserved once; only a hint, skipped when too large or
// when the memory is not there.
Result<std::vector<float>> admitted_samples(const AVFormatContext& input, const AVStream& stream,
                                            SampleAdmission* admission) {
  uint32_t expected = expected_sample_count(stream.duration, stream.time_base.den);
  if (admission) {
    const uint32_t length = expected > 0 ? expected : expected_sample_count(input.duration, AV_TIME_BASE);
    if (auto admitted = admission->admit(length); !admitted) return std::unexpected(std::move(admitted.error()));
  }
  std::vector<float> samples;
  if (expected > 0 && expected <= MAX_RESERVED_SAMPLES) {
    try {
      samples.reserve(expected);
    } catch (const std::bad_alloc&) {
    }
  }
  return samples;
}

// Packets into the opened decoder and its frames on to the resampler
// thread, on the decoding thread. A step that ends the decoding gives the
// samples (or the error) of the whole file; nothing means go on.
class FrameFlow {
 public:
  using Samples = Result<std::vector<float>>;

  FrameFlow(AVCodecContext* codec, AVRational time_base, FileResampling& resampler, const std::string& shown,
            DecodeWarnings& warnings)
      : codec_(codec), time_base_(time_base), resampler_(resampler), shown_(shown), warnings_(warnings) {}

  // One packet to the decoder (null: the drain) and the frames that come
  // out of it. A packet the decoder refuses is skipped with a warning.
  std::optional<Samples> decode_packet(const AVPacket* packet) {
    int sent = avcodec_send_packet(codec_, packet);
    if (sent == AVERROR(EINVAL) && packet) {
      refused_.refused(static_cast<double>(packet->duration) * av_q2d(time_base_));
      warnings_.add("skipped a packet the decoder refused in file '{}': {}", shown_, error_description(sent));
      return std::nullopt;
    }
    if (packet && sent >= 0) refused_.accepted();
    if (sent == AVERROR_EOF) {
      // The song as converted so far. Its duration is that of the samples it
      // holds, as on every other path, not zero: a song with audio and no
      // length would be a wrong record.
      warnings_.add("Premature EOF reached while decoding file '{}'.", shown_);
      return finish();
    }
    if (sent < 0) {
      if (packet) {
        warnings_.add("error while decoding file '{}': {}", shown_, error_description(sent));
      } else {
        warnings_.add("error while decoding {}: {}", shown_, error_description(sent));
      }
    }
    if (auto err = receive_frames()) return std::unexpected(std::move(*err));
    return std::nullopt;
  }

  // The samples converted so far, or the resampler's error; the
  // resampler's warnings join the file's.
  Samples finish() {
    std::optional<Resampled> done = resampler_.finish();
    if (!done) return decoding_error("while decoding file '" + shown_ + "': the resampling was not started");
    for (auto& text : done->warnings) warnings_.add_text(std::move(text));
    return std::move(done->samples);
  }

  // The warnings of the file.
  DecodeWarnings& warnings() { return warnings_; }

  // The decoded samples, or an error when the decoder refused every packet
  // or more than MAX_REFUSED_SHARE of the song.
  Samples check_refused(Samples samples) const {
    if (!samples || refused_.count() == 0) return samples;
    if (samples->empty()) return failed(decoding_error("wrong codec opened for file '" + shown_ + "'."));
    const double share = refused_.share(static_cast<double>(samples->size()) / static_cast<double>(SAMPLE_RATE));
    if (share > MAX_REFUSED_SHARE) {
      return failed(
          decoding_error(fmt::format("the decoder refused {} packet(s) of file '{}', {:.1f} % of its duration.",
                                     refused_.count(), shown_, 100.0 * share)));
    }
    return samples;
  }

  // An error that drops the samples: their readers let go of them first.
  Samples failed(Samples error) const {
    resampler_.let_go();
    return error;
  }

 private:
  // Takes every frame the decoder has ready and hands it to the resampler.
  std::optional<VelmoError> receive_frames() {
    while (true) {
      Frame frame = resampler_.blank_frame();
      if (!frame) return VelmoError::decoding("while decoding file '" + shown_ + "': " + error_text(AVERROR(ENOMEM)));
      if (avcodec_receive_frame(codec_, frame.get()) < 0) {
        resampler_.keep_blank(std::move(frame));
        return std::nullopt;
      }
      if (!resampler_.send(std::move(frame))) {
        return VelmoError::decoding("while sending decoded frame to the resampling thread for file '" + shown_ +
                                    "': SendError { .. }");
      }
    }
  }

  AVCodecContext* codec_;
  AVRational time_base_;
  RefusedPackets refused_;
  FileResampling& resampler_;
  const std::string& shown_;
  DecodeWarnings& warnings_;
};

// Drains the decoder, then waits for the resampler. A file whose reading
// stopped on errors (read_stopped, the last of them last_read_error) is an
// error when it gave no samples at all, else a warning.
FrameFlow::Samples drain(FrameFlow& flow, bool read_stopped, int last_read_error, const std::string& shown) {
  if (auto done = flow.decode_packet(nullptr)) return std::move(*done);
  auto out = flow.finish();
  if (out && read_stopped) {
    if (out->empty()) {
      return flow.failed(decoding_error("while reading file '" + shown + "': " + error_text(last_read_error) + "."));
    }
    flow.warnings().add("stopped reading file '{}' after {} read errors in a row: {}", shown,
                        MAX_CONSECUTIVE_READ_ERRORS, error_description(last_read_error));
  }
  return out;
}

// Every packet of the chosen stream until the end of the file, or until
// reading keeps failing; then the drain.
FrameFlow::Samples decode_packets(AVFormatContext& input, int stream_index, FrameFlow& flow, const std::string& shown) {
  Packet packet(av_packet_alloc());
  if (!packet) return decoding_error("while decoding file '" + shown + "': " + error_text(AVERROR(ENOMEM)));
  FailureStreak read_failures(MAX_CONSECUTIVE_READ_ERRORS);
  int last_read_error = 0;
  while (true) {
    int err = av_read_frame(&input, packet.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) {
      last_read_error = err;
      if (read_failures.failure()) break;
      continue;
    }
    read_failures.success();
    auto done = packet->stream_index == stream_index ? flow.decode_packet(packet.get()) : std::nullopt;
    av_packet_unref(packet.get());
    if (done) return std::move(*done);
  }
  return drain(flow, read_failures.count() >= MAX_CONSECUTIVE_READ_ERRORS, last_read_error, shown);
}

}  // namespace

uint32_t expected_sample_count(int64_t duration, int time_base_den) {
  float count =
      std::ceil(static_cast<float>(duration) * static_cast<float>(SAMPLE_RATE) / static_cast<float>(time_base_den)) +
      static_cast<float>(SAMPLE_RATE);
  if (!(count >= 0.0f)) return 0;  // negative, unknown (AV_NOPTS_VALUE) or not a number
  if (count >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(count);
}

Duration duration_from_samples(std::size_t n) {
  float nanos = std::round(static_cast<float>(n) / static_cast<float>(SAMPLE_RATE) * 1e9f);
  if (nanos >= 9.2233720368547758e18f) return Duration::max();
  return Duration(static_cast<int64_t>(nanos));
}

Result<PreAnalyzedSong> decode_input(FormatContext input, const std::filesystem::path& path, DecodeContext& context,
                                     SampleStream* shared_stream) {
  prepare_ffmpeg();
  const std::string shown = path_to_display(path);
  auto stream_index = pick_stream(*input, shown);
  if (!stream_index) return std::unexpected(std::move(stream_index.error()));
  const AVStream& stream = *input->streams[*stream_index];
  const bool spare_cores = context.frame_threads();
  auto codec = open_decoder(stream, shown, spare_cores);
  if (!codec) return std::unexpected(std::move(codec.error()));

  auto samples = admitted_samples(*input, stream, context.admission());
  if (!samples) return std::unexpected(std::move(samples.error()));
  // Shared while decoded: a long file whose array has room reserved, when
  // its descriptors have cores to run on beside the decoding.
  SampleStream* shared =
      shared_stream && spare_cores && samples->capacity() >= SHARED_FROM_SAMPLES ? shared_stream : nullptr;
  PreAnalyzedSong song = song_with_tags(path, *input, stream);
  auto conversion = open_resampler(**codec);
  if (!conversion) return std::unexpected(std::move(conversion.error()));

  // Declared before the file's resampling, which hands them its own when done.
  DecodeWarnings warnings(shown);
  Worker* thread = nullptr;
  try {
    thread = &context.resampler();
  } catch (const std::system_error& e) {
    return decoding_error("failed to spawn thread: " + std::string(e.what()));
  }
  FileResampling resampler(*thread);
  resampler.start(std::move(*conversion), std::move(*samples), shown, shared);
  FrameFlow flow(codec->get(), stream.time_base, resampler, shown, warnings);
  auto decoded = flow.check_refused(decode_packets(*input, *stream_index, flow, shown));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  song.sample_array = std::move(*decoded);
  song.duration = duration_from_samples(song.sample_array.size());
  return song;
}

Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path, DecodeContext& context, SampleStream* stream) {
  auto input = open_file(path);
  if (!input) return std::unexpected(std::move(input.error()));
  return decode_input(std::move(*input), path, context, stream);
}

Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path) {
  DecodeContext context;
  return decode_file(path, context);
}

}  // namespace velmo::ffmpeg
