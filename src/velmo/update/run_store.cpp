/*
 * Files each analysis result under a key and turns it into either a stored song or a stored
 * failure, keeping the run's counts and progress bar in step. take sends a result to take_song or
 * take_failure, and a song the writer refuses passes from the first to the second. Both ask
 * first_result whether the key is new before they write. Writes happen under the shared mutex, and
 * commit_if_due, called between results, ends the transaction.
 */
#include "velmo/update/run_store.h"

#include <fmt/format.h>

#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"
#include "velmo/library/pending.h"
#include "velmo/library/records.h"

namespace velmo::detail {

Result<bool> RunStore::first_result(const std::string& key) {
  // A key moves from pending_ to seen_ once, so a second call with it gives false.
  if (auto node = pending_.extract(key)) {
    seen_.insert(std::move(node.value()));
    return true;
  }
  if (seen_.contains(key)) return false;
  return provider_error(
      fmt::format("internal error: the analysis returned '{}', which was not asked for", path_to_display(key)));
}

Result<void> RunStore::reached(const std::string& key) {
  if (!marked_) return {};
  return clear_pending(connection_, key);
}

Result<void> RunStore::take(AnalysisResult result) {
  auto& [path, outcome] = result;
  // A file asked for as the folder of its tracks is filed under its own path.
  path = without_trailing_separators(path);
  bar_.set_message("Analyzing " + path_to_display(path));
  Result<void> taken;
  // A song with a non-finite feature becomes an analysis failure here, before any of it is stored.
  if (outcome) {
    if (auto refused = non_finite_feature(*outcome)) outcome = std::unexpected(std::move(*refused));
  }
  taken = outcome ? take_song(path, std::move(*outcome)) : take_failure(path, outcome.error(), true);
  bar_.inc(1);
  return taken;
}

Result<void> RunStore::take_song(const std::filesystem::path& path, Song song) {
  // A track of a sheet is filed under the sheet.
  const bool track = song.cue_info.has_value();
  const std::filesystem::path key_path = track ? song.cue_info->cue_path : song.path;
  const std::string key = path_key(key_path);
  // Read before song is moved into the writer below.
  const bool as_before = track && unchanged.contains(path_key(song.path));
  auto first_or_error = first_result(key);
  if (!first_or_error) return std::unexpected(first_or_error.error());
  const bool first = *first_or_error;
  // The bar starts with one step per path: a sheet giving three tracks lengthens it from 1 to 3,
  // matching its three inc calls.
  if (!first) bar_.inc_length(1);

  std::expected<void, StoreFailure> stored;
  {
    // The lock must end with this block, as take_failure locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    // A sheet analysed again loses the failed row of its earlier run; its
    // failures of this run are stored again.
    if (track && first) {
      if (auto r = writer_.delete_failed_song(key_path); !r && r.error().database_failing) {
        return std::unexpected(std::move(r.error().error));
      }
    }
    stored = writer_.store_song(LibrarySong{std::move(song), nullptr});
    if (stored && first) {
      if (auto r = reached(key); !r) return r;
    }
  }
  if (stored) {
    ++successes;
    if (!as_before) ++(known.contains(key) ? changed : added);
    return {};
  }
  // A failing database ends the run.
  if (stored.error().database_failing) return std::unexpected(std::move(stored.error().error));
  // Refused alone: recorded as this path's failure, and the run goes on.
  if (auto r = take_failure(path, stored.error().error, false); !r) return r;
  // take_failure was told the analysis succeeded, so it left the key alone; for a track that key
  // is the sheet's, not the one of path.
  if (!first) return {};
  std::lock_guard lock(mutex_);
  return reached(key);
}

// `analysed`: the analysis itself failed (rather than the storing of its song).
Result<void> RunStore::take_failure(const std::filesystem::path& path, const VelmoError& error, bool analysed) {
  const std::string key = path_key(path);
  bool first = false;
  if (analysed) {
    auto first_or_error = first_result(key);
    if (!first_or_error) return std::unexpected(first_or_error.error());
    first = *first_or_error;
    if (!first) bar_.inc_length(1);
  }
  auto& log = logger("velmo_audio::library");
  bar_.suspend([&] {
    if (analysed) {
      log.error("Analysis of song '{}' failed: {} The error has been stored.", path_to_display(path),
                error.to_string());
    } else {
      log.error("Song '{}' could not be stored: {} The error has been stored.", path_to_display(path),
                error.to_string());
    }
  });
  ++failures;
  failed.emplace_back(path_to_display(path), error.to_string());
  std::lock_guard lock(mutex_);
  auto stored = writer_.store_failed_song(path, error);
  // A failed row refused for another reason is let go: the failure is already counted and listed.
  if (!stored && stored.error().database_failing) return std::unexpected(std::move(stored.error().error));
  if (first) return reached(key);
  return {};
}

Result<void> RunStore::commit_if_due() {
  auto due = commit_due();
  // commit takes the lock itself, so it must not be held here.
  if (!due || SongWriter::Clock::now() < *due) return {};
  return commit();
}

}  // namespace velmo::detail
