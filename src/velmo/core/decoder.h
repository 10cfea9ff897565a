#pragma once
// The decoder interface: a type with static operations. Library is
// parameterised by it; FFmpeg (velmo/analysis/ffmpeg.h) is the one
// implementation.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include "velmo/core/channel.h"
#include "velmo/core/error.h"
#include "velmo/core/song.h"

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

}  // namespace velmo
