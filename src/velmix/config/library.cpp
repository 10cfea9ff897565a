/*
 * Joins a song library to the configuration it was opened with, so that the two stay in step. A
 * new one is created and its configuration then saved; an existing one is found by reading the
 * configuration first and opening the library it describes. The update, rescan and path analyses
 * take their limits from the configuration and pass their outcome through one shared step, which
 * records the features version on disk.
 */
#include "velmix/config/library.h"

#include <fmt/format.h>

#include "velmo/core/text.h"

namespace velmix {
namespace fs = std::filesystem;

AppLibrary::AppLibrary(velmo::Library library, Config config)
    : velmo::Library(std::move(library)), config_(std::move(config)) {}

velmo::Result<AppLibrary> AppLibrary::create(Config config) {
  auto library = velmo::Library::create(config.base());
  if (!library) return std::unexpected(library.error());
  // Written only once the library exists, so that a failed creation leaves no new configuration
  // file behind.
  if (auto r = config.write(); !r) return std::unexpected(r.error());
  return AppLibrary(std::move(*library), std::move(config));
}

velmo::Result<AppLibrary> AppLibrary::from_config_path(std::optional<fs::path> config_path) {
  auto config = Config::read(std::move(config_path));
  if (!config) return std::unexpected(config.error());
  auto library = velmo::Library::open(config->base());
  if (!library) return std::unexpected(library.error());
  return AppLibrary(std::move(*library), std::move(*config));
}

// Cores and memory come from the configuration at each call, so a change to it applies from the
// next run on.
velmo::UpdateOptions AppLibrary::update_options(bool show_progress_bar) const {
  return {config_.base().number_cores, config_.base().max_memory, show_progress_bar};
}

velmo::Result<velmo::TimbreSummary> AppLibrary::add_timbre_models() {
  // Does not go through after_run, so the configuration file is not written, and no progress bar
  // is shown.
  return velmo::add_timbre_models(*this, update_options(false));
}

velmo::Result<velmo::UpdateSummary> AppLibrary::after_run(velmo::Result<velmo::UpdateSummary> run) {
  // A failed run, or one that analysed nothing, is handed back as it is and the file is not
  // touched. Otherwise the version is set and saved; if saving fails, that error replaces the
  // summary, although the run itself has been done.
  if (!run || !run->analysed) return run;
  config_.base_mut().features_version = features_version();
  if (auto r = config_.write(); !r) return std::unexpected(r.error());
  return run;
}

velmo::Result<velmo::UpdateSummary> AppLibrary::update_library(std::vector<fs::path> paths, bool delete_everything_else,
                                                               bool show_progress_bar,
                                                               std::vector<std::optional<double>> durations,
                                                               const velmo::SheetTracks& sheet_tracks,
                                                               const velmo::ListedTimes& modified) {
  // The velmo:: prefix is needed: without it the name would find this member function, which hides
  // the free one. The same holds for the two methods below.
  return after_run(velmo::update_library(*this, std::move(paths), delete_everything_else,
                                         update_options(show_progress_bar), std::move(durations), velmo::ffmpeg_batch,
                                         sheet_tracks, modified));
}

velmo::Result<velmo::UpdateSummary> AppLibrary::rescan_library(std::vector<fs::path> paths, bool show_progress_bar,
                                                               std::vector<std::optional<double>> durations) {
  return after_run(
      velmo::rescan_library(*this, std::move(paths), update_options(show_progress_bar), std::move(durations)));
}

velmo::Result<velmo::UpdateSummary> AppLibrary::analyze_paths(std::vector<fs::path> paths, bool show_progress_bar,
                                                              std::vector<std::optional<double>> durations) {
  return after_run(
      velmo::analyze_paths(*this, std::move(paths), update_options(show_progress_bar), std::move(durations)));
}

Error library_error(const velmo::VelmoError& error, const fs::path& database) {
  // Only the remedy of waiting for another writer gets its own message, which names the database;
  // other errors are converted as they are.
  if (error.remedy() != velmo::VelmoError::Remedy::WaitForOtherWriter) return from_velmo(error);
  return Error(fmt::format(
      "The database '{}' is busy: another velmix or sqlite3 is writing to it. Try again once it has finished.",
      velmo::path_to_display(database)));
}

}  // namespace velmix
