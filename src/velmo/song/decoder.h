#pragma once
// The decoder interface: a type with static operations. Library is
// parameterised by it; FFmpeg is the one implementation.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include "velmo/song/channel.h"
#include "velmo/song/error.h"
#include "velmo/song/song.h"

namespace velmo {

// One result of a batch analysis: the path as given (for a CUE sheet, the
// sheet's path) and the song or the error.
using AnalysisResult = std::pair<std::filesystem::path, Result<Song>>;
// The stream a batch analysis returns; recv() blocks until the next result
// and gives nothing after the last one. Dropping it stops the workers at
// their next result.
using AnalysisStream = Channel<AnalysisResult>::Receiver;

template <class D>
concept Decoder = requires(const std::filesystem::path& path, std::vector<std::filesystem::path> paths,
                           std::size_t cores) {
  { D::decode(path) } -> std::same_as<Result<PreAnalyzedSong>>;
  { D::analyze_path(path) } -> std::same_as<Result<Song>>;
  { D::analyze_paths_with_cores(std::move(paths), cores) } -> std::same_as<AnalysisStream>;
};

// Cores the batch analysis uses: the processors available to the process
// (1 when unknown), lowered to number_cores.
std::size_t available_cores(std::size_t number_cores);

// Decoding with FFmpeg to mono 32-bit float samples at SAMPLE_RATE.
struct FFmpeg {
  static Result<PreAnalyzedSong> decode(const std::filesystem::path& path);
  static Result<Song> analyze_path(const std::filesystem::path& path);
  static AnalysisStream analyze_paths_with_cores(std::vector<std::filesystem::path> paths, std::size_t number_cores);
};

}  // namespace velmo
