// The batch analysis: how many workers run and in what order they take the
// paths, a worker decoding its next file beside the last one's analysis,
// what the stream gives for every kind of path, early drops, and features that do not
// depend on how many workers ran. Worker-level behaviour (thread count,
// failures, drops) is checked with a per-path function of the test's own;
// everything else runs the real decoder over files made with ffmpeg.

#include <dirent.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "velmo/analysis/batch.h"
#include "velmo/core/log.h"
#include "velmo/core/memory_budget.h"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

std::vector<AnalysisResult> collect(AnalysisStream& stream) {
  std::vector<AnalysisResult> all;
  while (auto next = stream.recv()) all.push_back(std::move(*next));
  return all;
}

std::vector<fs::path> numbered_paths(std::size_t n) {
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back("path" + std::to_string(i) + ".flac");
  return paths;
}

// Kept first: it counts the process's threads, which is only exact while no
// earlier test's thread may still be ending.
TEST(BatchWorkers, EmptyInputEndsAtOnceWithoutAThread) {
  auto before = thread_count();
  auto stream = FFmpeg::analyze_paths_with_cores({}, 4);
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(stream.recv().has_value());
}

TEST(BatchChunks, OneWorkerPerCoreAndNoMoreWorkersThanPaths) {
  const struct {
    std::size_t paths, cores, workers;
  } cases[] = {
      {0, 4, 0}, {3, 4, 3},  {7, 4, 4},    {10, 4, 4}, {16, 4, 4},
      {5, 1, 1}, {1, 15, 1}, {41, 15, 15}, {6, 0, 1},  // no cores asked for: one worker
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paths << " paths on " << c.cores << " cores");
    EXPECT_EQ(batch_worker_count(c.paths, c.cores), c.workers);
  }
  EXPECT_EQ(batch_stream_capacity(1), 16u);
  EXPECT_EQ(batch_stream_capacity(15), 30u);
}

TEST(BatchChunks, LongestFirstBySizeBySheetOrByTheCallersDurations) {
  velmix_test::TempDir dir;
  const auto write = [&](const char* name, std::size_t bytes) {
    velmix_test::write_file(dir / name, std::string(bytes, 'x'));
    return dir / name;
  };
  const std::vector<fs::path> paths = {
      write("small.flac", 10),  write("large.flac", 3000),
      dir / "missing.flac",                             // nothing to read: last
      write("middle.ogg", 500), write("album.cue", 0),  // names two files: 2000 + 2500 bytes
      write("same.flac", 500),                          // ties keep their given order
  };
  write("a.flac", 2000);
  write("b.flac", 2500);
  velmix_test::write_file(dir / "album.cue",
                          "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                          "FILE b.flac WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"
                          "FILE gone.flac WAVE\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n");
  EXPECT_EQ(path_cost_estimate(dir / "album.cue"), 4500u);
  EXPECT_EQ(path_cost_estimate(dir / "missing.cue"), 0u);
  EXPECT_EQ(longest_first(paths), (std::vector<std::size_t>{4, 1, 3, 5, 0, 2}));
  // Durations, when the caller has one for every path, come before sizes.
  const std::vector<std::optional<double>> durations = {600.0, 1.0, 5.0, 30.0, 30.0, 2.0};
  EXPECT_EQ(longest_first(paths, durations), (std::vector<std::size_t>{0, 3, 4, 2, 5, 1}));
  // A path without one is measured by its size at the others' bytes per
  // second: large.flac's 3000 bytes at 667 s for 5510 bytes are 363 s.
  auto partly = durations;
  partly[1].reset();
  EXPECT_EQ(longest_first(paths, partly), (std::vector<std::size_t>{0, 1, 3, 4, 2, 5}));
  // Where none of the paths with a duration has a size, sizes alone.
  std::vector<std::optional<double>> only_missing(paths.size());
  only_missing[2] = 7200.0;
  EXPECT_EQ(longest_first(paths, only_missing), longest_first(paths));
}

TEST(BatchChunks, CoresAreCappedByTheProcessorsAvailable) {
  std::size_t all = available_cores(100000);
  EXPECT_GE(all, 1u);
  EXPECT_EQ(available_cores(all + 1), all);
  EXPECT_EQ(available_cores(1), 1u);
}

TEST(BatchChunks, CueSheetsAreKnownByTheirExtensionInAnyCase) {
  const struct {
    const char* path;
    bool cue;
  } cases[] = {
      {"album.cue", true},
      {"/m/album.CUE", true},
      {"album.Cue", true},
      {"a.flac.cue", true},
      {"cue", false},
      {"/m/cue", false},
      {".cue", false},
      {"album.cue.flac", false},
      {"album.cuex", false},
      {"album.", false},
      {"album.cue/track", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_cue_path(c.path), c.cue);
  }
}

// State of the test's own per-path functions; each test sets what it uses.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::thread::id, fs::path>> calls;
  std::size_t arrived = 0;
  std::size_t expected_together = 0;
  bool dropped = false;
};
Probe* probe = nullptr;

// Waits for `done` under the probe's lock; the deadline only turns a broken
// batch into a failure instead of a hang.
template <class F>
bool wait_on_probe(std::unique_lock<std::mutex>& lock, F done) {
  return probe->changed.wait_for(lock, std::chrono::seconds(60), done);
}

std::vector<Result<Song>> record_call(const fs::path& path, AnalysisContext&) {
  std::lock_guard lock(probe->mutex);
  probe->calls.emplace_back(std::this_thread::get_id(), path);
  return {analysis_error(path.string())};
}

TEST(BatchWorkers, TheWorkersTakeThePathsLongestFirstByTheCallersDurations) {
  // The paths do not exist: only the durations can order them.
  Probe p;
  probe = &p;
  const auto paths = numbered_paths(5);
  BatchOptions options;
  options.durations = {3.0, 240.0, 0.5, 61.0, 240.0};
  auto stream = analyze_paths_in_workers(paths, 1, record_call, options);
  EXPECT_EQ(collect(stream).size(), 5u);
  stream = {};
  std::vector<fs::path> taken;
  for (const auto& [thread, path] : p.calls) taken.push_back(path);
  EXPECT_EQ(taken, (std::vector<fs::path>{paths[1], paths[4], paths[3], paths[0], paths[2]}));
}

TEST(BatchWorkers, OneCoreRunsOneWorkerInOrder) {
  Probe p;
  probe = &p;
  auto paths = numbered_paths(3);
  auto stream = analyze_paths_in_workers(paths, 1, record_call);
  auto results = collect(stream);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(p.calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].first, paths[i]);
    EXPECT_EQ(p.calls[i].second, paths[i]);
    EXPECT_EQ(p.calls[i].first, p.calls[0].first);
  }
  EXPECT_NE(p.calls[0].first, std::this_thread::get_id());
  stream = {};
}

std::vector<Result<Song>> record_frame_threads(const fs::path& path, AnalysisContext& context) {
  return {analysis_error(path.string() + (context.decoding().frame_threads() ? " with" : " without"))};
}

TEST(BatchWorkers, FilesDecodeWithFrameThreadsOnlyOnceCoresWouldIdle) {
  // While every worker has a path to take after its own, each decodes on
  // one thread; the last paths, fewer than the workers, get frame threads.
  const struct {
    std::size_t cores;
    std::size_t paths;
    std::size_t without;
  } cases[] = {{1, 4, 3}, {1, 1, 0}, {3, 3, 0}, {4, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.paths) + " paths");
    auto paths = numbered_paths(c.paths);
    BatchOptions options;
    for (std::size_t i = 0; i < c.paths; ++i) options.durations.push_back(100.0 - static_cast<double>(i));
    auto stream = analyze_paths_in_workers(paths, c.cores, record_frame_threads, options);
    std::size_t without = 0;
    for (const auto& [path, result] : collect(stream)) {
      ASSERT_FALSE(result);
      const std::string said = result.error().message();
      if (said == path.string() + " without") {
        ++without;
      } else {
        EXPECT_EQ(said, path.string() + " with");
      }
    }
    EXPECT_EQ(without, c.without);
  }
}

// Each call returns only once `expected_together` calls are under way at the
// same time; records its thread and the most calls seen at once.
struct Together {
  std::set<std::thread::id> threads;
  std::size_t running = 0;
  std::size_t most = 0;
};
Together* together = nullptr;

std::vector<Result<Song>> rendezvous(const fs::path& path, AnalysisContext&) {
  std::unique_lock lock(probe->mutex);
  together->threads.insert(std::this_thread::get_id());
  together->most = std::max(together->most, ++together->running);
  ++probe->arrived;
  probe->changed.notify_all();
  bool met = wait_on_probe(lock, [] { return probe->arrived >= probe->expected_together; });
  --together->running;
  return {analysis_error(met ? path.string() : "alone")};
}

TEST(BatchWorkers, AsManyWorkersAsCoresRunAtOnceButNoMoreThanPaths) {
  const struct {
    const char* name;
    std::size_t paths, cores, workers;
  } cases[] = {
      // With chunks all three ran on one worker; now each has its own.
      {"fewer paths than cores run one worker each", 3, 4, 3},
      // With chunks seven workers of one path ran; now four share the list.
      {"seven paths on four cores run four workers at once", 7, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.expected_together = c.workers;
    probe = &p;
    Together t;
    together = &t;
    auto stream = analyze_paths_in_workers(numbered_paths(c.paths), c.cores, rendezvous);
    auto results = collect(stream);
    ASSERT_EQ(results.size(), c.paths);
    for (const auto& [path, result] : results) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), path.string());
    }
    EXPECT_EQ(t.threads.size(), c.workers);
    EXPECT_EQ(t.most, c.workers);
    stream = {};
  }
}

TEST(BatchWorkers, AWorkerHeldOnALongFileLeavesTheRestToTheOthers) {
  // The first (longest) path returns only once every other path is done:
  // the second worker must take them all from the shared list.
  Probe p;
  probe = &p;
  auto held = [](const fs::path& path, AnalysisContext&) -> std::vector<Result<Song>> {
    std::unique_lock lock(probe->mutex);
    if (path != "path0.flac") {
      ++probe->arrived;
      probe->changed.notify_all();
      return {analysis_error(path.string())};
    }
    bool rest_done = wait_on_probe(lock, [] { return probe->arrived == 5; });
    return {analysis_error(rest_done ? path.string() : "held back")};
  };
  auto stream = analyze_paths_in_workers(numbered_paths(6), 2, held);
  auto results = collect(stream);
  ASSERT_EQ(results.size(), 6u);
  // The others count themselves before their result is sent, so path0's
  // result may overtake the last of theirs; what matters is that they were
  // all done while path0 was held.
  auto held_result =
      std::find_if(results.begin(), results.end(), [](const auto& r) { return r.first == "path0.flac"; });
  ASSERT_NE(held_result, results.end());
  EXPECT_EQ(held_result->second.error().message(), "path0.flac");
  stream = {};
}

TEST(BatchWorkers, AFullStreamMakesTheWorkersWait) {
  Probe p;
  probe = &p;
  auto counted = [](const fs::path& path, AnalysisContext&) -> std::vector<Result<Song>> {
    std::lock_guard lock(probe->mutex);
    ++probe->arrived;
    probe->changed.notify_all();
    return {analysis_error(path.string())};
  };
  auto stream = analyze_paths_in_workers(numbered_paths(200), 2, counted);
  // Two workers: 16 results held, and one more made by each worker, which
  // then waits to send it.
  const std::size_t most = batch_stream_capacity(2) + 2;
  {
    std::unique_lock lock(p.mutex);
    EXPECT_TRUE(wait_on_probe(lock, [&] { return p.arrived == most; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(p.mutex);
    EXPECT_EQ(p.arrived, most);
  }
  EXPECT_EQ(collect(stream).size(), 200u);
  stream = {};
}

TEST(BatchWorkers, AnAnalysisThatThrowsStillGivesAnErrorForItsPath) {
  auto throwing = [](const fs::path& path, AnalysisContext&) -> std::vector<Result<Song>> {
    if (path == "boom.flac") throw std::runtime_error("out of luck");
    if (path == "odd.flac") throw 42;
    return {analysis_error(path.string())};
  };
  auto stream = analyze_paths_in_workers({"a.flac", "boom.flac", "odd.flac", "b.flac"}, 1, throwing);
  auto results = collect(stream);
  ASSERT_EQ(results.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"a.flac", "a.flac"},
      {"boom.flac", "analysis stopped by an unexpected failure: out of luck"},
      {"odd.flac", "analysis stopped by an unexpected failure"},
      {"b.flac", "b.flac"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].first, expected[i].first);
    ASSERT_FALSE(results[i].second.has_value());
    EXPECT_EQ(results[i].second.error(), VelmoError::analysis(expected[i].second));
  }
  stream = {};
}

// Counts of a per-path function that decodes (a short sleep), hands over
// with samples_decoded, then analyses; path0's analysis waits until path1
// has begun beside it.
struct HandOver {
  std::set<std::thread::id> threads;
  std::size_t decoding = 0, most_decoding = 0;
  std::size_t under_way = 0, most_under_way = 0;
};
HandOver* hand_over = nullptr;

std::vector<Result<Song>> decode_then_hand_over(const fs::path& path, AnalysisContext& context) {
  {
    std::lock_guard lock(probe->mutex);
    hand_over->threads.insert(std::this_thread::get_id());
    hand_over->most_decoding = std::max(hand_over->most_decoding, ++hand_over->decoding);
    hand_over->most_under_way = std::max(hand_over->most_under_way, ++hand_over->under_way);
    ++probe->arrived;
    probe->changed.notify_all();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(probe->mutex);
    --hand_over->decoding;
  }
  context.samples_decoded();
  // A second call for the same path must not let another decoding start.
  context.samples_decoded();
  std::unique_lock lock(probe->mutex);
  bool beside = path != "path0.flac" || wait_on_probe(lock, [] { return probe->arrived >= 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --hand_over->under_way;
  return {analysis_error(beside ? path.string() : "alone")};
}

TEST(BatchWorkers, AWorkerDecodesItsNextFileWhileTheLastOnesAnalysisRuns) {
  const struct { std::size_t paths, cores; } cases[] = {{2, 1}, {9, 1}, {12, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paths << " paths, " << c.cores << " cores");
    Probe p;
    probe = &p;
    HandOver h;
    hand_over = &h;
    auto stream = analyze_paths_in_workers(numbered_paths(c.paths), c.cores, decode_then_hand_over);
    auto results = collect(stream);
    ASSERT_EQ(results.size(), c.paths);
    for (const auto& [path, result] : results) EXPECT_EQ(result.error().message(), path.string());
    stream = {};
    // One decoding per worker at a time, at most two files per worker, and
    // two threads per worker.
    EXPECT_LE(h.most_decoding, c.cores);
    EXPECT_LE(h.most_under_way, 2 * c.cores);
    EXPECT_GE(h.most_under_way, 2u);
    EXPECT_EQ(h.threads.size(), 2 * c.cores);
  }
}

TEST(BatchWorkers, DroppingTheStreamStopsTheWorkersAtTheirNextResult) {
  Probe p;
  probe = &p;
  // A worker's first path gives its result at once; the next ones only after
  // the stream has been dropped.
  auto held = [](const fs::path& path, AnalysisContext&) -> std::vector<Result<Song>> {
    thread_local bool first = true;
    std::unique_lock lock(probe->mutex);
    probe->calls.emplace_back(std::this_thread::get_id(), path);
    if (!std::exchange(first, false)) wait_on_probe(lock, [] { return probe->dropped; });
    return {analysis_error(path.string())};
  };
  // Dropping the stream joins the workers, which only go on once let go:
  // it is dropped on a thread of its own, and they are let go a while after.
  std::thread dropping;
  {
    // 8 paths on 2 cores: two workers sharing the list.
    auto stream = analyze_paths_in_workers(numbered_paths(8), 2, held);
    ASSERT_TRUE(stream.recv().has_value());
    dropping = std::thread([stream = std::move(stream)]() mutable { stream = AnalysisStream(); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(p.mutex);
    p.dropped = true;
  }
  p.changed.notify_all();
  dropping.join();
  // Each worker analyses at most the path it was on when the stream went away.
  EXPECT_GE(p.calls.size(), 2u);
  EXPECT_LE(p.calls.size(), 4u);
}

// The memory budget, with per-path functions that ask the thread's
// admission for the samples their path's name gives ("big", else "small").
constexpr uint64_t SMALL_SAMPLES = 10'000'000;  // about 102 MiB counted
constexpr uint64_t BIG_SAMPLES = 100'000'000;   // about 446 MiB counted

struct Occupancy {
  std::mutex mutex;
  std::size_t running = 0;
  std::size_t most = 0;
  bool overlapped_big = false;
  bool big_running = false;
};
Occupancy* occupancy = nullptr;

std::vector<Result<Song>> admitted(const fs::path& path, AnalysisContext& context) {
  const bool big = path.string().starts_with("big");
  if (auto ok = context.decoding().admission()->admit(big ? BIG_SAMPLES : SMALL_SAMPLES); !ok)
    return {std::unexpected(ok.error())};
  {
    std::lock_guard lock(occupancy->mutex);
    if (occupancy->big_running || (big && occupancy->running > 0)) occupancy->overlapped_big = true;
    occupancy->big_running = occupancy->big_running || big;
    occupancy->most = std::max(occupancy->most, ++occupancy->running);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lock(occupancy->mutex);
    --occupancy->running;
    if (big) occupancy->big_running = false;
  }
  return {analysis_error(path.string())};
}

TEST(BatchMemory, FilesStartOnlyWhenTheirSamplesFitTheBudget) {
  Occupancy o;
  occupancy = &o;
  BatchOptions options;
  options.max_memory = 3 * analysis_memory_bytes(SMALL_SAMPLES) + 1000;
  auto stream = analyze_paths_in_workers(numbered_paths(12), 8, admitted, options);
  auto results = collect(stream);
  ASSERT_EQ(results.size(), 12u);
  for (const auto& [path, result] : results) EXPECT_EQ(result.error().message(), path.string());
  EXPECT_EQ(o.most, 3u);
  stream = {};
}

TEST(BatchMemory, AFileLargerThanTheBudgetIsAnalysedAlone) {
  Occupancy o;
  occupancy = &o;
  BatchOptions options;
  options.max_memory = 3 * analysis_memory_bytes(SMALL_SAMPLES);
  // The big file in the middle of the list, under way beside small ones.
  std::vector<fs::path> paths = numbered_paths(8);
  paths.insert(paths.begin() + 4, "big.flac");
  auto stream = analyze_paths_in_workers(paths, 4, admitted, options);
  auto results = collect(stream);
  ASSERT_EQ(results.size(), 9u);
  for (const auto& [path, result] : results) EXPECT_EQ(result.error().message(), path.string());
  EXPECT_FALSE(o.overlapped_big);
  EXPECT_GE(o.most, 2u);
  stream = {};
}

TEST(BatchMemory, AFileHandedOverHoldsItsSamplesUntilItsAnalysisEnds) {
  // One worker, whose second thread decodes while the first analyses: only
  // as many files as the budget holds are under way, and never more than two.
  auto admitted_then_handed_over = [](const fs::path& path, AnalysisContext& context) -> std::vector<Result<Song>> {
    if (auto ok = context.decoding().admission()->admit(SMALL_SAMPLES); !ok) return {std::unexpected(ok.error())};
    context.samples_decoded();
    {
      std::lock_guard lock(occupancy->mutex);
      occupancy->most = std::max(occupancy->most, ++occupancy->running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard lock(occupancy->mutex);
      --occupancy->running;
    }
    return {analysis_error(path.string())};
  };
  const struct {
    uint64_t files_in_budget;
    std::size_t most;
  } cases[] = {{1, 1}, {2, 2}, {5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.files_in_budget << " files in the budget");
    Occupancy o;
    occupancy = &o;
    BatchOptions options;
    options.max_memory = c.files_in_budget * analysis_memory_bytes(SMALL_SAMPLES);
    auto stream = analyze_paths_in_workers(numbered_paths(6), 1, admitted_then_handed_over, options);
    auto results = collect(stream);
    ASSERT_EQ(results.size(), 6u);
    for (const auto& [path, result] : results) EXPECT_EQ(result.error().message(), path.string());
    EXPECT_EQ(o.most, c.most);
    stream = {};
  }
}

TEST(BatchMemory, AFileLargerThanThePhysicalMemoryIsRecordedAsFailed) {
  Occupancy o;
  occupancy = &o;
  BatchOptions options;
  options.physical_memory = uint64_t{256} << 20;
  auto stream = analyze_paths_in_workers({"big.flac", "small.flac"}, 2, admitted, options);
  std::map<fs::path, std::string> got;
  for (auto& [path, result] : collect(stream)) got[path] = result.error().to_string();
  EXPECT_EQ(got["big.flac"],
            "error happened while decoding file \u2013 not analysed: its samples would take 446 MiB, more than the "
            "256 MiB of memory of this machine.");
  EXPECT_EQ(got["small.flac"], "error happened while analyzing file \u2013 small.flac");
  stream = {};

  // The decoder asks before it allocates: a real file on a machine smaller
  // than what any song is counted for.
  velmix_test::TempDir dir;
  velmix_test::make_tone(dir / "tone.flac", 1.0);
  options.physical_memory = uint64_t{1} << 20;
  auto real = analyze_paths_in_workers({dir / "tone.flac"}, 1, &analyze_one_path, options);
  auto results = collect(real);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].second);
  EXPECT_EQ(results[0].second.error().message(),
            "not analysed: its samples would take 65 MiB, more than the 1 MiB of memory of this machine.");
  real = {};
}

// Keeps the records of one logger.
class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<std::string, std::string>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(std::string(msg.logger_name.begin(), msg.logger_name.end()),
                          std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<std::string, std::string>> records_;
};

TEST(BatchWorkers, LogEachFileTheyStartWithItsQuotedPath) {
  auto sink = std::make_shared<RecordSink>();
  auto& log = logger("velmo_audio::song::decoder");
  log.sinks().push_back(sink);
  log.set_level(spdlog::level::info);
  auto quiet = [](const fs::path& path, AnalysisContext&) -> std::vector<Result<Song>> {
    return {analysis_error(path.string())};
  };
  auto stream = analyze_paths_in_workers({"/m/say \"hi\".flac", "/m/\xFF.ogg"}, 1, quiet);
  EXPECT_EQ(collect(stream).size(), 2u);
  stream = {};
  using Record = std::pair<std::string, std::string>;
  EXPECT_EQ(sink->records(), (std::vector<Record>{
                                 {"velmo_audio::song::decoder", "Analyzing file '\"/m/say \\\"hi\\\".flac\"'"},
                                 {"velmo_audio::song::decoder", "Analyzing file '\"/m/\\xFF.ogg\"'"},
                             }));
  log.set_level(spdlog::level::warn);
  log.sinks().pop_back();
}

class BatchFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmix_test::TempDir;
    const double frequencies[] = {220.0, 330.0, 440.0, 550.0};
    for (std::size_t i = 0; i < std::size(frequencies); ++i) {
      velmix_test::make_tone(*dir_ / ("tone" + std::to_string(i) + ".flac"), 2.0, frequencies[i]);
    }
    velmix_test::make_tone(*dir_ / "short.wav", 0.1);
    velmix_test::write_file(*dir_ / "ALBUM.CUE",
                            "FILE tone0.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                            "TRACK 02 AUDIO\nINDEX 01 00:01:00\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static velmix_test::TempDir* dir_;
};
velmix_test::TempDir* BatchFiles::dir_ = nullptr;

TEST_F(BatchFiles, GiveOnePairPerFileWhateverItsOutcomeAndOnePerTrackOfASheet) {
  const fs::path& d = dir_->path();
  fs::copy_file(d / "tone1.flac", d / "cue");  // audio named cue, no extension
  fs::create_directory(d / "folder");
  velmix_test::write_file(d / "notes.txt", "not audio\n");
  velmix_test::write_file(d / "nothing.cue", "TITLE \"No files\"\n");

  const struct {
    fs::path path;
    std::vector<std::string> outcomes;  // song paths, or error texts' beginnings
  } expected[] = {
      {d / "tone2.flac", {(d / "tone2.flac").string()}},
      {d / "tone3.flac", {(d / "tone3.flac").string(), (d / "tone3.flac").string()}},  // given twice
      {d / "missing.flac", {"error happened while decoding file \u2013 while opening format for file"}},
      {d / "notes.txt", {"error happened while decoding file \u2013 "}},
      {d / "folder", {"error happened while decoding file \u2013 "}},
      {d / "short.wav", {"error happened while analyzing file \u2013 empty or too short song."}},
      {d / "cue", {(d / "cue").string()}},
      {d / "ALBUM.CUE", {(d / "ALBUM.CUE/CUE_TRACK001").string(), (d / "ALBUM.CUE/CUE_TRACK002").string()}},
      {d / "missing.cue", {"error happened while decoding file \u2013 when opening CUE file '\""}},
      {d / "nothing.cue", {"error happened while analyzing file \u2013 CUE sheet holds no track that can be read."}},
  };
  std::vector<fs::path> paths;
  for (const auto& e : expected) paths.push_back(e.path);
  paths.push_back(d / "tone3.flac");

  auto stream = FFmpeg::analyze_paths_with_cores(paths, 100000);
  std::map<fs::path, std::multiset<std::string>> got;
  for (auto& [path, result] : collect(stream)) {
    got[path].insert(result ? result->path.string() : result.error().to_string());
  }
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path.string());
    const auto& outcomes = got[e.path];
    ASSERT_EQ(outcomes.size(), e.outcomes.size());
    std::multiset<std::string> want(e.outcomes.begin(), e.outcomes.end());
    auto o = outcomes.begin();
    for (const auto& w : want) {
      EXPECT_TRUE(o->starts_with(w)) << *o << " does not start with " << w;
      ++o;
    }
  }
  EXPECT_EQ(got.size(), std::size(expected));
}

TEST_F(BatchFiles, FeaturesDoNotDependOnTheNumberOfWorkers) {
  const fs::path& d = dir_->path();
  std::vector<fs::path> paths = {d / "tone0.flac", d / "tone1.flac", d / "tone2.flac", d / "tone3.flac",
                                 d / "ALBUM.CUE"};
  auto songs_by_path = [](AnalysisStream stream) {
    std::map<fs::path, Song> songs;
    for (auto& [path, result] : collect(stream)) {
      EXPECT_TRUE(result.has_value()) << path;
      if (result) songs.emplace(result->path, std::move(*result));
    }
    return songs;
  };
  auto serial = songs_by_path(FFmpeg::analyze_paths_with_cores(paths, 1));
  // As many workers as paths, all at once.
  auto parallel = songs_by_path(analyze_paths_in_workers(paths, paths.size(), &analyze_one_path));
  // One worker whose two threads take turns on every file, however short.
  auto handed_over = [](const fs::path& path, AnalysisContext& context) -> std::vector<Result<Song>> {
    if (is_cue_path(path)) return analyze_one_path(path, context);
    auto decoded = ffmpeg::decode_file(path, context.decoding());
    if (!decoded) return {std::unexpected(decoded.error())};
    context.samples_decoded();
    return {song_from(std::move(*decoded), context)};
  };
  auto in_turns = songs_by_path(analyze_paths_in_workers(paths, 1, handed_over));
  ASSERT_EQ(serial.size(), 6u);
  for (const auto* other_run : {&parallel, &in_turns}) {
    ASSERT_EQ(other_run->size(), serial.size());
    for (const auto& [path, song] : serial) {
      SCOPED_TRACE(path.string());
      ASSERT_TRUE(other_run->contains(path));
      const auto& other = other_run->at(path);
      EXPECT_EQ(
          std::memcmp(song.analysis.values().data(), other.analysis.values().data(), sizeof(float) * NUMBER_FEATURES),
          0)
          << song.analysis.to_string() << "\n"
          << other.analysis.to_string();
      EXPECT_EQ(song, other);
    }
  }
}

}  // namespace
