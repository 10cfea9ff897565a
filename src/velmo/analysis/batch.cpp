#include "velmo/analysis/batch.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

#include "velmo/analysis/analyze.h"
#include "velmo/analysis/cue_songs.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/core/memory_budget.h"
#include "velmo/core/text.h"
#include "velmo/core/thread.h"
#include "velmo/cue/cue.h"
#include "velmo/cue/cue_parser.h"
#include "velmo/decode/ffmpeg.h"

namespace velmo {
namespace {

// The threads of a batch, joined when the batch's stream goes. A worker's
// first thread may start its second while the stream is being dropped, so
// the threads are joined until none is left.
class BatchThreads final : public StreamWorkers {
 public:
  ~BatchThreads() override {
    while (true) {
      std::thread next;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        next = std::move(threads_.back());
        threads_.pop_back();
      }
      next.join();
    }
  }

  // Starts one more thread of the batch.
  template <class F>
  void start(F&& body) {
    std::lock_guard lock(mutex_);
    threads_.push_back(spawn_or_abort<std::thread>(std::forward<F>(body)));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The paths of a batch in the order they are taken, and the index of the
// next one.
struct WorkQueue {
  WorkQueue(uint64_t budget, uint64_t physical) : memory(budget, physical) {}

  // As their texts (a path object also holds its components, four times
  // the memory); each is moved out by the one thread that takes it.
  std::vector<std::filesystem::path::string_type> paths;
  std::atomic<std::size_t> next{0};
  MemoryBudget memory;

  std::optional<std::filesystem::path> take() {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= paths.size()) return std::nullopt;
    return std::filesystem::path(std::move(paths[i]));
  }

  // Whether a path may still be taken (it may be gone by the time it is).
  bool left() const { return next.load(std::memory_order_relaxed) < paths.size(); }

  // Whether fewer paths are left to take than there are workers, so that
  // cores will idle unless the files under way spread over them.
  bool spare_cores() const {
    const std::size_t taken = std::min(next.load(std::memory_order_relaxed), paths.size());
    return paths.size() - taken < workers;
  }

  std::size_t workers = 0;
};

// A worker's share of the memory budget: what the file it is on holds.
// A CUE sheet's audio files are decoded one after the other, each after the
// previous one's samples are gone, so a new admission replaces the last.
class WorkerAdmission final : public SampleAdmission {
 public:
  explicit WorkerAdmission(MemoryBudget& budget) : budget_(budget) {}
  ~WorkerAdmission() override { done(); }

  Result<void> admit(uint64_t samples) override {
    done();
    const uint64_t bytes = analysis_memory_bytes(samples);
    auto acquired = budget_.acquire(bytes);
    if (acquired) held_ = bytes;
    return acquired;
  }

  void done() {
    if (held_ != 0) budget_.release(std::exchange(held_, 0));
  }

 private:
  MemoryBudget& budget_;
  uint64_t held_ = 0;
};

// What every thread of a batch's workers shares: the list, a sending end of
// the stream, which ends when the last thread frees this, and the threads,
// which outlive every one of them.
struct BatchShared {
  BatchShared(uint64_t budget, uint64_t physical, Channel<AnalysisResult>::Sender s, PathAnalyzer a, BatchThreads& t)
      : queue(budget, physical), sender(std::move(s)), analyze(a), threads(t) {}

  WorkQueue queue;
  Channel<AnalysisResult>::Sender sender;
  PathAnalyzer analyze;
  BatchThreads& threads;
};

// The two threads of one worker take the paths in turns. Only the holder of
// the turn may take a path and decode it; it hands the turn over once its
// samples are decoded (AnalysisContext::samples_decoded), so that the other thread decodes
// the next path while the first file's descriptors run, and gives it back
// in any case when its path is done. So a worker decodes one file at a time
// and has at most two under way. The second thread is started by the first
// hand-over, when paths are left; until then, and for an analysis that never
// hands over, the worker is one thread.
struct WorkerTurn {
  std::mutex mutex;
  std::condition_variable passed;
  bool held = false;
  bool second_started = false;
};

void start_worker_thread(std::shared_ptr<BatchShared> batch, std::shared_ptr<WorkerTurn> turn);

// A thread's hold on its worker's turn. Used by its own thread only.
class TurnHold {
 public:
  TurnHold(std::shared_ptr<BatchShared> batch, std::shared_ptr<WorkerTurn> turn)
      : batch_(std::move(batch)), turn_(std::move(turn)) {}

  // Waits for the turn.
  void take() {
    std::unique_lock lock(turn_->mutex);
    turn_->passed.wait(lock, [&] { return !turn_->held; });
    turn_->held = holding_ = true;
  }

  // Gives the turn back; does nothing when not holding it.
  void pass() { give_back(false); }

  // Gives the turn back while the path is still under way (its samples are
  // decoded); the worker's first hand-over starts its second thread when
  // the list has paths left.
  void hand_over() { give_back(true); }

 private:
  void give_back(bool under_way) {
    if (!holding_) return;
    holding_ = false;
    bool start_second = false;
    {
      std::lock_guard lock(turn_->mutex);
      turn_->held = false;
      if (under_way && !turn_->second_started && batch_->queue.left()) start_second = turn_->second_started = true;
    }
    turn_->passed.notify_one();
    if (start_second) start_worker_thread(batch_, turn_);
  }

  std::shared_ptr<BatchShared> batch_;
  std::shared_ptr<WorkerTurn> turn_;
  bool holding_ = false;
};

// Runs on each thread of a worker, with the thread's own admission,
// resampler and descriptor threads, all gone when it returns. Returns when
// the list is done or a send fails because the stream was dropped.
void run_worker(BatchShared& batch, TurnHold& hold) {
  auto& log = logger("velmo_audio::song::decoder");
  WorkerAdmission admission(batch.queue.memory);
  AnalysisContext context(
      &admission, [&hold] { hold.hand_over(); }, [&batch] { return batch.queue.spare_cores(); });
  while (true) {
    hold.take();
    const std::optional<std::filesystem::path> next = batch.queue.take();
    if (!next) return hold.pass();
    const std::filesystem::path& path = *next;
    log.info("Analyzing file '{}'", path_to_quoted(path));
    std::vector<Result<Song>> results;
    try {
      results = batch.analyze(path, context);
    } catch (const std::exception& e) {
      results.clear();
      results.push_back(analysis_error(fmt::format("analysis stopped by an unexpected failure: {}", e.what())));
    } catch (...) {
      results.clear();
      results.push_back(analysis_error("analysis stopped by an unexpected failure"));
    }
    hold.pass();
    admission.done();
    for (auto& result : results) {
      if (!batch.sender.send({path, std::move(result)})) return;
    }
  }
}

// Starts one thread of a worker (its first, or its second on the same turn).
void start_worker_thread(std::shared_ptr<BatchShared> batch, std::shared_ptr<WorkerTurn> turn) {
  BatchThreads& threads = batch->threads;
  threads.start([batch = std::move(batch), turn = std::move(turn)]() mutable {
    {
      TurnHold hold(batch, std::move(turn));
      try {
        run_worker(*batch, hold);
      } catch (...) {
        // Only a failed send (out of memory) gets here; the thread just stops.
        hold.pass();
      }
    }
    // The stream ends with the last thread's share of the batch.
    batch.reset();
  });
}

uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

std::size_t batch_worker_count(std::size_t n, std::size_t cores) {
  if (n == 0) return 0;
  return std::min(n, std::max<std::size_t>(cores, 1));
}

std::size_t batch_stream_capacity(std::size_t workers) { return std::max<std::size_t>(16, 2 * workers); }

uint64_t path_cost_estimate(const std::filesystem::path& given) {
  const std::filesystem::path path = without_trailing_separators(given);
  if (!is_cue_path(path)) return file_size_or_zero(path);
  auto sheet = read_cue_sheet(path);
  if (!sheet) return 0;
  uint64_t total = 0;
  const auto directory = path.parent_path();
  for (const auto& entry : sheet->files) total += file_size_or_zero(directory / std::filesystem::path(entry.name));
  return total;
}

std::vector<std::size_t> longest_first(const std::vector<std::filesystem::path>& paths,
                                       const std::vector<std::optional<double>>& durations) {
  const std::size_t n = paths.size();
  const bool given = durations.size() == n;
  const auto known = [&](std::size_t i) { return given && durations[i].has_value(); };
  std::vector<double> keys(n);
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (known(i)) {
      keys[i] = *durations[i];
    } else {
      ++unknown;
    }
  }
  if (unknown > 0) {
    // Sizes turned into seconds at the mean bytes per second of the paths
    // that have both; with none, every path is measured by its size.
    std::vector<double> sizes(n);
    double bytes = 0, seconds = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sizes[i] = static_cast<double>(path_cost_estimate(paths[i]));
      if (known(i)) {
        bytes += sizes[i];
        seconds += *durations[i];
      }
    }
    const bool convert = bytes > 0 && seconds > 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!convert) {
        keys[i] = sizes[i];
      } else if (!known(i)) {
        keys[i] = sizes[i] * (seconds / bytes);
      }
    }
  }
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  return order;
}

bool is_cue_path(const std::filesystem::path& path) {
  if (!path.has_extension()) return false;
  std::string extension = to_utf8_lossy(path.extension().native());
  if (extension.starts_with('.')) extension.erase(0, 1);
  return equals_ignoring_case(extension, "cue");
}

std::vector<Result<Song>> analyze_one_path(const std::filesystem::path& given) {
  AnalysisContext context;
  return analyze_one_path(given, context);
}

std::vector<Result<Song>> analyze_one_path(const std::filesystem::path& given, AnalysisContext& context) {
  const bool own_sheet = is_own_sheet_request(given);
  const std::filesystem::path path = own_sheet ? without_trailing_separators(given) : given;
  std::vector<Result<Song>> results;
  if (own_sheet && !is_cue_path(path)) {
    if (auto tracks = VelmoCue::songs_from_own_sheet(path, context)) return std::move(*tracks);
    results.push_back(FFmpeg::analyze_path(path, context));
  } else if (is_cue_path(path)) {
    auto sheet = VelmoCue::songs_from_sheet(path, context);
    if (!sheet) {
      results.push_back(std::unexpected(std::move(sheet.error())));
    } else {
      results = std::move(*sheet);
    }
  } else {
    results.push_back(FFmpeg::analyze_path(path, context));
  }
  return results;
}

AnalysisStream analyze_paths_in_workers(std::vector<std::filesystem::path> paths, std::size_t cores,
                                        PathAnalyzer analyze, BatchOptions options) {
  const std::size_t workers = batch_worker_count(paths.size(), cores);
  auto [sender, stream] = Channel<AnalysisResult>::make(batch_stream_capacity(workers));
  auto threads = std::make_unique<BatchThreads>();
  auto batch =
      std::make_shared<BatchShared>(options.max_memory.value_or(default_memory_budget()),
                                    options.physical_memory ? options.physical_memory : physical_memory_bytes(),
                                    std::move(sender), analyze, *threads);
  auto& queue = batch->queue;
  queue.workers = workers;
  queue.paths.reserve(paths.size());
  for (std::size_t i : longest_first(paths, options.durations)) queue.paths.push_back(paths[i].native());
  std::vector<std::filesystem::path>().swap(paths);
  // What the caller's lists of a large library held (a path object is some
  // 400 bytes) is now free but scattered through the heap, where it would
  // stay resident for the whole analysis; it goes back to the system before
  // the workers add theirs.
  malloc_trim(0);
  for (std::size_t w = 0; w < workers; ++w) start_worker_thread(batch, std::make_shared<WorkerTurn>());
  // The stream ends with the last thread, which frees the batch's sending end.
  batch.reset();
  return AnalysisStream(std::move(stream), std::move(threads));
}

AnalysisStream FFmpeg::analyze_paths_with_cores(std::vector<std::filesystem::path> paths, std::size_t number_cores) {
  return analyze_paths_in_workers(std::move(paths), available_cores(number_cores), analyze_one_path);
}

AnalysisStream FFmpeg::analyze_paths_within(std::vector<std::filesystem::path> paths, std::size_t number_cores,
                                            std::optional<uint64_t> max_memory,
                                            std::vector<std::optional<double>> durations) {
  BatchOptions options;
  options.max_memory = max_memory;
  options.durations = std::move(durations);
  return analyze_paths_in_workers(std::move(paths), available_cores(number_cores), analyze_one_path,
                                  std::move(options));
}

}  // namespace velmo
