#pragma once
// Decoding one file with FFmpeg to mono 32-bit float samples at SAMPLE_RATE,
// with its tags and duration.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/song.h"

namespace velmo::ffmpeg {

// Decodes on the calling thread, with the calling thread's resampler
// thread (started on its first file and kept for the next ones).
Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path);

// Stops and joins the calling thread's resampler thread, if it has one. A
// thread that ends releases it by itself; a batch worker calls this before
// it counts as ended, so that nothing of it outlives the count.
void release_resampler_thread();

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

}  // namespace velmo::ffmpeg
