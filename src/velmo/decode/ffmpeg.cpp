// FFmpeg::decode: any audio file FFmpeg reads, to mono 32-bit float samples
// at SAMPLE_RATE with the container's tags.
//
// Two threads per file. The calling thread demuxes and decodes; its
// resampler thread (one per decoding thread, kept from file to file)
// converts each decoded frame and appends it to the sample array, which it
// hands back when the file's frame channel ends. Frames travel through a
// bounded velmo::Channel and are owned by exactly one side at a time.

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavdevice/version_major.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velmo/core/channel.h"
#include "velmo/core/log.h"
#include "velmo/core/memory_budget.h"
#include "velmo/core/text.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/decode/ffmpeg_decode.h"
#include "velmo/decode/ffmpeg_handles.h"

namespace velmo {
namespace ffmpeg {
namespace {

spdlog::logger& log() { return logger("velmo_audio::song::decoder::ffmpeg"); }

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

// The warnings of one file's decoding, from its decoding thread and its
// resampler thread (a mutex keeps them apart). Each is logged at debug
// level as it comes; the first is logged at warn level once the file is
// done, with the count of the others: a damaged file, which may give a
// warning per packet, makes one line at the default level.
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
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    // Under the lock, so that the first logged is the one kept.
    std::lock_guard lock(mutex_);
    log().debug("{}", text);
    if (!first_) {
      first_ = std::move(text);
    } else {
      ++more_;
    }
  }

  // Logs the first warning and the count of the others, once.
  void flush() {
    std::lock_guard lock(mutex_);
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
  std::mutex mutex_;
  std::optional<std::string> first_;
  std::size_t more_ = 0;
};

VelmoError resample_error(int code) {
  return VelmoError::decoding("while trying to resample song: " + error_text(code));
}

// Appends converted samples to the array, growing it when needed.
void push_to_sample_array(std::span<const float> converted, std::vector<float>& samples) {
  if (converted.empty()) return;
  samples.insert(samples.end(), converted.begin(), converted.end());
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

// Body of the resampler thread: converts every accepted frame from the
// channel in order, then drains the resampler. Owns the channel's receiving
// end, the resampler and the sample array; gives the array back filled.
//
// The output room of each conversion is what the resampler can yield for the
// frame, so nothing piles up inside it when upsampling; the samples are the
// same as with a room of the input frame's size, only delivered sooner.
Result<std::vector<float>> resample_frame(Channel<Frame>::Receiver frames, Resampler swr, InputFormat input,
                                          std::vector<float> samples, DecodeWarnings& warnings) {
  std::vector<float> scratch;
  bool converted_any = false;
  while (auto frame = frames.recv()) {
    if (!accept_frame(**frame, input)) {
      warnings.add("received decoded packet with wrong format; file might be corrupted.");
      continue;
    }
    auto converted = convert(swr.get(), scratch, frame->get());
    if (!converted) return std::unexpected(resample_error(converted.error()));
    push_to_sample_array(*converted, samples);
    converted_any = true;
  }
  if (!converted_any) return samples;

  // Drain: flush until the resampler has no delay left and yields nothing,
  // within a bounded number of flushes.
  for (std::size_t flush = 0;; ++flush) {
    if (flush == MAX_DRAIN_FLUSHES) {
      warnings.add("stopped draining the resampler after {} flushes.", MAX_DRAIN_FLUSHES);
      break;
    }
    auto converted = convert(swr.get(), scratch, nullptr);
    if (!converted) return std::unexpected(resample_error(converted.error()));
    int64_t delay = swr_get_delay(swr.get(), 1);
    if (delay == 0 && converted->empty()) break;
    push_to_sample_array(*converted, samples);
  }
  return samples;
}

// The one resampler thread of a decoding thread, started with its first
// file and kept, with the thread_local that owns it, until the decoding
// thread ends or calls release_resampler_thread: no thread is started per
// file. It converts one file at a time; the decoding thread hands it a
// file's frame channel, resampler, sample array and warnings, and later
// waits for the array back. Used by its owner thread only.
class ResamplerThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  ResamplerThread() : thread_([this] { serve(); }) {}
  ResamplerThread(const ResamplerThread&) = delete;
  ResamplerThread& operator=(const ResamplerThread&) = delete;
  ~ResamplerThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The jthread joins here.
  }

  // Starts converting one file; the caller sends its frames into the
  // returned channel and then calls wait(). One file at a time; the
  // warnings must outlive the wait.
  Channel<Frame>::Sender begin(Resampler swr, InputFormat input, std::vector<float> samples, DecodeWarnings& warnings) {
    auto [sender, receiver] = Channel<Frame>::make(FRAME_CHANNEL_CAPACITY);
    {
      std::lock_guard lock(mutex_);
      job_.emplace(Job{std::move(receiver), std::move(swr), std::move(input), std::move(samples), &warnings});
      result_.reset();
    }
    wake_.notify_all();
    return std::move(sender);
  }

  // Waits until the file begun last has been converted (its channel must
  // be closed, or the conversion stopped on its own error) and takes the
  // result.
  Result<std::vector<float>> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    Result<std::vector<float>> out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  struct Job {
    Channel<Frame>::Receiver frames;
    Resampler swr;
    InputFormat input;
    std::vector<float> samples;
    DecodeWarnings* warnings;
  };

  static Result<std::vector<float>> convert_file(Job job) {
    try {
      return resample_frame(std::move(job.frames), std::move(job.swr), std::move(job.input), std::move(job.samples),
                            *job.warnings);
    } catch (const std::bad_alloc&) {
      return std::unexpected(resample_error(AVERROR(ENOMEM)));
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || job_.has_value(); });
      if (!job_) return;
      Job job = std::move(*job_);
      job_.reset();
      lock.unlock();
      // The job's receiving end and resampler go before the result is
      // given, so that a finished file holds nothing of this thread.
      Result<std::vector<float>> result = convert_file(std::move(job));
      lock.lock();
      result_.emplace(std::move(result));
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<Job> job_;
  std::optional<Result<std::vector<float>>> result_;
  bool stopping_ = false;
  // Last, so that the thread is joined before the state it uses goes.
  std::jthread thread_;
};

std::unique_ptr<ResamplerThread>& thread_resampler() {
  thread_local std::unique_ptr<ResamplerThread> resampler;
  return resampler;
}

// One file's share of the calling thread's resampler thread: the sending
// end of the file's frame channel. Closing the channel lets the conversion
// finish by itself; the destructor does that and waits, so the conversion
// never outlives the decode call, whatever path that call returns by.
class FileResampling {
 public:
  FileResampling() = default;
  FileResampling(const FileResampling&) = delete;
  FileResampling& operator=(const FileResampling&) = delete;
  ~FileResampling() { (void)finish(); }

  // Hands the file to the thread's resampler thread, starting that thread
  // if it has none yet; throws std::system_error when it cannot be started.
  // The warnings must outlive this object.
  void start(Resampler swr, InputFormat input, std::vector<float> samples, DecodeWarnings& warnings) {
    auto& owner = thread_resampler();
    if (!owner) owner = std::make_unique<ResamplerThread>();
    frames_ = owner->begin(std::move(swr), std::move(input), std::move(samples), warnings);
    thread_ = owner.get();
  }

  // Hands a frame over; false once the conversion has stopped on its own error.
  bool send(Frame frame) { return frames_.send(std::move(frame)); }

  // Closes the channel, waits for the conversion and takes its result.
  Result<std::vector<float>> finish() {
    frames_.release();
    if (thread_ == nullptr) return std::move(result_);
    result_ = std::exchange(thread_, nullptr)->wait();
    return std::move(result_);
  }

 private:
  Channel<Frame>::Sender frames_;
  ResamplerThread* thread_ = nullptr;
  Result<std::vector<float>> result_;
};

// A container tag, or nothing when missing or empty. Keys match without
// regard to letter case. The container's dictionary comes first; the audio
// stream's is the fallback, since Ogg (Vorbis, Opus) keeps its comments
// there and the container's stays empty. Bytes that are not UTF-8 are
// replaced: a tag is text everywhere after this (SQL, JSON, the terminal).
std::optional<std::string> read_tag(const AVFormatContext& input, const AVStream& stream, const char* key) {
  for (const AVDictionary* dict :
       {static_cast<const AVDictionary*>(input.metadata), static_cast<const AVDictionary*>(stream.metadata)}) {
    const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0);
    if (entry && entry->value && entry->value[0] != '\0') return to_utf8_lossy(entry->value);
  }
  return std::nullopt;
}

// Paths FFmpeg cannot be handed, or that would block or never end when
// opened: not UTF-8, a NUL byte, anything but a regular file (a directory, a
// FIFO, a device).
std::optional<VelmoError> check_path(const std::filesystem::path& path, const std::string& shown) {
  const std::string& raw = path.native();
  if (raw.find('\0') != std::string::npos) {
    return VelmoError::decoding("the path of file '" + shown + "' holds a NUL byte.");
  }
  if (!is_valid_utf8(raw)) return VelmoError::decoding("the path of file '" + shown + "' is not valid UTF-8.");
  struct stat st {};
  if (::stat(raw.c_str(), &st) != 0) {
    return VelmoError::decoding("while opening format for file '" + shown + "': " + error_text(AVERROR(errno)) + ".");
  }
  if (S_ISDIR(st.st_mode)) {
    return VelmoError::decoding("while opening format for file '" + shown + "': " + error_text(AVERROR(EISDIR)) + ".");
  }
  if (!S_ISREG(st.st_mode)) {
    return VelmoError::decoding("while opening format for file '" + shown + "': not a regular file.");
  }
  return std::nullopt;
}

// libavdevice, opened when the first file is decoded instead of linked.
// Its dependencies (display servers, sound servers, cameras, some hundred
// libraries) made up most of every start of the program, and only the
// analysing subcommands decode. The library stays mapped until the process
// ends (RTLD_NODELETE), even once the handle is closed: the devices it
// registers point into it, and so may what it and its dependencies set up.
class DeviceLibrary {
 public:
  DeviceLibrary() : handle_(dlopen(SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      log().debug("devices not registered, {} could not be opened: {}", SONAME, why ? why : "unknown error");
      return;
    }
    using Register = decltype(&avdevice_register_all);
    if (auto fn = reinterpret_cast<Register>(dlsym(handle_, "avdevice_register_all"))) fn();
  }
  DeviceLibrary(const DeviceLibrary&) = delete;
  DeviceLibrary& operator=(const DeviceLibrary&) = delete;
  ~DeviceLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }

 private:
  static constexpr const char* SONAME = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);
  void* handle_;
};

// Process-wide set-up, repeated on every call: devices once (FFmpeg 5
// registers everything else by itself), and FFmpeg's own log silenced in
// case something turned it back on.
void prepare_ffmpeg() {
  static const DeviceLibrary devices;
  av_log_set_level(AV_LOG_QUIET);
}

// Reads the stream information and picks the audio stream FFmpeg thinks
// best; cover art and other streams are skipped.
Result<int> pick_stream(AVFormatContext& input, const std::string& shown) {
  if (int err = avformat_find_stream_info(&input, nullptr); err < 0) {
    return decoding_error("while opening format for file '" + shown + "': " + error_text(err) + ".");
  }
  int stream_index = av_find_best_stream(&input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return decoding_error("No audio stream found for file '" + shown + "'.");
  return stream_index;
}

// The stream's decoder, opened, with frame threading (FFmpeg picks the
// thread count). The thread-safe-callbacks switch of older FFmpeg is gone:
// with the default buffer allocator it never mattered.
Result<CodecContext> open_decoder(const AVStream& stream, const std::string& shown) {
  CodecContext codec(avcodec_alloc_context3(nullptr));
  if (!codec) {
    return decoding_error("Could not load the codec context for file '" + shown + "': " + error_text(AVERROR(ENOMEM)));
  }
  if (int err = avcodec_parameters_to_context(codec.get(), stream.codecpar); err < 0) {
    return decoding_error("Could not load the codec context for file '" + shown + "': " + error_text(err));
  }
  codec->thread_type = FF_THREAD_FRAME;
  codec->thread_count = 0;
  auto decoder_error = [&](int err) {
    return decoding_error("when finding decoder for file '" + shown + "': " + error_text(err) + ".");
  };
  const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
  if (!decoder || !av_codec_is_decoder(decoder)) return decoder_error(AVERROR_DECODER_NOT_FOUND);
  if (int err = avcodec_open2(codec.get(), decoder, nullptr); err < 0) return decoder_error(err);
  if (codec->codec_type != AVMEDIA_TYPE_AUDIO) return decoder_error(AVERROR(EINVAL));
  return codec;
}

// An empty sample array for the stream. The thread's admission (a batch's
// memory budget) decides whether and when the samples may be allocated: the
// stream's length, else the container's, tells how many there will be. The
// expected length is reserved once; only a hint, skipped when too large or
// when the memory is not there.
Result<std::vector<float>> admitted_samples(const AVFormatContext& input, const AVStream& stream) {
  uint32_t expected = expected_sample_count(stream.duration, stream.time_base.den);
  if (SampleAdmission* admission = sample_admission()) {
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

// The song's path and container tags, without samples yet.
PreAnalyzedSong song_with_tags(const std::filesystem::path& path, const AVFormatContext& input,
                               const AVStream& stream) {
  PreAnalyzedSong song;
  song.path = path;
  song.title = read_tag(input, stream, "title");
  song.artist = read_tag(input, stream, "artist");
  song.album = read_tag(input, stream, "album");
  song.genre = read_tag(input, stream, "genre");
  song.track_number = read_tag(input, stream, "track");
  song.album_artist = read_tag(input, stream, "album_artist");
  return song;
}

// What the resampler thread converts with: the frames' expected format and
// the resampler to mono at SAMPLE_RATE.
struct Conversion {
  InputFormat format;
  Resampler swr;
};

// The input channel layout is the context's defined channels, or the
// default layout for its channel count when it has none; it is written back
// into the context. The resampler is created here rather than on its
// thread, so that a format it cannot take is reported as such, and not,
// depending on timing, as a failed hand-over of the first frame.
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

// Packets into the opened decoder and its frames on to the resampler
// thread, on the calling thread. A step that ends the decoding gives the
// samples (or the error) of the whole file; nothing means go on.
class FrameFlow {
 public:
  using Samples = Result<std::vector<float>>;

  FrameFlow(AVCodecContext* codec, FileResampling& resampler, const std::string& shown, DecodeWarnings& warnings)
      : codec_(codec), resampler_(resampler), shown_(shown), warnings_(warnings) {}

  // One packet to the decoder (null: the drain) and the frames that come
  // out of it.
  std::optional<Samples> decode_packet(const AVPacket* packet) {
    int sent = avcodec_send_packet(codec_, packet);
    if (sent == AVERROR(EINVAL)) return decoding_error("wrong codec opened for file '" + shown_ + "'.");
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

  // The samples converted so far, or the resampler's error.
  Samples finish() { return resampler_.finish(); }

  // The warnings of the file.
  DecodeWarnings& warnings() { return warnings_; }

 private:
  // Takes every frame the decoder has ready and hands it to the resampler.
  std::optional<VelmoError> receive_frames() {
    while (true) {
      Frame frame(av_frame_alloc());
      if (!frame) return VelmoError::decoding("while decoding file '" + shown_ + "': " + error_text(AVERROR(ENOMEM)));
      if (avcodec_receive_frame(codec_, frame.get()) < 0) return std::nullopt;
      if (!resampler_.send(std::move(frame))) {
        return VelmoError::decoding("while sending decoded frame to the resampling thread for file '" + shown_ +
                                    "': SendError { .. }");
      }
    }
  }

  AVCodecContext* codec_;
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
    if (out->empty()) return decoding_error("while reading file '" + shown + "': " + error_text(last_read_error) + ".");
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

void release_resampler_thread() { thread_resampler().reset(); }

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

Result<PreAnalyzedSong> decode_input(FormatContext input, const std::filesystem::path& path) {
  prepare_ffmpeg();
  const std::string shown = path_to_display(path);
  auto stream_index = pick_stream(*input, shown);
  if (!stream_index) return std::unexpected(std::move(stream_index.error()));
  const AVStream& stream = *input->streams[*stream_index];
  auto codec = open_decoder(stream, shown);
  if (!codec) return std::unexpected(std::move(codec.error()));

  auto samples = admitted_samples(*input, stream);
  if (!samples) return std::unexpected(std::move(samples.error()));
  PreAnalyzedSong song = song_with_tags(path, *input, stream);
  auto conversion = open_resampler(**codec);
  if (!conversion) return std::unexpected(std::move(conversion.error()));

  // Declared before the file's resampling, which may add to them until it is done.
  DecodeWarnings warnings(shown);
  FileResampling resampler;
  try {
    resampler.start(std::move(conversion->swr), std::move(conversion->format), std::move(*samples), warnings);
  } catch (const std::system_error& e) {
    return decoding_error("failed to spawn thread: " + std::string(e.what()));
  }
  FrameFlow flow(codec->get(), resampler, shown, warnings);
  auto decoded = decode_packets(*input, *stream_index, flow, shown);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  song.sample_array = std::move(*decoded);
  song.duration = duration_from_samples(song.sample_array.size());
  return song;
}

namespace {

// The file opened by FFmpeg, its header read, after the checks of check_path.
Result<FormatContext> open_file(const std::filesystem::path& path) {
  prepare_ffmpeg();
  const std::string shown = path_to_display(path);
  if (auto err = check_path(path, shown)) return std::unexpected(std::move(*err));

  // The "file:" prefix keeps FFmpeg from reading a protocol name into a
  // relative path ("pipe:0", "concat:a|b", "http:...").
  std::string url = "file:" + path.native();
  AVFormatContext* raw = nullptr;
  if (int err = avformat_open_input(&raw, url.c_str(), nullptr, nullptr); err < 0) {
    return decoding_error("while opening format for file '" + shown + "': " + error_text(err) + ".");
  }
  return FormatContext(raw);
}

}  // namespace

Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path) {
  auto input = open_file(path);
  if (!input) return std::unexpected(std::move(input.error()));
  return decode_input(std::move(*input), path);
}

Result<OwnSheet> read_own_sheet(const std::filesystem::path& path) {
  auto input = open_file(path);
  if (!input) return std::unexpected(std::move(input.error()));
  const AVFormatContext& format = **input;
  OwnSheet sheet;
  std::vector<const AVDictionary*> dictionaries{format.metadata};
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      dictionaries.push_back(format.streams[i]->metadata);
    }
  }
  for (const AVDictionary* dict : dictionaries) {
    const AVDictionaryEntry* entry = av_dict_get(dict, "cuesheet", nullptr, 0);
    if (entry && entry->value && entry->value[0] != '\0') {
      sheet.text = to_utf8_lossy(entry->value);
      break;
    }
  }
  // Chapters of other containers are no cue sheet: MPD does not show them as tracks.
  if (format.iformat && std::string_view(format.iformat->name) == "flac") {
    for (unsigned i = 0; i < format.nb_chapters; ++i) {
      const AVChapter& chapter = *format.chapters[i];
      const int64_t nanos = av_rescale_q(chapter.start, chapter.time_base, AVRational{1, 1'000'000'000});
      sheet.track_starts.push_back(Duration(std::max<int64_t>(nanos, 0)));
    }
  }
  return sheet;
}

}  // namespace ffmpeg
}  // namespace velmo
