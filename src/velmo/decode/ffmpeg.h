#pragma once
// Decoding one file with FFmpeg to mono 32-bit float samples at SAMPLE_RATE,
// with its tags and duration.

#include <filesystem>

#include "velmo/core/error.h"
#include "velmo/core/song.h"

namespace velmo::ffmpeg {

Result<PreAnalyzedSong> decode_file(const std::filesystem::path& path);

}  // namespace velmo::ffmpeg
