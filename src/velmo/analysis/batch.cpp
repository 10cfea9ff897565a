#include "velmo/analysis/batch.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "velmo/analysis/cue_songs.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/core/thread.h"

namespace velmo {
namespace {

// The count of live workers. Allocated once and never freed, so that a
// worker ending while the process exits never touches a destroyed object.
struct LiveWorkers {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

LiveWorkers& live_workers() {
  static auto* live = new LiveWorkers;
  return *live;
}

void worker_started() {
  auto& live = live_workers();
  std::lock_guard lock(live.mutex);
  ++live.count;
}

void worker_ended() {
  auto& live = live_workers();
  std::lock_guard lock(live.mutex);
  if (--live.count == 0) live.ended.notify_all();
}

// Runs on the worker thread. Returns when the chunk is done or a send fails
// because the stream was dropped.
void run_worker(const std::vector<std::filesystem::path>& chunk, Channel<AnalysisResult>::Sender& sender,
                PathAnalyzer analyze) {
  auto& log = logger("velmo_audio::song::decoder");
  for (const auto& path : chunk) {
    log.info("Analyzing file '{}'", path_to_quoted(path));
    std::vector<Result<Song>> results;
    try {
      results = analyze(path);
    } catch (const std::exception& e) {
      results.clear();
      results.push_back(analysis_error(fmt::format("analysis stopped by an unexpected failure: {}", e.what())));
    } catch (...) {
      results.clear();
      results.push_back(analysis_error("analysis stopped by an unexpected failure"));
    }
    for (auto& result : results) {
      if (!sender.send({path, std::move(result)})) return;
    }
  }
}

}  // namespace

std::vector<std::size_t> batch_chunk_sizes(std::size_t n, std::size_t cores) {
  std::vector<std::size_t> sizes;
  if (n == 0) return sizes;
  std::size_t length = n / std::max<std::size_t>(cores, 1);
  if (length == 0) length = n;
  for (std::size_t done = 0; done < n; done += length) sizes.push_back(std::min(length, n - done));
  return sizes;
}

bool is_cue_path(const std::filesystem::path& path) {
  if (!path.has_extension()) return false;
  std::string extension = to_utf8_lossy(path.extension().native());
  if (extension.starts_with('.')) extension.erase(0, 1);
  return equals_ignoring_case(extension, "cue");
}

std::vector<Result<Song>> analyze_one_path(const std::filesystem::path& path) {
  std::vector<Result<Song>> results;
  if (is_cue_path(path)) {
    auto sheet = VelmoCue::songs_from_sheet(path);
    if (!sheet) {
      results.push_back(std::unexpected(std::move(sheet.error())));
    } else {
      results = std::move(*sheet);
    }
  } else {
    results.push_back(FFmpeg::analyze_path(path));
  }
  return results;
}

AnalysisStream analyze_paths_in_workers(std::vector<std::filesystem::path> paths, std::size_t cores,
                                        PathAnalyzer analyze) {
  auto [sender, stream] = Channel<AnalysisResult>::make();
  std::size_t first = 0;
  for (std::size_t size : batch_chunk_sizes(paths.size(), cores)) {
    std::vector<std::filesystem::path> chunk(std::make_move_iterator(paths.begin() + first),
                                             std::make_move_iterator(paths.begin() + first + size));
    first += size;
    worker_started();
    spawn_or_abort<std::thread>([chunk = std::move(chunk), sender = sender, analyze]() mutable {
      try {
        run_worker(chunk, sender, analyze);
      } catch (...) {
        // Only a failed send (out of memory) gets here; the worker just stops.
      }
      // Free what the worker owns before it counts as ended; the captures
      // are destroyed after this body returns, when nothing may be left.
      std::vector<std::filesystem::path>().swap(chunk);
      sender.release();
      worker_ended();
    }).detach();
  }
  // The caller's sending end goes here, so the stream ends with the last worker.
  sender.release();
  return std::move(stream);
}

AnalysisStream FFmpeg::analyze_paths_with_cores(std::vector<std::filesystem::path> paths, std::size_t number_cores) {
  return analyze_paths_in_workers(std::move(paths), available_cores(number_cores), analyze_one_path);
}

void wait_for_batch_workers() {
  auto& live = live_workers();
  std::unique_lock lock(live.mutex);
  live.ended.wait(lock, [&] { return live.count == 0; });
}

}  // namespace velmo
