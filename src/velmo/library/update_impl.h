#pragma once
// The library update of Library<C, D>: choosing what to analyse, deleting
// what is no longer listed, and storing the batch analysis's results as they
// arrive, in group commits. The application instantiates it once; code that
// needs another decoder includes this header (after library_impl.h).

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "velmo/core/progress.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"
#include "velmo/library/library_impl.h"
#include "velmo/library/song_writer.h"

namespace velmo {

namespace detail {

// How long stored songs may wait for their commit: after a kill, at most
// the results of this last span are lost, and the next update analyses
// them again.
inline constexpr std::chrono::milliseconds COMMIT_INTERVAL{500};

// The storing side of one analysis run, on the thread that drives it. Takes
// the connection lock per result, never while waiting for one.
class RunStore {
 public:
  RunStore(std::mutex& mutex, SongWriter writer, ProgressBar& bar, const std::vector<std::filesystem::path>& paths)
      : mutex_(mutex), writer_(std::move(writer)), bar_(bar) {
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

 private:
  Result<void> take_song(const std::filesystem::path& path, Song song);
  Result<void> take_failure(const std::filesystem::path& path, const VelmoError& error, bool analysed);
  // Whether a result filed under this key is the key's first: the first
  // takes the key out of the pending ones, later ones are the tracks (and
  // failures) of a sheet. A key never asked for is an error.
  Result<bool> first_result(const std::string& key);

  std::mutex& mutex_;
  SongWriter writer_;
  ProgressBar& bar_;
  // Keys of the paths not yet seen.
  std::unordered_set<std::string> pending_;
  // Keys of the paths whose first result came.
  std::unordered_set<std::string> seen_;
};

inline Result<bool> RunStore::first_result(const std::string& key) {
  if (auto node = pending_.extract(key)) {
    seen_.insert(std::move(node.value()));
    return true;
  }
  if (seen_.contains(key)) return false;
  return provider_error(
      fmt::format("internal error: the analysis returned '{}', which was not asked for", path_to_display(key)));
}

inline Result<void> RunStore::take(AnalysisResult result) {
  auto& [path, outcome] = result;
  // A file asked for as the folder of its tracks is filed under its own path.
  path = without_trailing_separators(path);
  bar_.set_message("Analyzing " + path_to_display(path));
  Result<void> taken;
  if (outcome) {
    if (auto refused = non_finite_feature(*outcome)) outcome = std::unexpected(std::move(*refused));
  }
  taken = outcome ? take_song(path, std::move(*outcome)) : take_failure(path, outcome.error(), true);
  bar_.inc(1);
  return taken;
}

inline Result<void> RunStore::take_song(const std::filesystem::path& path, Song song) {
  // A track of a sheet is filed under the sheet.
  const bool track = song.cue_info.has_value();
  const std::filesystem::path key_path = track ? song.cue_info->cue_path : song.path;
  auto first_or_error = first_result(path_key(key_path));
  if (!first_or_error) return std::unexpected(first_or_error.error());
  const bool first = *first_or_error;
  if (!first) bar_.inc_length(1);

  std::expected<void, StoreFailure> stored;
  {
    std::lock_guard lock(mutex_);
    // A sheet analysed again loses the failed row of its earlier run; its
    // failures of this run are stored again.
    if (track && first) {
      if (auto r = writer_.delete_failed_song(key_path); !r && r.error().database_failing) {
        return std::unexpected(std::move(r.error().error));
      }
    }
    stored = writer_.store_song(LibrarySong{std::move(song), nullptr});
  }
  if (stored) {
    ++successes;
    return {};
  }
  if (stored.error().database_failing) return std::unexpected(std::move(stored.error().error));
  // Refused alone: recorded as this path's failure, and the run goes on.
  return take_failure(path, stored.error().error, false);
}

// `analysed`: the analysis itself failed (rather than the storing of its song).
inline Result<void> RunStore::take_failure(const std::filesystem::path& path, const VelmoError& error, bool analysed) {
  if (analysed) {
    auto first = first_result(path_key(path));
    if (!first) return std::unexpected(first.error());
    if (!*first) bar_.inc_length(1);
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
  std::lock_guard lock(mutex_);
  auto stored = writer_.store_failed_song(path, error);
  if (stored || !stored.error().database_failing) return {};
  return std::unexpected(std::move(stored.error().error));
}

inline Result<void> RunStore::commit_if_due() {
  auto due = commit_due();
  if (!due || SongWriter::Clock::now() < *due) return {};
  return commit();
}

}  // namespace detail

template <AppConfigTrait C, Decoder D>
Result<void> Library<C, D>::update_library(std::vector<std::filesystem::path> paths, bool delete_everything_else,
                                           bool show_progress_bar, std::vector<std::optional<double>> durations) {
  const bool timed = durations.size() == paths.size();
  std::vector<std::filesystem::path> to_analyze;
  std::vector<std::optional<double>> their_durations;
  {
    // The songs already analysed with the current features version (the
    // constant, not the configuration's version), and the failed rows.
    // Gone, with the listed keys, before the analysis starts.
    Result<detail::StoredKeys> stored;
    {
      std::lock_guard lock(*mutex_);
      stored = detail::stored_keys(*connection_);
    }
    if (!stored) return std::unexpected(stored.error());

    // Only analysed rows of the current version go: failed songs and songs
    // of other versions stay whatever the list says. A track stays while its
    // sheet is listed.
    if (delete_everything_else) {
      std::unordered_set<std::string> listed_keys;
      for (const auto& path : paths) listed_keys.insert(detail::path_key(path));
      std::vector<std::string> unlisted;
      for (const auto& song : stored->analyzed) {
        bool listed = listed_keys.contains(song.key) || (song.sheet_key && listed_keys.contains(*song.sheet_key));
        if (!listed) unlisted.push_back(song.path);
      }
      if (!unlisted.empty()) {
        if (auto r = delete_paths(unlisted); !r) return r;
      }
    }

    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (stored->up_to_date(detail::path_key(paths[i]))) continue;
      to_analyze.push_back(std::move(paths[i]));
      if (timed) their_durations.push_back(durations[i]);
    }
  }
  std::vector<std::filesystem::path>().swap(paths);
  std::vector<std::optional<double>>().swap(durations);
  return _analysis_run(std::move(to_analyze), show_progress_bar, std::move(their_durations));
}

template <AppConfigTrait C, Decoder D>
Result<void> Library<C, D>::analyze_paths(std::vector<std::filesystem::path> paths, bool show_progress_bar,
                                          std::vector<std::optional<double>> durations) {
  return _analysis_run(std::move(paths), show_progress_bar, std::move(durations));
}

// Runs on the calling thread; the analyses run on the decoder's workers.
// The results go into one transaction, committed when half a second has
// passed since it began (also while waiting for the next result), at the
// end, and before any error is returned. What the run holds per path is
// its key (twice) and, in the decoder, its path: the lists it is given are
// moved on or freed before the analysis starts.
template <AppConfigTrait C, Decoder D>
Result<void> Library<C, D>::_analysis_run(std::vector<std::filesystem::path> paths, bool show_progress_bar,
                                          std::vector<std::optional<double>> durations) {
  namespace fs = std::filesystem;
  auto& log = logger("velmo_audio::library");

  // A path listed twice is analysed once, with its first duration.
  const bool timed = durations.size() == paths.size();
  std::vector<fs::path> order;
  std::vector<std::optional<double>> order_durations;
  {
    std::unordered_set<std::string> keys;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!keys.insert(detail::path_key(paths[i])).second) continue;
      order.push_back(std::move(paths[i]));
      if (timed) order_durations.push_back(durations[i]);
    }
  }
  std::vector<fs::path>().swap(paths);
  std::vector<std::optional<double>>().swap(durations);

  if (order.empty()) {
    log.info("No (new) songs found.");
    return {};
  }
  log.info("Analyzing {} songs, this might take some time\u2026", order.size());

  constexpr std::string_view style = "[{elapsed_precise}] {bar:40} {pos:>7}/{len:7} {wide_msg}";
  auto bar =
      show_progress_bar ? ProgressBar::create(order.size(), style, "##-") : Result<ProgressBar>(ProgressBar::hidden());
  if (!bar) return std::unexpected(bar.error());

  auto writer = [&] {
    std::lock_guard lock(*mutex_);
    return detail::SongWriter::open(*connection_);
  }();
  if (!writer) return std::unexpected(writer.error());
  detail::RunStore store(*mutex_, std::move(*writer), *bar, order);

  auto stream = [&] {
    // A decoder that can keep to a memory budget is given the configured
    // one, and the durations to order its work by.
    if constexpr (requires {
                    D::analyze_paths_within(std::move(order), std::size_t{1}, std::optional<uint64_t>{},
                                            std::move(order_durations));
                  }) {
      return D::analyze_paths_within(std::move(order), config_.base().number_cores, config_.base().max_memory,
                                     std::move(order_durations));
    } else {
      return D::analyze_paths_with_cores(std::move(order), config_.base().number_cores);
    }
  }();
  Result<void> taken;
  for (;;) {
    std::optional<AnalysisResult> result;
    if (auto due = store.commit_due()) {
      auto received = stream.recv_until(*due);
      if (received.timed_out) {
        if (taken = store.commit(); !taken) break;
        continue;
      }
      result = std::move(received.value);
    } else {
      result = stream.recv();
    }
    if (!result) break;
    if (taken = store.take(std::move(*result)); !taken) break;
    if (taken = store.commit_if_due(); !taken) break;
  }
  // Whatever ended the run, the songs stored so far are kept.
  auto committed = store.commit();
  if (!taken) return taken;
  if (!committed) return committed;

  std::string summary =
      fmt::format("Analyzed {} song(s) successfully. {} Failure(s).", store.successes, store.failures);
  bar->finish_with_message(summary);
  log.info("{}", summary);

  config_.base_mut().features_version = FEATURES_VERSION;
  return config_.write();
}

}  // namespace velmo
