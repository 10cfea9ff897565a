#pragma once
// One owner per FFmpeg handle, and the one place where FFmpeg error codes
// become text. Included only by .cpp files of song/: nothing outside this
// folder sees FFmpeg.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include <memory>
#include <string>

namespace velmo::ffmpeg {

// Deleter for FFmpeg's free functions that take a T** and null the pointer.
template <auto Free>
struct AvFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(&p);
  }
};

using FormatContext = std::unique_ptr<AVFormatContext, AvFree<avformat_close_input>>;
using CodecContext = std::unique_ptr<AVCodecContext, AvFree<avcodec_free_context>>;
using Frame = std::unique_ptr<AVFrame, AvFree<av_frame_free>>;
using Packet = std::unique_ptr<AVPacket, AvFree<av_packet_free>>;
using Resampler = std::unique_ptr<SwrContext, AvFree<swr_free>>;

// An AVChannelLayout value that may own a custom channel map.
class ChannelLayout {
 public:
  ChannelLayout() = default;
  ChannelLayout(ChannelLayout&& other) noexcept : layout_(other.layout_) { other.layout_ = AVChannelLayout{}; }
  ChannelLayout& operator=(ChannelLayout&& other) noexcept {
    if (this != &other) {
      av_channel_layout_uninit(&layout_);
      layout_ = other.layout_;
      other.layout_ = AVChannelLayout{};
    }
    return *this;
  }
  ~ChannelLayout() { av_channel_layout_uninit(&layout_); }

  AVChannelLayout* get() { return &layout_; }
  const AVChannelLayout* get() const { return &layout_; }

 private:
  AVChannelLayout layout_{};
};

// FFmpeg's own text for an error code, as av_strerror gives it (for system
// error numbers that is the system's text).
inline std::string error_description(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0 && buf[0] == '\0') {
    return fmt::format("Error number {} occurred", code);
  }
  return buf;
}

// The diagnostic form of an FFmpeg error: "ffmpeg::Error(" the negated code
// (a four-letter tag's value for FFmpeg's own codes, the error number for
// system errors) ": " its description ")".
inline std::string error_text(int code) {
  return fmt::format("ffmpeg::Error({}: {})", -static_cast<long long>(code), error_description(code));
}

}  // namespace velmo::ffmpeg
