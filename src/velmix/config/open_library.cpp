// Opening the tool's library for a subcommand, with errors that say which
// file is at fault and how to recover.

#include <fmt/format.h>

#include <system_error>

#include "velmix/config/library.h"
#include "velmo/core/text.h"

namespace velmix {
namespace fs = std::filesystem;

namespace {

// Turns a configuration path into an open AppLibrary, stopping at the first step that fails.
// open_library resolves the path with config_file_path, loads the configuration with read_config,
// has database_problem look at the database file on disk, and only then opens it through
// from_config_path. That order gives a missing, folder or empty database its own advice instead of
// a general read error.
std::string quoted(const fs::path& path) { return "'" + velmo::path_to_display(path) + "'"; }

// What is wrong with the database file, when something is, before SQLite
// opens it (which would create a missing file).
std::optional<std::string> database_problem(const fs::path& database, const fs::path& config) {
  std::error_code ec;
  // The status follows symbolic links, so a link whose target is gone counts as missing.
  auto status = fs::status(database, ec);
  if (!fs::exists(status)) {
    return fmt::format(
        "The database {} does not exist. Run `velmix init MPD_BASE_PATH` to make it, or set `database_path` in the "
        "configuration {} to the database's path.",
        quoted(database), quoted(config));
  }
  if (fs::is_directory(status)) {
    return fmt::format(
        "The database path {} is a folder. Set `database_path` in the configuration {} to the database file, or run "
        "`velmix init MPD_BASE_PATH` to make one.",
        quoted(database), quoted(config));
  }
  // SQLite takes a zero-length file for a valid empty database, so the size is tested here. Only
  // regular files are asked for it.
  if (fs::is_regular_file(status) && fs::file_size(database, ec) == 0 && !ec) {
    return fmt::format(
        "The database {} is empty. Run `velmix init MPD_BASE_PATH` to set it up and analyse the library.",
        quoted(database));
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> config_file_path(const std::optional<fs::path>& config_path) {
  fs::path path;
  if (config_path) {
    path = *config_path;
  } else {
    auto base = lift(velmo::BaseConfig::create(std::nullopt, std::nullopt, std::nullopt));
    if (!base) return std::unexpected(std::move(base.error()));
    path = base->config_path;
  }
  std::error_code ec;
  // A path that does not exist is no folder and passes, which leaves a missing file for the caller
  // to judge.
  if (fs::is_directory(path, ec)) {
    return error(
        fmt::format("The configuration path {} is a folder; give the path of the configuration file, such as {}.",
                    quoted(path), quoted(path / "config.json")));
  }
  return path;
}

Result<Config> read_config(const std::optional<fs::path>& config_path) {
  auto path = config_file_path(config_path);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only a definite absence gives NO_DATABASE_YET; when the lookup itself fails, ec is set and
  // Config::read goes on to report the fault.
  std::error_code ec;
  // A dangling symbolic link is a file that is missing too.
  if (!fs::exists(*path, ec) && !ec) return error(NO_DATABASE_YET);
  return lift(Config::read(*path));
}

Result<AppLibrary> open_library(const std::optional<fs::path>& config_path) {
  auto path = config_file_path(config_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto config = read_config(*path);
  if (!config) return std::unexpected(std::move(config.error()));
  const fs::path& database = config->base().database_path;
  if (auto problem = database_problem(database, *path)) return error(*problem);

  auto library = AppLibrary::from_config_path(*path);
  // Tested before the general failure below, which would otherwise tell the user to move away a
  // database that is merely locked.
  if (!library && library.error().remedy() == velmo::VelmoError::Remedy::WaitForOtherWriter) {
    return std::unexpected(library_error(library.error(), database));
  }
  if (!library) {
    return error(fmt::format(
        "The database {} cannot be read: {}. If it is damaged or not a velmix database, move it away and run "
        "`velmix init MPD_BASE_PATH` to make a new one.",
        quoted(database), library.error().message()));
  }
  return std::move(*library);
}

}  // namespace velmix
