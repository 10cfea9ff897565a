#pragma once
// The configuration: where the configuration file and the database live,
// the features version of the stored analyses, the cores the analysis may
// use, and (for the tool) MPD's music directory. Stored as config.json.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velmo/core/error.h"
#include "velmo/library/config.h"

namespace velmix {

using velmo::BaseConfig;

// The most cores an analysis may be given: more than any machine has. The
// command line and config.json refuse more alike.
inline constexpr std::size_t MAX_NUMBER_CORES = 1024;

// The tool's configuration: the base fields plus MPD's music directory,
// and the playlist rules of an optional "rules" object (read by the
// options, velmix/options/settings.h, as the command line's are).
struct Config {
  BaseConfig library_config;
  std::filesystem::path mpd_base_path;
  // The "rules" object as the file holds it (null when it has none): written
  // back as it was read, so that keys a later version adds to it survive.
  nlohmann::json rules_object{};
  // The numbers with a decimal point or an exponent written directly in
  // the "rules" object, by key, as the file writes them: their value alone
  // does not tell 1e3 from 1000.0, and a duration is read from its text as
  // the command line reads it.
  std::map<std::string, std::string> rules_number_texts{};
  // The settings of `velmix autoqueue` ("autoqueue"), when the file has
  // them: an object kept as it was read, its keys checked by the service.
  std::optional<nlohmann::json> autoqueue = std::nullopt;
  // The top-level keys this version does not know, with their values as
  // read: written back untouched, so that a later version's keys survive
  // a run of this one.
  nlohmann::json other_keys = nlohmann::json::object();

  const BaseConfig& base() const { return library_config; }
  BaseConfig& base_mut() { return library_config; }

  // Pretty JSON, two-space indent, keys in file order, no trailing newline;
  // then "rules" and "autoqueue" when the configuration has them, and last
  // the keys it does not know.
  velmo::Result<std::string> to_json() const;
  // to_json, then replaces the file at config_path atomically (a temporary
  // file in the same folder, flushed, renamed over the old one).
  velmo::Result<void> write() const;

  // Strict parse: all five keys once each with the right types
  // ("number_cores" from 1 to MAX_NUMBER_CORES), and "rules" and
  // "autoqueue" objects when present (their keys are checked where they
  // are read); other keys are kept as they are (other_keys).
  static velmo::Result<Config> from_json(const std::string& text);
  // Reads the file at the given path, or at the default location.
  static velmo::Result<Config> read(std::optional<std::filesystem::path> config_path);

  bool operator==(const Config&) const = default;
};

// How a configuration message names the type of a JSON value: "a string",
// "an integer", "a floating point number", "a boolean", "null", "an array"
// or "an object".
const char* json_type_name(const nlohmann::json& value);

}  // namespace velmix
