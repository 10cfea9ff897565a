#pragma once
// The storing side of one analysis run: each result into the library as it
// arrives, in group commits. Internal to velmo_update.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmo/core/decoder.h"
#include "velmo/core/progress.h"
#include "velmo/library/records.h"
#include "velmo/library/song_writer.h"

namespace velmo::detail {

// How long stored songs may wait for their commit: after a kill, at most
// the results of this last span are lost, and the next update analyses
// them again.
inline constexpr std::chrono::milliseconds COMMIT_INTERVAL{500};

// The storing side of one analysis run, on the thread that drives it. Takes
// the connection lock per result, never while waiting for one.
class RunStore {
 public:
  // With `marked`, the paths' keys are in the database's pending table
  // (library/pending.h): each goes in the transaction that stores its
  // first result.
  RunStore(std::mutex& mutex, Connection& connection, SongWriter writer, ProgressBar& bar,
           const std::vector<std::filesystem::path>& paths, bool marked)
      : mutex_(mutex), connection_(connection), writer_(std::move(writer)), bar_(bar), marked_(marked) {
    for (const auto& path : paths) pending_.insert(path_key(path));
  }

  // Stores one result; an error only when the run must end (the database
  // is failing, or the result was not asked for).
  Result<void> take(AnalysisResult result);
  // Commits when the interval has passed since the transaction began.
  Result<void> commit_if_due();
  Result<void> commit() {
    std::lock_guard lock(mutex_);
    return writer_.commit();
  }
  // When the songs not yet committed are due, if there are any.
  std::optional<SongWriter::Clock::time_point> commit_due() const {
    if (!writer_.has_uncommitted()) return std::nullopt;
    return writer_.transaction_start() + COMMIT_INTERVAL;
  }

  std::size_t successes = 0, failures = 0;
  // Of the successes, those whose key is known (stored before) and the rest,
  // but for the unchanged ones.
  std::size_t changed = 0, added = 0;
  std::unordered_set<std::string> known;
  // The keys of tracks stored before and analysed again only because their
  // sheet holds a failed track: stored again as they were, they are
  // neither new nor changed.
  std::unordered_set<std::string> unchanged;
  // Each failure's path (as shown) and error, in the order they came.
  std::vector<std::pair<std::string, std::string>> failed;

 private:
  Result<void> take_song(const std::filesystem::path& path, Song song);
  Result<void> take_failure(const std::filesystem::path& path, const VelmoError& error, bool analysed);
  // Whether a result filed under this key is the key's first: the first
  // takes the key out of the pending ones, later ones are the tracks (and
  // failures) of a sheet. A key never asked for is an error.
  Result<bool> first_result(const std::string& key);
  // Takes a key reached out of the pending table; the lock is held.
  Result<void> reached(const std::string& key);

  std::mutex& mutex_;
  Connection& connection_;
  SongWriter writer_;
  ProgressBar& bar_;
  bool marked_;
  // Keys of the paths not yet seen.
  std::unordered_set<std::string> pending_;
  // Keys of the paths whose first result came.
  std::unordered_set<std::string> seen_;
};

}  // namespace velmo::detail
