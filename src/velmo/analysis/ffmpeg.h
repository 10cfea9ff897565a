#pragma once
// FFmpeg, the one Decoder: decoding (velmo/decode), the analysis of one file
// and the batch over many files (this folder).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "velmo/core/cores.h"
#include "velmo/core/decoder.h"

namespace velmo {

class AnalysisContext;

// Decoding with FFmpeg to mono 32-bit float samples at SAMPLE_RATE.
struct FFmpeg {
  static Result<PreAnalyzedSong> decode(const std::filesystem::path& path);
  // The file's tags and its container's duration (zero when it gives
  // none), from its header: no audio is decoded.
  static Result<PreAnalyzedSong> read_tags(const std::filesystem::path& path);
  // Decodes and analyses one file, with threads of its own.
  static Result<Song> analyze_path(const std::filesystem::path& path);
  // The same with the context's threads and admission; tells the context
  // once a long file is decoded (from HAND_OVER_SAMPLES samples on).
  static Result<Song> analyze_path(const std::filesystem::path& path, AnalysisContext& context);
  static AnalysisStream analyze_paths_with_cores(std::vector<std::filesystem::path> paths, std::size_t number_cores);
  // The same within a memory budget in bytes (nothing: half the physical
  // memory), longest first by the durations where given (see BatchOptions
  // in velmo/analysis/batch.h).
  static AnalysisStream analyze_paths_within(std::vector<std::filesystem::path> paths, std::size_t number_cores,
                                             std::optional<uint64_t> max_memory,
                                             std::vector<std::optional<double>> durations = {});
};

}  // namespace velmo
