#pragma once
// The decoder interface: a type with static operations. FFmpeg
// (velmo/analysis/ffmpeg.h) is the one implementation; the library update
// runs its batch (velmo/update).

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "velmo/core/channel.h"
#include "velmo/core/error.h"
#include "velmo/core/song.h"

namespace velmo {

// One result of a batch analysis: the path as given (for a CUE sheet, the
// sheet's path) and the song or the error.
using AnalysisResult = std::pair<std::filesystem::path, Result<Song>>;

// The threads behind a stream, joined when the object goes.
class StreamWorkers {
 public:
  virtual ~StreamWorkers() = default;
};

// The stream a batch analysis returns; recv() blocks until the next result
// and gives nothing after the last one. Dropping it stops the workers at
// their next result and joins them (a worker finishes the file it is on
// first).
class AnalysisStream {
 public:
  using Received = Channel<AnalysisResult>::Receiver::Received;

  AnalysisStream() = default;
  // A stream of results that threads of the caller's own send.
  AnalysisStream(Channel<AnalysisResult>::Receiver results) : results_(std::move(results)) {}
  AnalysisStream(Channel<AnalysisResult>::Receiver results, std::unique_ptr<StreamWorkers> workers)
      : results_(std::move(results)), workers_(std::move(workers)) {}
  AnalysisStream(AnalysisStream&&) noexcept = default;
  AnalysisStream& operator=(AnalysisStream&& other) noexcept {
    stop();
    results_ = std::move(other.results_);
    workers_ = std::move(other.workers_);
    return *this;
  }
  ~AnalysisStream() { stop(); }

  std::optional<AnalysisResult> recv() { return results_.recv(); }
  template <class Clock, class Dur>
  Received recv_until(const std::chrono::time_point<Clock, Dur>& deadline) {
    return results_.recv_until(deadline);
  }

 private:
  // The receiving end goes first, so that no worker stays blocked on a full
  // stream while it is joined.
  void stop() noexcept {
    results_.release();
    workers_.reset();
  }

  Channel<AnalysisResult>::Receiver results_;
  std::unique_ptr<StreamWorkers> workers_;
};

template <class D>
concept Decoder = requires(const std::filesystem::path& path, std::vector<std::filesystem::path> paths,
                           std::size_t cores) {
  { D::decode(path) } -> std::same_as<Result<PreAnalyzedSong>>;
  { D::analyze_path(path) } -> std::same_as<Result<Song>>;
  { D::analyze_paths_with_cores(std::move(paths), cores) } -> std::same_as<AnalysisStream>;
};

}  // namespace velmo
