// Opening a file for FFmpeg::decode, and what is read of it before its
// audio: the stream, the decoder, the tags, a sheet of its own.

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavdevice/version_major.h>
#include <libavutil/log.h>
}

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/decode/ffmpeg.h"
#include "velmo/decode/ffmpeg_decode.h"
#include "velmo/decode/ffmpeg_handles.h"

namespace velmo::ffmpeg {
namespace {

spdlog::logger& log() { return logger("velmo_audio::song::decoder::ffmpeg"); }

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

}  // namespace

void prepare_ffmpeg() {
  static const DeviceLibrary devices;
  av_log_set_level(AV_LOG_QUIET);
}

Result<int> pick_stream(AVFormatContext& input, const std::string& shown) {
  if (int err = avformat_find_stream_info(&input, nullptr); err < 0) {
    return decoding_error("while opening format for file '" + shown + "': " + error_text(err) + ".");
  }
  int stream_index = av_find_best_stream(&input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return decoding_error("No audio stream found for file '" + shown + "'.");
  return stream_index;
}

// With frame threads, FFmpeg picks their count (one more than the
// processors). They shorten a lone file's decoding, but each frame's
// hand-over to them costs wake-ups (a FLAC song some twenty a second of
// audio, against three without) and CPU, which a batch with every core
// busy would rather spend on other files. The thread-safe-callbacks switch
// of older FFmpeg is gone: with the default buffer allocator it never
// mattered.
Result<CodecContext> open_decoder(const AVStream& stream, const std::string& shown, bool frame_threads) {
  CodecContext codec(avcodec_alloc_context3(nullptr));
  if (!codec) {
    return decoding_error("Could not load the codec context for file '" + shown + "': " + error_text(AVERROR(ENOMEM)));
  }
  if (int err = avcodec_parameters_to_context(codec.get(), stream.codecpar); err < 0) {
    return decoding_error("Could not load the codec context for file '" + shown + "': " + error_text(err));
  }
  codec->thread_type = FF_THREAD_FRAME;
  codec->thread_count = frame_threads ? 0 : 1;
  auto decoder_error = [&](int err) {
    return decoding_error("when finding decoder for file '" + shown + "': " + error_text(err) + ".");
  };
  const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
  if (!decoder || !av_codec_is_decoder(decoder)) return decoder_error(AVERROR_DECODER_NOT_FOUND);
  if (int err = avcodec_open2(codec.get(), decoder, nullptr); err < 0) return decoder_error(err);
  if (codec->codec_type != AVMEDIA_TYPE_AUDIO) return decoder_error(AVERROR(EINVAL));
  return codec;
}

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

Result<PreAnalyzedSong> read_tags(const std::filesystem::path& path) {
  auto input = open_file(path);
  if (!input) return std::unexpected(std::move(input.error()));
  auto stream_index = pick_stream(**input, path_to_display(path));
  if (!stream_index) return std::unexpected(std::move(stream_index.error()));
  const AVFormatContext& format = **input;
  PreAnalyzedSong song = song_with_tags(path, format, *format.streams[*stream_index]);
  if (format.duration > 0) song.duration = Duration(av_rescale(format.duration, 1'000'000'000, AV_TIME_BASE));
  return song;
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

}  // namespace velmo::ffmpeg
