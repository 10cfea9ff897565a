// The resampling half of FFmpeg::decode: decoded frames to mono 32-bit
// float at SAMPLE_RATE, on the decoding thread's resampler thread.
//
// Frames travel in batches through a bounded velmo::Channel and are owned
// by exactly one side at a time; the resampler sends each batch back blank,
// so that the decoding thread fills the same frames again.

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cerrno>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmo/decode/ffmpeg_decode.h"

namespace velmo::ffmpeg {
namespace {

// Every channel bit FFmpeg gives a name to; the others are dropped from a
// native layout.
constexpr uint64_t DEFINED_CHANNELS =
    AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | AV_CH_BACK_LEFT |
    AV_CH_BACK_RIGHT | AV_CH_FRONT_LEFT_OF_CENTER | AV_CH_FRONT_RIGHT_OF_CENTER | AV_CH_BACK_CENTER | AV_CH_SIDE_LEFT |
    AV_CH_SIDE_RIGHT | AV_CH_TOP_CENTER | AV_CH_TOP_FRONT_LEFT | AV_CH_TOP_FRONT_CENTER | AV_CH_TOP_FRONT_RIGHT |
    AV_CH_TOP_BACK_LEFT | AV_CH_TOP_BACK_CENTER | AV_CH_TOP_BACK_RIGHT | AV_CH_STEREO_LEFT | AV_CH_STEREO_RIGHT |
    AV_CH_WIDE_LEFT | AV_CH_WIDE_RIGHT | AV_CH_SURROUND_DIRECT_LEFT | AV_CH_SURROUND_DIRECT_RIGHT |
    AV_CH_LOW_FREQUENCY_2 | AV_CH_TOP_SIDE_LEFT | AV_CH_TOP_SIDE_RIGHT | AV_CH_BOTTOM_FRONT_CENTER |
    AV_CH_BOTTOM_FRONT_LEFT | AV_CH_BOTTOM_FRONT_RIGHT;

// The defined channel bits of a layout; 0 means "no layout". An unspecified
// order has none.
uint64_t defined_channels(const AVChannelLayout& layout) { return av_channel_layout_subset(&layout, DEFINED_CHANNELS); }

VelmoError resample_error(int code) {
  return VelmoError::decoding("while trying to resample song: " + error_text(code));
}

// One conversion into `scratch` (grown to what the resampler may yield);
// `in` null flushes. Returns the converted samples or the FFmpeg error.
std::expected<std::span<const float>, int> convert(SwrContext* swr, std::vector<float>& scratch, const AVFrame* in) {
  int in_count = in ? in->nb_samples : 0;
  int room = swr_get_out_samples(swr, in_count);
  if (room < 0) return std::unexpected(room);
  // A flush is asked for at least a frame's worth, so the drain ends quickly.
  room = std::max({room, in_count, 1024});
  if (scratch.size() < static_cast<std::size_t>(room)) scratch.resize(static_cast<std::size_t>(room));
  auto* out = reinterpret_cast<uint8_t*>(scratch.data());
  int got = swr_convert(swr, &out, room, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, in_count);
  if (got < 0) return std::unexpected(got);
  return std::span<const float>(scratch.data(), static_cast<std::size_t>(got));
}

// The conversion of one file on the resampler thread: every accepted frame
// of every batch in order, then the drain. Owns the channel's receiving
// end, the resampler and the sample array; sends each batch back blank.
//
// The output room of each conversion is what the resampler can yield for the
// frame, so nothing piles up inside it when upsampling; the samples are the
// same as with a room of the input frame's size, only delivered sooner.
class ConversionJob {
 public:
  ConversionJob(Channel<FrameBatch>::Receiver batches, Channel<FrameBatch>::Sender blanks, Conversion conversion,
                std::vector<float> samples, std::string shown, SampleStream* stream)
      : shown_(std::move(shown)),
        batches_(std::move(batches)),
        blanks_(std::move(blanks)),
        conversion_(std::move(conversion)),
        samples_(std::move(samples)),
        stream_(stream) {}

  Resampled run() {
    Resampled out;
    try {
      out.samples = convert_all(out.warnings);
    } catch (const std::bad_alloc&) {
      out.samples = std::unexpected(resample_error(AVERROR(ENOMEM)));
    }
    // On an error the array goes with the job.
    if (!out.samples && stream_) stream_->abandon();
    return out;
  }

 private:
  // Appends converted samples to the array, growing it when needed; a
  // shared array is abandoned first (it moves), else published.
  void push_to_sample_array(std::span<const float> converted) {
    if (converted.empty()) return;
    if (stream_ && samples_.size() + converted.size() > samples_.capacity()) {
      stream_->abandon();
      stream_ = nullptr;
    }
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    if (stream_) stream_->wrote(samples_.size());
  }

  Result<std::vector<float>> convert_all(std::vector<std::string>& warnings) {
    SwrContext* swr = conversion_.swr.get();
    bool converted_any = false;
    while (auto batch = batches_.recv()) {
      for (Frame& frame : *batch) {
        if (!accept_frame(*frame, conversion_.format)) {
          warnings.push_back("received decoded packet with wrong format in file '" + shown_ +
                             "'; file might be corrupted.");
        } else {
          auto converted = convert(swr, scratch_, frame.get());
          if (!converted) return std::unexpected(resample_error(converted.error()));
          push_to_sample_array(*converted);
          converted_any = true;
        }
        av_frame_unref(frame.get());
      }
      blanks_.send(std::move(*batch));
    }
    if (!converted_any) return std::move(samples_);

    // Drain: flush until the resampler has no delay left and yields nothing,
    // within a bounded number of flushes.
    for (std::size_t flush = 0;; ++flush) {
      if (flush == MAX_DRAIN_FLUSHES) {
        warnings.push_back("stopped draining the resampler for file '" + shown_ + "' after " +
                           std::to_string(MAX_DRAIN_FLUSHES) + " flushes.");
        break;
      }
      auto converted = convert(swr, scratch_, nullptr);
      if (!converted) return std::unexpected(resample_error(converted.error()));
      int64_t delay = swr_get_delay(swr, 1);
      if (delay == 0 && converted->empty()) break;
      push_to_sample_array(*converted);
    }
    return std::move(samples_);
  }

  std::string shown_;
  Channel<FrameBatch>::Receiver batches_;
  Channel<FrameBatch>::Sender blanks_;
  Conversion conversion_;
  std::vector<float> samples_;
  // Where the array is shared while it is written; none once abandoned.
  SampleStream* stream_;
  std::vector<float> scratch_;
};

}  // namespace

bool accept_frame(AVFrame& frame, const InputFormat& input) {
  if (defined_channels(frame.ch_layout) == 0 && input.empty_layout) {
    return frame.format == input.format && frame.sample_rate == input.rate &&
           frame.ch_layout.nb_channels == input.layout.get()->nb_channels &&
           av_channel_layout_copy(&frame.ch_layout, input.layout.get()) >= 0;
  }
  bool same_layout =
      frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE && input.layout.get()->order == AV_CHANNEL_ORDER_NATIVE
          ? defined_channels(frame.ch_layout) == defined_channels(*input.layout.get()) &&
                frame.ch_layout.nb_channels == input.layout.get()->nb_channels
          : av_channel_layout_compare(&frame.ch_layout, input.layout.get()) == 0;
  return frame.format == input.format && same_layout && frame.sample_rate == input.rate;
}

// The resampler is created here rather than on its thread, so that a format
// it cannot take is reported as such, and not, depending on timing, as a
// failed hand-over of the first frame.
Result<Conversion> open_resampler(AVCodecContext& codec) {
  auto failed = [](int err) {
    return decoding_error("while trying to allocate resampling context: " + error_text(err));
  };
  InputFormat format;
  format.format = codec.sample_fmt;
  format.rate = codec.sample_rate;
  if (uint64_t mask = defined_channels(codec.ch_layout); mask == 0) {
    av_channel_layout_default(format.layout.get(), codec.ch_layout.nb_channels);
    format.empty_layout = true;
  } else if (codec.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
    av_channel_layout_from_mask(format.layout.get(), mask);
  } else if (int err = av_channel_layout_copy(format.layout.get(), &codec.ch_layout); err < 0) {
    return failed(err);
  }
  if (int err = av_channel_layout_copy(&codec.ch_layout, format.layout.get()); err < 0) return failed(err);

  ChannelLayout mono;
  av_channel_layout_default(mono.get(), 1);
  SwrContext* raw_swr = nullptr;
  if (int err = swr_alloc_set_opts2(&raw_swr, mono.get(), AV_SAMPLE_FMT_FLT, static_cast<int>(SAMPLE_RATE),
                                    format.layout.get(), format.format, format.rate, 0, nullptr);
      err < 0) {
    return failed(err);
  }
  Resampler swr(raw_swr);
  if (int err = swr_init(swr.get()); err < 0) return failed(err);
  return Conversion{std::move(format), std::move(swr)};
}

void FileResampling::start(Conversion conversion, std::vector<float> samples, const std::string& shown,
                           SampleStream* stream) {
  auto [sender, receiver] = Channel<FrameBatch>::make(BATCH_CHANNEL_CAPACITY);
  auto [blank_sender, blank_receiver] = Channel<FrameBatch>::make();
  batches_ = std::move(sender);
  recycled_ = std::move(blank_receiver);
  filling_.reserve(FRAME_BATCH);
  // Moving the array into the job keeps its storage where it is.
  stream_ = stream;
  if (stream_) stream_->open(samples.data(), samples.capacity());
  auto job = std::make_shared<ConversionJob>(std::move(receiver), std::move(blank_sender), std::move(conversion),
                                             std::move(samples), shown, stream_);
  result_.reset();
  started_ = true;
  // The result is written before the job counts as done, and read only after
  // the wait for it.
  thread_.post([job = std::move(job), slot = &result_]() mutable {
    Resampled out = job->run();
    job.reset();
    slot->emplace(std::move(out));
  });
}

Frame FileResampling::blank_frame() {
  if (blanks_.empty()) {
    if (auto back = recycled_.try_recv()) blanks_ = std::move(*back);
  }
  if (blanks_.empty()) return Frame(av_frame_alloc());
  Frame frame = std::move(blanks_.back());
  blanks_.pop_back();
  return frame;
}

bool FileResampling::send(Frame frame) {
  filling_.push_back(std::move(frame));
  if (filling_.size() < FRAME_BATCH) return true;
  FrameBatch full = std::exchange(filling_, FrameBatch{});
  filling_.reserve(FRAME_BATCH);
  return batches_.send(std::move(full));
}

std::optional<Resampled> FileResampling::finish() {
  if (!started_) return std::nullopt;
  started_ = false;
  if (!filling_.empty()) (void)batches_.send(std::exchange(filling_, FrameBatch{}));
  batches_.release();
  thread_.wait();
  recycled_.release();
  blanks_.clear();
  return std::exchange(result_, std::nullopt);
}

}  // namespace velmo::ffmpeg
