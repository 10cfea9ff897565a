#pragma once
// The batch analysis behind FFmpeg::analyze_paths_with_cores: the paths are
// cut into consecutive chunks, each chunk goes to a detached worker thread,
// and the results come back over an unbounded stream as they are made.
//
// Workers outliving their caller: a worker owns a copy of its chunk and a
// sending end of the stream, nothing else; it logs and sends only while it
// still has paths, and its last acts are releasing its sending end and then
// leaving a process-wide count of live workers that is never destroyed. So a
// caller that reads the stream to its end may return from main() at once.
// A caller that drops the stream early (workers stop at their next send, but
// finish the file they are on) must call wait_for_batch_workers() before the
// process exits, so that no worker is still decoding while static objects
// are destroyed.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "velmo/analysis/ffmpeg.h"

namespace velmo {

// The lengths of the consecutive chunks that n paths are cut into for
// `cores` cores: chunks of n / cores paths (n when that is 0), the last one
// holding what remains. One worker runs per chunk; none for no paths.
std::vector<std::size_t> batch_chunk_sizes(std::size_t n, std::size_t cores);

// Whether the path's extension, lower-cased, is "cue".
bool is_cue_path(const std::filesystem::path& path);

// The work of one path: the results to send, each paired with the path.
// May throw; the worker then sends one AnalysisError for the path instead.
using PathAnalyzer = std::vector<Result<Song>> (*)(const std::filesystem::path& path);

// What FFmpeg's batch does with one path: a CUE sheet's results (or the
// single error when it cannot be read), otherwise FFmpeg::analyze_path's one
// result.
std::vector<Result<Song>> analyze_one_path(const std::filesystem::path& path);

// Starts the workers over exactly `cores` cores (already lowered to the
// processors available) and returns the stream at once. Stops the program
// with "failed to spawn thread" when a thread cannot be started.
AnalysisStream analyze_paths_in_workers(std::vector<std::filesystem::path> paths, std::size_t cores,
                                        PathAnalyzer analyze);

// Blocks until every batch worker of the process has ended. Any thread may call it.
void wait_for_batch_workers();

}  // namespace velmo
