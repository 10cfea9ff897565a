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

#include "velmo/core/error.h"
#include "velmo/library/config.h"

namespace velmix {

using velmo::BaseConfig;

// The tool's configuration: the base fields plus MPD's music directory.
struct Config {
  BaseConfig library_config;
  std::filesystem::path mpd_base_path;

  const BaseConfig& base() const { return library_config; }
  BaseConfig& base_mut() { return library_config; }

  // Pretty JSON, two-space indent, keys in file order, no trailing newline.
  velmo::Result<std::string> to_json() const;
  // to_json, then replaces the file at config_path atomically (a temporary
  // file in the same folder, flushed, renamed over the old one).
  velmo::Result<void> write() const;

  // Strict parse: all five keys once each with the right types; other keys
  // are ignored.
  static velmo::Result<Config> from_json(const std::string& text);
  // Reads the file at the given path, or at the default location.
  static velmo::Result<Config> read(std::optional<std::filesystem::path> config_path);

  bool operator==(const Config&) const = default;
};

static_assert(velmo::AppConfigTrait<Config>);

}  // namespace velmix
