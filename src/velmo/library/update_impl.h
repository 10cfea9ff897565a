#pragma once
// The library update of Library<C, D>: choosing what to analyse, deleting
// what is no longer listed, and storing the batch analysis's results as they
// arrive. The application instantiates it once; code that
// needs another decoder includes this header (after library_impl.h).

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "velmo/core/progress.h"
#include "velmo/core/text.h"
#include "velmo/library/library_impl.h"

namespace velmo {

template <AppConfigTrait C, Decoder D>
Result<void> Library<C, D>::update_library(const std::vector<std::filesystem::path>& paths, bool delete_everything_else,
                                           bool show_progress_bar) {
  // The songs already analysed with the current features version (the
  // constant, not the configuration's version).
  auto analyzed = analyzed_paths();
  if (!analyzed) return std::unexpected(analyzed.error());
  std::unordered_set<std::string> analyzed_keys;
  for (const auto& path : *analyzed) analyzed_keys.insert(detail::path_key(path));

  std::unordered_set<std::string> listed_keys;
  for (const auto& path : paths) listed_keys.insert(detail::path_key(path));

  // Only analysed rows of the current version go: failed songs and songs of
  // other versions stay whatever the list says.
  if (delete_everything_else) {
    std::vector<std::string> unlisted;
    for (const auto& path : *analyzed) {
      if (!listed_keys.contains(detail::path_key(path))) unlisted.push_back(path);
    }
    if (!unlisted.empty()) {
      if (auto r = delete_paths(unlisted); !r) return r;
    }
  }

  std::vector<std::filesystem::path> to_analyze;
  for (const auto& path : paths) {
    if (!analyzed_keys.contains(detail::path_key(path))) to_analyze.push_back(path);
  }
  return _analysis_run(to_analyze, show_progress_bar);
}

template <AppConfigTrait C, Decoder D>
Result<void> Library<C, D>::analyze_paths(const std::vector<std::filesystem::path>& paths, bool show_progress_bar) {
  return _analysis_run(paths, show_progress_bar);
}

// Runs on the calling thread; the analyses run on the decoder's workers. The
// connection lock is taken per stored result, never while waiting for one.
template <AppConfigTrait C, Decoder D>
Result<void> Library<C, D>::_analysis_run(const std::vector<std::filesystem::path>& paths, bool show_progress_bar) {
  namespace fs = std::filesystem;
  auto& log = logger("velmo_audio::library");

  // The pending map: path (by key) to its extra information. A path listed
  // twice is analysed once.
  struct Pending {
    fs::path path;
    nlohmann::json extra_info;
  };
  std::unordered_map<std::string, Pending> pending;
  std::vector<fs::path> order;
  for (const auto& path : paths) {
    if (pending.try_emplace(detail::path_key(path), Pending{path, nullptr}).second) order.push_back(path);
  }

  if (order.empty()) {
    log.info("No (new) songs found.");
    return {};
  }
  log.info("Analyzing {} songs, this might take some time\u2026", order.size());

  constexpr std::string_view style = "[{elapsed_precise}] {bar:40} {pos:>7}/{len:7} {wide_msg}";
  auto bar =
      show_progress_bar ? ProgressBar::create(order.size(), style, "##-") : Result<ProgressBar>(ProgressBar::hidden());
  if (!bar) return std::unexpected(bar.error());

  // CUE sheet (by key) to the JSON text of its extra information, kept once
  // the sheet's first track has taken it out of the pending map.
  std::unordered_map<std::string, std::string> cue_extra_info;
  std::size_t successes = 0, failures = 0;

  auto stream = D::analyze_paths_with_cores(std::move(order), config_.base().number_cores);
  while (auto result = stream.recv()) {
    auto& [path, outcome] = *result;
    bar->set_message("Analyzing " + path_to_display(path));

    if (outcome) {
      Song& song = *outcome;
      // A track of a sheet is filed under the sheet.
      const fs::path& key_path = song.cue_info ? song.cue_info->cue_path : song.path;
      std::string key = detail::path_key(key_path);
      nlohmann::json extra_info;
      auto it = pending.find(key);
      if (it != pending.end()) {
        extra_info = std::move(it->second.extra_info);
        pending.erase(it);
        if (song.cue_info) {
          try {
            cue_extra_info[key] = extra_info.dump();
          } catch (const nlohmann::json::exception& e) {
            return provider_error(e.what());
          }
        }
      } else if (auto cue = cue_extra_info.find(key); song.cue_info && cue != cue_extra_info.end()) {
        try {
          extra_info = nlohmann::json::parse(cue->second);
        } catch (const nlohmann::json::exception& e) {
          return provider_error(e.what());
        }
      } else {
        return provider_error(fmt::format("internal error: the analysis returned '{}', which was not asked for",
                                          path_to_display(key_path)));
      }
      if (auto r = store_song(LibrarySong{std::move(song), std::move(extra_info)}); !r) return r;
      ++successes;
    } else {
      bar->suspend([&] {
        log.error("Analysis of song '{}' failed: {} The error has been stored.", path_to_display(path),
                  outcome.error().to_string());
      });
      if (auto r = store_failed_song(path, outcome.error()); !r) return r;
      ++failures;
    }
    bar->inc(1);
  }

  std::string summary = fmt::format("Analyzed {} song(s) successfully. {} Failure(s).", successes, failures);
  bar->finish_with_message(summary);
  log.info("{}", summary);

  config_.base_mut().features_version = FEATURES_VERSION;
  return config_.write();
}

}  // namespace velmo
