#pragma once
// The configuration: where the configuration file and the database live,
// the features version of the stored analyses, the cores the analysis may
// use, and (for the tool) MPD's music directory. Stored as config.json.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmo/song/error.h"

namespace velmo {

struct BaseConfig {
  std::filesystem::path config_path;
  std::filesystem::path database_path;
  uint16_t features_version = 0;
  std::size_t number_cores = 1;

  // The folder "velmo" in the user's data directory: XDG_DATA_HOME when set
  // (whatever it holds), else ~/.local/share. Computes only; creates nothing.
  static Result<std::filesystem::path> get_default_data_folder();
  // Fills what is not given with the defaults; features_version is
  // FEATURES_VERSION. Touches no file.
  static Result<BaseConfig> create(std::optional<std::filesystem::path> config_path,
                                   std::optional<std::filesystem::path> database_path,
                                   std::optional<std::size_t> number_cores);

  bool operator==(const BaseConfig&) const = default;
};

// What Library needs of an application's configuration.
template <class C>
concept AppConfigTrait = requires(C c, const C cc, std::optional<std::filesystem::path> path) {
  { cc.base() } -> std::same_as<const BaseConfig&>;
  { c.base_mut() } -> std::same_as<BaseConfig&>;
  { cc.to_json() } -> std::same_as<Result<std::string>>;
  { cc.write() } -> std::same_as<Result<void>>;
  { C::read(path) } -> std::same_as<Result<C>>;
};

// The tool's configuration: the base fields plus MPD's music directory.
struct Config {
  BaseConfig library_config;
  std::filesystem::path mpd_base_path;

  const BaseConfig& base() const { return library_config; }
  BaseConfig& base_mut() { return library_config; }

  // Pretty JSON, two-space indent, keys in file order, no trailing newline.
  Result<std::string> to_json() const;
  // to_json, then replaces the file at config_path atomically (a temporary
  // file in the same folder, flushed, renamed over the old one).
  Result<void> write() const;

  // Strict parse: all five keys once each with the right types; other keys
  // are ignored.
  static Result<Config> from_json(const std::string& text);
  // Reads the file at the given path, or at the default location.
  static Result<Config> read(std::optional<std::filesystem::path> config_path);

  bool operator==(const Config&) const = default;
};

static_assert(AppConfigTrait<Config>);

}  // namespace velmo
