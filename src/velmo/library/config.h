#pragma once
// The library's part of an application's configuration: where the
// configuration file and the database live, the features version of the
// stored analyses and the cores the analysis may use. The application adds
// its own fields and stores the whole as it likes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmo/core/error.h"

namespace velmo {

struct BaseConfig {
  std::filesystem::path config_path;
  std::filesystem::path database_path;
  uint16_t features_version = 0;
  std::size_t number_cores = 1;
  // Bytes the songs analysed at once may hold (see BatchOptions in
  // velmo/analysis/batch.h); nothing: half the physical memory.
  std::optional<uint64_t> max_memory;

  // The folder "velmo" in the user's data directory: XDG_DATA_HOME when set
  // and not empty, else ~/.local/share. Computes only; creates nothing.
  static Result<std::filesystem::path> get_default_data_folder();
  // Fills what is not given with the defaults; features_version is
  // FEATURES_VERSION. Both paths are made absolute against the working
  // directory, so that the configuration means the same from anywhere.
  // Touches no file.
  static Result<BaseConfig> create(std::optional<std::filesystem::path> config_path,
                                   std::optional<std::filesystem::path> database_path,
                                   std::optional<std::size_t> number_cores);

  bool operator==(const BaseConfig&) const = default;
};

// The path against the working directory when relative (the empty path
// stays empty); an error when the working directory cannot be known.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

}  // namespace velmo
