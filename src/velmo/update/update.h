#pragma once
// The library update: lists what is to be analysed against what the store
// holds, deletes what is no longer listed, runs the batch analysis and
// stores its results as they arrive, in group commits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmo/core/decoder.h"
#include "velmo/library/library.h"

namespace velmo {

// How an update runs.
struct UpdateOptions {
  std::size_t number_cores = 1;
  // Bytes the songs analysed at once may hold (see BatchOptions in
  // velmo/analysis/batch.h); nothing: half the physical memory.
  std::optional<uint64_t> max_memory;
  bool show_progress_bar = false;
};

// The batch analysis a run uses: the paths, their durations in seconds
// (empty, or one per path, nothing where unknown) and the options give the
// stream of results.
using BatchAnalysis =
    std::function<AnalysisStream(std::vector<std::filesystem::path> paths, std::vector<std::optional<double>> durations,
                                 const UpdateOptions& options)>;

// FFmpeg's batch within the options' cores and memory, longest first.
AnalysisStream ffmpeg_batch(std::vector<std::filesystem::path> paths, std::vector<std::optional<double>> durations,
                            const UpdateOptions& options);

// What a run did.
struct UpdateSummary {
  // Whether there was anything to analyse; when there was and the run
  // succeeded, the library lists FEATURES_VERSION's analyses from then on,
  // and the application records that version.
  bool analysed = false;
  // Whether the run logged that it had nothing to analyse ("No (new) songs
  // found.", at info level), for a caller that says the same to the user.
  bool said_nothing_new = false;
  std::size_t successes = 0, failures = 0;
  // Of the successes, the songs stored for the first time and those
  // stored before under their path (or sheet); the rows deleted as no
  // longer listed.
  std::size_t added = 0, changed = 0, removed = 0;
  // Each failure's path (as shown) and error, in the order they came.
  std::vector<std::pair<std::string, std::string>> failed;
};

// The tracks a lister shows of each sheet it lists (or audio file with a
// sheet of its own), by the sheet's path as listed: their positions in the
// sheet, as the stored track paths number them (cue_track_path). A sheet
// it does not give counts as up to date once any of its tracks is stored.
using SheetTracks = std::unordered_map<std::string, std::vector<std::size_t>>;

// When each listed file last changed as its lister saw it (MPD's
// Last-Modified), by its path as listed, in seconds since the epoch.
using ListedTimes = std::unordered_map<std::string, int64_t>;

// A file's tags and its container's duration, without decoding its audio.
using TagReader = std::function<Result<PreAnalyzedSong>(const std::filesystem::path&)>;
// FFmpeg's, from the file's header.
Result<PreAnalyzedSong> ffmpeg_tags(const std::filesystem::path& path);

// Analyses the paths not yet analysed with FEATURES_VERSION; with
// delete_everything_else, first deletes the analysed songs whose paths are
// not listed. `durations`, when not empty, holds the length in seconds of
// each path as the caller knows it (nothing where unknown), in the order of
// `paths`: the analysis takes the longest first. The lists are taken, so
// that a caller that moves them in holds nothing of them during the
// analysis. A sheet whose stored tracks are not those `sheet_tracks` lists
// (a track added to it or removed) is analysed again, and with
// delete_everything_else its tracks no longer listed go first; it is
// marked as a stopped rescan marks its songs, so that a run stopped before
// it is done analyses it next time.
// An analysed file that `modified` says changed after its row last took
// its tags (a retagged file) has its tags read again by `read_tags`,
// without decoding, and keeps its analysis; it is analysed again only when
// its duration (the listed one, else its container's) differs from the
// stored one by more than a second, since then its audio changed too. One
// whose tags cannot be read is analysed again.
Result<UpdateSummary> update_library(Library& library, std::vector<std::filesystem::path> paths,
                                     bool delete_everything_else, const UpdateOptions& options,
                                     std::vector<std::optional<double>> durations = {},
                                     const BatchAnalysis& batch = ffmpeg_batch, const SheetTracks& sheet_tracks = {},
                                     const ListedTimes& modified = {}, const TagReader& read_tags = ffmpeg_tags);
// Analyses every listed path again in place: each song keeps its row and
// id, and its old analysis until the new one is stored; the rows of paths
// not listed go first. The listed paths are marked in the database before
// the first result, and each mark goes with its result's commit: a run
// stopped midway leaves the songs it had not reached marked, and the next
// update_library (or rescan) analyses them.
Result<UpdateSummary> rescan_library(Library& library, std::vector<std::filesystem::path> paths,
                                     const UpdateOptions& options, std::vector<std::optional<double>> durations = {},
                                     const BatchAnalysis& batch = ffmpeg_batch);
// Whether the library holds analysed songs and none of them is listed
// (neither its path nor its sheet): the list comes from another collection,
// and deleting what it does not list would empty the library.
Result<bool> lists_none_of_the_library(Library& library, const std::vector<std::filesystem::path>& paths);
// Analyses every given path, analysed before or not; `durations` as above.
Result<UpdateSummary> analyze_paths(Library& library, std::vector<std::filesystem::path> paths,
                                    const UpdateOptions& options, std::vector<std::optional<double>> durations = {},
                                    const BatchAnalysis& batch = ffmpeg_batch);

}  // namespace velmo
