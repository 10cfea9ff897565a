#include "velmo/update/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/core/progress.h"
#include "velmo/cue/cue.h"
#include "velmo/library/pending.h"
#include "velmo/library/records.h"
#include "velmo/library/song_writer.h"
#include "velmo/update/run_store.h"

namespace velmo {
namespace fs = std::filesystem;

namespace {

// One analysis run over paths that are all to be analysed. Runs on the
// calling thread; the analyses run on the batch's workers. The results go
// into one transaction, committed when half a second has passed since it
// began (also while waiting for the next result), at the end, and before
// any error is returned. What the run holds per path is its key (twice)
// and, in the batch, its path: the lists it is given are moved on or freed
// before the analysis starts.
// `marked`: the paths' keys are in the pending table, each taken out with
// its first result; `known`: the keys stored before the run; `unchanged`:
// the tracks stored again as they were (see RunStore::unchanged).
Result<UpdateSummary> analysis_run(Library& library, std::vector<fs::path> paths, const UpdateOptions& options,
                                   std::vector<std::optional<double>> durations, const BatchAnalysis& batch,
                                   bool marked, std::unordered_set<std::string> known,
                                   std::unordered_set<std::string> unchanged = {}) {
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

  UpdateSummary summary;
  if (order.empty()) {
    log.info("No (new) songs found.");
    summary.said_nothing_new = true;
    return summary;
  }
  summary.analysed = true;
  log.info("Analyzing {} songs, this might take some time\u2026", order.size());

  constexpr std::string_view style = "[{elapsed_precise}] {bar:40} {pos:>7}/{len:7} {eta}{wide_msg}";
  auto bar = options.show_progress_bar ? ProgressBar::create(order.size(), style, "##-")
                                       : Result<ProgressBar>(ProgressBar::hidden());
  if (!bar) return std::unexpected(bar.error());

  auto writer = [&] {
    std::lock_guard lock(library.mutex());
    return detail::SongWriter::open(library.connection());
  }();
  if (!writer) return std::unexpected(writer.error());
  detail::RunStore store(library.mutex(), library.connection(), std::move(*writer), *bar, order, marked);
  store.known = std::move(known);
  store.unchanged = std::move(unchanged);

  auto stream = batch(std::move(order), std::move(order_durations), options);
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
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!committed) return std::unexpected(std::move(committed.error()));

  std::string line = fmt::format("Analyzed {} song(s) successfully. {} Failure(s).", store.successes, store.failures);
  bar->finish_with_message(line);
  log.info("{}", line);
  summary.successes = store.successes;
  summary.failures = store.failures;
  summary.added = store.added;
  summary.changed = store.changed;
  summary.failed = std::move(store.failed);
  library.set_features_version(FEATURES_VERSION);
  return summary;
}

// After a run that succeeded, the spreads of the timbre models' mutual
// proximity where the songs changed (velmo/library/timbre_store.h).
Result<UpdateSummary> with_spreads(Library& library, Result<UpdateSummary> summary) {
  if (!summary) return summary;
  if (auto r = library.refresh_timbre_spreads(); !r) return std::unexpected(std::move(r.error()));
  return summary;
}

// Keys of the listed paths.
std::unordered_set<std::string> listed_keys(const std::vector<fs::path>& paths) {
  std::unordered_set<std::string> keys;
  for (const auto& path : paths) keys.insert(detail::path_key(path));
  return keys;
}

template <class F>
auto locked(Library& library, F&& f) {
  std::lock_guard lock(library.mutex());
  return f(library.connection());
}

}  // namespace

Result<PreAnalyzedSong> ffmpeg_tags(const fs::path& path) { return FFmpeg::read_tags(path); }

AnalysisStream ffmpeg_batch(std::vector<fs::path> paths, std::vector<std::optional<double>> durations,
                            const UpdateOptions& options) {
  return FFmpeg::analyze_paths_within(std::move(paths), options.number_cores, options.max_memory, std::move(durations));
}

namespace {

// The sheets whose stored tracks are not the listed ones, and the stored
// tracks of theirs that are no longer listed (as stored), and their sheets.
struct EditedSheets {
  std::unordered_set<std::string> keys;
  std::vector<std::string> gone_tracks;
  std::unordered_set<std::string> shrunk;
};
EditedSheets edited_sheets(const detail::StoredKeys& stored, const SheetTracks& sheet_tracks) {
  EditedSheets out;
  if (sheet_tracks.empty()) return out;
  std::unordered_map<std::string, std::set<std::size_t>> listed;
  for (const auto& [path, numbers] : sheet_tracks)
    listed[detail::path_key(path)].insert(numbers.begin(), numbers.end());
  std::unordered_map<std::string, std::set<std::size_t>> stored_numbers;
  for (const auto& song : stored.analyzed) {
    if (!song.sheet_key) continue;
    auto tracks = listed.find(*song.sheet_key);
    if (tracks == listed.end()) continue;
    auto number = cue_track_number(song.path);
    if (number) stored_numbers[*song.sheet_key].insert(*number);
    if (!number || !tracks->second.contains(*number)) {
      out.gone_tracks.push_back(song.path);
      out.keys.insert(*song.sheet_key);
      out.shrunk.insert(*song.sheet_key);
    }
  }
  for (const auto& [key, numbers] : stored_numbers) {
    if (numbers != listed[key]) out.keys.insert(key);
  }
  return out;
}

// Reads the tags of a file that changed after its row took them: true, with
// them added to `retags`, when its audio did not change (its duration, the
// listed one or else its container's, within a second of the stored one);
// false when it is to be analysed again (its tags cannot be read either).
bool retagged(const detail::StoredKeys::Analyzed& stored, const fs::path& path, int64_t modified,
              std::optional<double> listed_duration, const TagReader& read_tags, std::vector<detail::Retag>& retags) {
  auto tags = read_tags(path);
  if (!tags) return false;
  const double duration = listed_duration ? *listed_duration : std::chrono::duration<double>(tags->duration).count();
  if (!stored.duration || std::abs(duration - *stored.duration) > 1.0) return false;
  detail::Retag retag{stored.path, {}, modified};
  retag.tags.artist = std::move(tags->artist);
  retag.tags.album_artist = std::move(tags->album_artist);
  retag.tags.title = std::move(tags->title);
  retag.tags.album = std::move(tags->album);
  retag.tags.track_number = std::move(tags->track_number);
  retag.tags.genre = std::move(tags->genre);
  retags.push_back(std::move(retag));
  return true;
}

}  // namespace

Result<UpdateSummary> update_library(Library& library, std::vector<fs::path> paths, bool delete_everything_else,
                                     const UpdateOptions& options, std::vector<std::optional<double>> durations,
                                     const BatchAnalysis& batch, const SheetTracks& sheet_tracks,
                                     const ListedTimes& modified, const TagReader& read_tags) {
  const bool timed = durations.size() == paths.size();
  std::vector<fs::path> to_analyze;
  std::vector<std::optional<double>> their_durations;
  std::unordered_set<std::string> known;
  std::unordered_set<std::string> unchanged;
  std::vector<detail::Retag> retags;
  // The rows analysed again because their file changed, and its time: their
  // stamps move once the run is done.
  std::vector<detail::Retag> restamps;
  std::size_t removed = 0;
  // The keys a stopped rescan had not reached: analysed again whatever is
  // stored under them.
  auto pending = locked(library, [](detail::Connection& c) { return detail::pending_keys(c); });
  if (!pending) return std::unexpected(pending.error());
  {
    // The songs already analysed with the current features version (the
    // constant, not the library's listing version), and the failed rows.
    // Gone, with the listed keys, before the analysis starts.
    auto stored = locked(library, [](detail::Connection& c) { return detail::stored_keys(c); });
    if (!stored) return std::unexpected(stored.error());

    // An edited sheet is marked before any of its tracks goes: stopped
    // after that, the next run still analyses it.
    auto edited = edited_sheets(*stored, sheet_tracks);
    // A sheet, or its audio file, changed after its tracks were stored: its
    // tracks take the new time once analysed again.
    std::unordered_set<std::string> changed_on_disk;
    if (!modified.empty()) {
      std::unordered_map<std::string, int64_t> listed_times;
      for (const auto& [path, at] : modified) listed_times.emplace(detail::path_key(path), at);
      std::unordered_map<std::string, std::vector<const detail::StoredKeys::Analyzed*>> tracks;
      for (const auto& song : stored->analyzed) {
        if (song.sheet_key && listed_times.contains(*song.sheet_key)) tracks[*song.sheet_key].push_back(&song);
      }
      for (const auto& [key, songs] : tracks) {
        const int64_t at = listed_times[key];
        if (std::ranges::any_of(songs, [&](const auto* s) { return !s->stamp || at > *s->stamp; })) {
          edited.keys.insert(key);
          changed_on_disk.insert(key);
        }
      }
      // Every sheet analysed again, its new tracks too, takes the time
      // where its rows took their tags before it.
      for (const auto& key : edited.keys) {
        if (auto at = listed_times.find(key); at != listed_times.end()) restamps.push_back({key, {}, at->second});
      }
    }
    // A sheet with a failed track is analysed again, and its tracks MPD
    // lists but the library lacks are the failed ones. When nothing else
    // calls for it (neither the sheet nor its audio changed, none of its
    // tracks went, no stopped run left it), its analysed tracks come out
    // as they were: no change.
    for (const auto& song : stored->analyzed) {
      const auto& sheet = song.sheet_key;
      if (sheet && stored->failed_keys.contains(*sheet) && !changed_on_disk.contains(*sheet) &&
          !edited.shrunk.contains(*sheet) && !pending->contains(*sheet)) {
        unchanged.insert(song.key);
      }
    }
    if (!edited.keys.empty()) {
      std::vector<std::string> keys(pending->begin(), pending->end());
      for (const auto& key : edited.keys) {
        if (pending->insert(key).second) keys.push_back(key);
      }
      if (auto r = locked(library, [&](detail::Connection& c) { return detail::mark_pending(c, keys); }); !r) {
        return std::unexpected(r.error());
      }
    }

    // Only analysed rows of the current version go: failed songs and songs
    // of other versions stay whatever the list says. A track stays while its
    // sheet is listed and lists it.
    if (delete_everything_else) {
      const auto listed = listed_keys(paths);
      std::vector<std::string> unlisted = std::move(edited.gone_tracks);
      for (const auto& song : stored->analyzed) {
        bool is_listed = listed.contains(song.key) || (song.sheet_key && listed.contains(*song.sheet_key));
        if (!is_listed) unlisted.push_back(song.path);
      }
      if (!unlisted.empty()) {
        if (auto r = library.delete_paths(unlisted); !r) return std::unexpected(r.error());
        removed = unlisted.size();
      }
    }

    // The analysed files (no sheets) by key, for those that changed.
    std::unordered_map<std::string, const detail::StoredKeys::Analyzed*> files;
    if (!modified.empty()) {
      for (const auto& song : stored->analyzed) {
        if (!song.sheet_key) files.emplace(song.key, &song);
      }
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::string key = detail::path_key(paths[i]);
      const bool up_to_date = stored->up_to_date(key) && !pending->contains(key);
      if (up_to_date && !files.empty()) {
        auto file = files.find(key);
        auto changed_at = modified.find(paths[i].native());
        if (file != files.end() && changed_at != modified.end() && file->second->stamp &&
            changed_at->second > *file->second->stamp) {
          std::optional<double> duration = timed ? durations[i] : std::nullopt;
          if (retagged(*file->second, paths[i], changed_at->second, duration, read_tags, retags)) continue;
          // The audio changed too, or the tags cannot be read: analysed again.
          restamps.push_back({file->second->path, {}, changed_at->second});
          known.insert(key);
          to_analyze.push_back(std::move(paths[i]));
          if (timed) their_durations.push_back(durations[i]);
          continue;
        }
      }
      if (up_to_date) continue;
      if (stored->failed_keys.contains(key) || stored->sheet_keys.contains(key) ||
          stored->analyzed_keys.contains(key)) {
        known.insert(std::move(key));
      }
      to_analyze.push_back(std::move(paths[i]));
      if (timed) their_durations.push_back(durations[i]);
    }
  }
  std::vector<fs::path>().swap(paths);
  std::vector<std::optional<double>>().swap(durations);
  // New tags go in before the analysis: its rows and stamps are apart.
  auto retagged_count = locked(library, [&](detail::Connection& c) { return detail::retag_songs(c, retags); });
  if (!retagged_count) return std::unexpected(retagged_count.error());
  std::vector<detail::Retag>().swap(retags);
  const bool marked = !pending->empty();
  auto run = analysis_run(library, std::move(to_analyze), options, std::move(their_durations), batch, marked,
                          std::move(known), std::move(unchanged));
  if (!run) return run;
  run->removed = removed;
  run->changed += *retagged_count;
  if (auto r = locked(library, [&](detail::Connection& c) { return detail::move_stamps(c, restamps); }); !r) {
    return std::unexpected(r.error());
  }
  // Every key still pending was analysed now or is no longer listed.
  if (marked) {
    if (auto r = locked(library, [](detail::Connection& c) { return detail::drop_pending(c); }); !r) {
      return std::unexpected(r.error());
    }
  }
  return with_spreads(library, std::move(run));
}

Result<UpdateSummary> rescan_library(Library& library, std::vector<fs::path> paths, const UpdateOptions& options,
                                     std::vector<std::optional<double>> durations, const BatchAnalysis& batch) {
  std::unordered_set<std::string> listed = listed_keys(paths);
  std::unordered_set<std::string> known;
  std::size_t removed = 0;
  {
    // Every row whose path (or sheet) is not listed goes, whatever it holds.
    auto stored = locked(library, [](detail::Connection& c) { return detail::stored_paths(c); });
    if (!stored) return std::unexpected(stored.error());
    std::vector<std::string> unlisted;
    for (const auto& row : *stored) {
      std::string key = detail::path_key(row.sheet ? fs::path(*row.sheet) : fs::path(row.path));
      if (listed.contains(key)) {
        known.insert(std::move(key));
      } else {
        unlisted.push_back(row.path);
      }
    }
    if (!unlisted.empty()) {
      if (auto r = library.delete_paths(unlisted); !r) return std::unexpected(r.error());
      removed = unlisted.size();
    }
  }
  std::vector<std::string> keys(listed.begin(), listed.end());
  std::unordered_set<std::string>().swap(listed);
  if (auto r = locked(library, [&](detail::Connection& c) { return detail::mark_pending(c, keys); }); !r) {
    return std::unexpected(r.error());
  }
  std::vector<std::string>().swap(keys);
  auto run = analysis_run(library, std::move(paths), options, std::move(durations), batch, true, std::move(known));
  if (!run) return run;
  run->removed = removed;
  if (auto r = locked(library, [](detail::Connection& c) { return detail::drop_pending(c); }); !r) {
    return std::unexpected(r.error());
  }
  return with_spreads(library, std::move(run));
}

Result<bool> lists_none_of_the_library(Library& library, const std::vector<fs::path>& paths) {
  auto stored = locked(library, [](detail::Connection& c) { return detail::stored_keys(c); });
  if (!stored) return std::unexpected(stored.error());
  if (stored->analyzed.empty() || paths.empty()) return false;
  const auto listed = listed_keys(paths);
  for (const auto& song : stored->analyzed) {
    if (listed.contains(song.key) || (song.sheet_key && listed.contains(*song.sheet_key))) return false;
  }
  return true;
}

Result<UpdateSummary> analyze_paths(Library& library, std::vector<fs::path> paths, const UpdateOptions& options,
                                    std::vector<std::optional<double>> durations, const BatchAnalysis& batch) {
  return with_spreads(library,
                      analysis_run(library, std::move(paths), options, std::move(durations), batch, false, {}));
}

}  // namespace velmo
