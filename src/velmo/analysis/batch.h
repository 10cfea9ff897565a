#pragma once
// The batch analysis behind FFmpeg::analyze_paths_with_cores: the paths are
// ordered longest first (by the best estimate known before decoding), and
// min(cores, paths) workers each take the next path of the shared list
// until none is left. The results come back over a bounded stream as they
// are made; a worker waits while the stream is full.
//
// A worker decodes one file at a time on its own thread. Once a long file's
// samples are decoded (AnalysisContext::samples_decoded), a second thread of
// the same worker may take the next path and decode it while the first
// file's descriptors run; the two then take turns, so that a worker has at
// most two files under way and the cores are not left idle while one
// file's last descriptors run.
//
// The stream owns the workers: dropping it stops them at their next send
// (each finishes the file it is on) and joins them, with their resampler
// and descriptor threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "velmo/analysis/analyze.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/song.h"

namespace velmo {

// The workers a batch of n paths runs on `cores` cores: min(cores, n), at
// least one; none for no paths.
std::size_t batch_worker_count(std::size_t n, std::size_t cores);

// Results the stream holds for `workers` workers before they wait: two per
// worker, at least 16.
std::size_t batch_stream_capacity(std::size_t workers);

// What a path's analysis is guessed to cost before it is decoded, to order
// the batch: the bytes of the file, or for a CUE sheet the bytes of the audio
// files it names (those that exist); 0 for what cannot be read.
uint64_t path_cost_estimate(const std::filesystem::path& path);

// The order the batch takes the paths in, longest first: by `durations`
// (the lengths a caller such as MPD reports, in seconds, aligned with
// `paths`) where known; a path without one by path_cost_estimate, turned
// into seconds at the mean bytes per second of the paths that have both
// (by size alone when none has). Nothing is looked at on disk when every
// path has a duration. Paths of equal estimate keep their given order.
// Gives indices into `paths`.
std::vector<std::size_t> longest_first(const std::vector<std::filesystem::path>& paths,
                                       const std::vector<std::optional<double>>& durations = {});

// Whether the path's extension, lower-cased, is "cue".
bool is_cue_path(const std::filesystem::path& path);

// The work of one path on a worker thread, with the thread's context: the
// results to send, each paired with the path. Its context's
// samples_decoded, called once the path's samples are decoded and only
// their analysis is left, lets the worker's other thread begin the next
// path (called again for the same path, it does nothing). May throw; the
// worker then sends one AnalysisError for the path instead.
using PathAnalyzer = std::vector<Result<Song>> (*)(const std::filesystem::path& path, AnalysisContext& context);

// The length from which FFmpeg::analyze_path calls samples_decoded: below
// it, files are many and short, keep every core busy by themselves, and a
// second thread per worker would only add its memory (its descriptors'
// objects, its decoder's buffers) to the batch's.
inline constexpr std::size_t HAND_OVER_SAMPLES = std::size_t{10} * 60 * SAMPLE_RATE;

// What FFmpeg's batch does with one path: a CUE sheet's results (or the
// single error when it cannot be read); for an audio file asked for as the
// folder of its tracks (own_sheet_request), the tracks of its own sheet, or
// when it has none FFmpeg::analyze_path's one result for the file; for any
// other path FFmpeg::analyze_path's one result. Calls the context's
// samples_decoded between the decoding and the analysis of an audio file of
// ten minutes or more; shorter files and a CUE sheet's tracks are analysed
// without handing over.
std::vector<Result<Song>> analyze_one_path(const std::filesystem::path& path, AnalysisContext& context);
// The same with threads of its own.
std::vector<Result<Song>> analyze_one_path(const std::filesystem::path& path);

// What a caller may tell the batch besides the paths.
struct BatchOptions {
  // Bytes the songs under way may hold together, each counted for
  // analysis_memory_bytes of its expected length: a file starts only when it
  // fits, one larger than the budget runs alone, and one larger than the
  // physical memory is not decoded but given an error. Nothing: half the
  // physical memory.
  std::optional<uint64_t> max_memory;
  // The length of each path in seconds as the caller knows it, in the
  // order of the paths, or empty (see longest_first).
  std::vector<std::optional<double>> durations;
  // The physical memory to check against; 0: the machine's.
  uint64_t physical_memory = 0;
};

// Starts batch_worker_count(paths, cores) workers (`cores` already lowered
// to the processors available) over the paths in longest_first order and
// returns the stream at once. Each thread of a worker lends its context the
// batch's memory budget as the sample admission (velmo/core/memory_budget.h);
// what a file holds of it is given back when its analysis ends, before its
// results are sent. Stops the program with "failed to spawn thread" when a
// thread cannot be started.
AnalysisStream analyze_paths_in_workers(std::vector<std::filesystem::path> paths, std::size_t cores,
                                        PathAnalyzer analyze, BatchOptions options = {});

}  // namespace velmo
