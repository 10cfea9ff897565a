#pragma once
// The tool's song library: velmo's Library opened with the tool's Config,
// which it keeps beside it, and the library update run with the
// configuration's cores and memory.

#include <filesystem>
#include <optional>
#include <vector>

#include "velmix/config/config.h"
#include "velmix/error.h"
#include "velmo/library/library.h"
#include "velmo/update/timbre.h"
#include "velmo/update/update.h"

namespace velmix {

class AppLibrary : public velmo::Library {
 public:
  // Creates the configuration's folder, opens or creates the database and
  // its tables, and writes the configuration.
  static velmo::Result<AppLibrary> create(Config config);
  // Reads the configuration (default location when no path), opens the
  // database it names without creating anything, and warns when the stored
  // analyses come from several features versions.
  static velmo::Result<AppLibrary> from_config_path(std::optional<std::filesystem::path> config_path);

  const Config& config() const { return config_; }
  Config& config_mut() { return config_; }

  // velmo's update_library and analyze_paths with the configuration's
  // cores and memory budget; once an analysis ran, the configuration
  // records FEATURES_VERSION and is written.
  velmo::Result<velmo::UpdateSummary> update_library(std::vector<std::filesystem::path> paths,
                                                     bool delete_everything_else, bool show_progress_bar,
                                                     std::vector<std::optional<double>> durations = {},
                                                     const velmo::SheetTracks& sheet_tracks = {},
                                                     const velmo::ListedTimes& modified = {});
  // velmo's add_timbre_models with the configuration's cores and memory.
  velmo::Result<velmo::TimbreSummary> add_timbre_models();
  velmo::Result<velmo::UpdateSummary> rescan_library(std::vector<std::filesystem::path> paths, bool show_progress_bar,
                                                     std::vector<std::optional<double>> durations = {});
  velmo::Result<velmo::UpdateSummary> analyze_paths(std::vector<std::filesystem::path> paths, bool show_progress_bar,
                                                    std::vector<std::optional<double>> durations = {});

 private:
  AppLibrary(velmo::Library library, Config config);
  velmo::UpdateOptions update_options(bool show_progress_bar) const;
  // Records the new features version after a run that analysed songs.
  velmo::Result<velmo::UpdateSummary> after_run(velmo::Result<velmo::UpdateSummary> run);

  Config config_;
};

// A library error as the tool reports it: a database that another program
// holds locked is named, with the advice to wait; any other error as it is.
Error library_error(const velmo::VelmoError& error, const std::filesystem::path& database);

// The configuration file's path: the given one, or the default. A folder is
// refused with an error that names it.
Result<std::filesystem::path> config_file_path(const std::optional<std::filesystem::path>& config_path);

// What every command but init says when there is no configuration file
// yet: velmix was never set up here.
inline constexpr const char* NO_DATABASE_YET = "no velmix database yet: run `velmix init /path/to/music`";

// The configuration of an existing set-up, read from config_file_path: a
// missing file is NO_DATABASE_YET, any other fault the reader's error.
Result<Config> read_config(const std::optional<std::filesystem::path>& config_path);

// The library of the configuration at that path (the default one when
// none), for a subcommand that uses an existing library. Creates nothing. A
// configuration path that is a folder, and a database that is missing,
// a folder, empty, damaged or of another program, are errors that name the
// path and say how to recover.
Result<AppLibrary> open_library(const std::optional<std::filesystem::path>& config_path);

}  // namespace velmix
