#pragma once
// Decoding one file with FFmpeg to mono 32-bit float samples at SAMPLE_RATE,
// with its tags and duration.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/memory_budget.h"
#include "velmo/core/sample_stream.h"
#include "velmo/core/song.h"
#include "velmo/core/thread.h"

namespace velmo::ffmpeg {

// What the decoding of files on one thread keeps from file to file, and
// what its caller lends it: the resampler thread (started with the first
// file, joined with the context) and the admission asked before a song's
// samples are allocated (a batch's memory budget; none: decode at once).
// Used by its owner thread only.
class DecodeContext {
 public:
  // `spare_cores`, when given, is asked as each file is opened whether
  // cores would otherwise idle while it decodes (a batch's last files):
  // only then does the file's decoder get FFmpeg's frame threads. Without
  // it, every file does.
  explicit DecodeContext(SampleAdmission* admission = nullptr, std::function<bool()> spare_cores = {})
      : admission_(admission), spare_cores_(std::move(spare_cores)) {}

  SampleAdmission* admission() const { return admission_; }

  // Whether the file opened now is to be decoded with frame threads.
  bool frame_threads() const { return !spare_cores_ || spare_cores_(); }

  // The resampler thread, started on first use; throws std::system_error
  // when it cannot be started.
  Worker& resampler() {
    if (!resampler_) resampler_ = std::make_unique<Worker>();
    return *resampler_;
  }

 private:
  SampleAdmission* admission_;
  std::function<bool()> spare_cores_;
  std::unique_ptr<Worker> resampler_;
};

// The expected length from which a file is shared on a stream while it is
// decoded (two chunks, some 48 seconds at SAMPLE_RATE): a shorter song is
// over before its descriptors would have much to do.
inline constexpr std::size_t SHARED_FROM_SAMPLES = 2 * SampleStream::CHUNK;

// Decodes on the calling thread, with the context's resampler thread.
//
// With `stream`, a file whose array is reserved for at least
// SHARED_FROM_SAMPLES, and which may use spare cores (the context's
// frame_threads), is shared on it while it is decoded: the stream is
// opened on the array's storage and the samples published as they are
// written (velmo/core/sample_stream.h). The stream is abandoned before the
// array moves (a song longer than its container said) and before the call
// returns an error, so that no reader reads freed samples; the returned
// song holds the samples in the storage the stream was opened on, unless it
// was abandoned. The caller completes or fails the stream. A file not
// shared leaves the stream unopened.
Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path, DecodeContext& context,
                                    SampleStream* stream = nullptr);

// The same with a context of its own, for one file.
Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path);

// What a file holds of a CUE sheet of its own: the text of its CUESHEET tag
// (the container's, else an audio stream's), and for a FLAC file the starts
// of the tracks of its cue sheet block, in order (FFmpeg gives them as
// chapters, without the lead-out).
struct OwnSheet {
  std::optional<std::string> text;
  std::vector<Duration> track_starts;
};

// Opens the file and reads its header, no audio; the same paths are refused
// as by decode_file, and a file FFmpeg cannot open is that error.
Result<OwnSheet> read_own_sheet(const std::filesystem::path& path);

// The tags decode_file would give the file, and the duration its container
// states (zero when it states none), without decoding: the header and what
// FFmpeg probes to find the audio stream. Refused and failing as decode_file.
Result<PreAnalyzedSong> read_tags(const std::filesystem::path& path);

}  // namespace velmo::ffmpeg
