/*
 * Builds a library configuration from optional arguments, with defaults taken from the environment
 * and failures returned as values. BaseConfig::create settles both paths first, asking
 * get_default_data_folder for one that is not given, then passes them through absolute_path. The
 * first failure ends it, so a half-filled configuration is not handed back.
 */
#include "velmo/library/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "velmo/core/cores.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmo {
namespace fs = std::filesystem;

Result<fs::path> BaseConfig::get_default_data_folder() {
  // An empty XDG_DATA_HOME counts as unset, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return fs::path(xdg) / "velmo";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local/share" / "velmo";
  }
  return provider_error("No suitable path found to store velmo' song database. Consider specifying such a path.");
}

Result<BaseConfig> BaseConfig::create(std::optional<fs::path> config_path, std::optional<fs::path> database_path,
                                      std::optional<std::size_t> number_cores) {
  BaseConfig c;
  if (config_path) {
    c.config_path = *config_path;
  } else {
    // The folder is looked up only for a missing path: with both paths given, create works even
    // when neither XDG_DATA_HOME nor HOME is set.
    auto folder = get_default_data_folder();
    if (!folder) return std::unexpected(folder.error());
    c.config_path = *folder / "config.json";
  }
  if (database_path) {
    c.database_path = *database_path;
  } else {
    auto folder = get_default_data_folder();
    if (!folder) return std::unexpected(folder.error());
    c.database_path = *folder / "songs.db";
  }
  // Default paths need this too, since a relative XDG_DATA_HOME is accepted above: with the value
  // "data" and the working directory /w, the database path becomes /w/data/velmo/songs.db.
  for (fs::path* path : {&c.config_path, &c.database_path}) {
    auto absolute = absolute_path(*path);
    if (!absolute) return std::unexpected(absolute.error());
    *path = std::move(*absolute);
  }
  // A given count is kept as it is, 0 included.
  c.number_cores = number_cores ? *number_cores : available_cores(std::numeric_limits<std::size_t>::max());
  c.features_version = FEATURES_VERSION;
  return c;
}

Result<fs::path> absolute_path(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code ec;
  // With an error_code, a failure comes back as a value instead of an exception.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    return provider_error(
        fmt::format("could not make the path '{}' absolute: {}", path_to_display(path), ec.message()));
  }
  return absolute;
}

}  // namespace velmo
