#include "velmix/config/config.h"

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

#include "velmo/core/decoder.h"
#include "velmo/core/fd.h"
#include "velmo/core/replace_file.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmix {
using namespace velmo;
namespace fs = std::filesystem;

velmo::Result<std::string> Config::to_json() const {
  for (const fs::path* p : {&library_config.config_path, &library_config.database_path, &mpd_base_path}) {
    if (!is_valid_utf8(p->native())) return provider_error("path contains invalid UTF-8 characters");
  }
  nlohmann::ordered_json j;
  j["config_path"] = library_config.config_path.native();
  j["database_path"] = library_config.database_path.native();
  j["features_version"] = library_config.features_version;
  j["number_cores"] = library_config.number_cores;
  // Written only when set, so that a configuration without it stays as it was.
  if (library_config.max_memory) j["max_memory"] = *library_config.max_memory;
  j["mpd_base_path"] = mpd_base_path.native();
  if (!rules_object.is_null()) j["rules"] = rules_object;
  if (autoqueue) j["autoqueue"] = *autoqueue;
  for (const auto& [key, value] : other_keys.items()) {
    if (!j.contains(key)) j[key] = value;
  }
  return j.dump(2);
}

velmo::Result<void> Config::write() const {
  auto text = to_json();
  if (!text) return std::unexpected(text.error());
  const fs::path& target = library_config.config_path;
  auto replaced = replace_file(target, *text, target.filename().native() + ".tmp-XXXXXX");
  if (replaced) return {};
  const char* what = replaced.error().step == ReplaceFileError::Step::Rename ? "could not replace configuration file"
                                                                             : "could not write configuration file";
  return provider_error(
      fmt::format("{} '{}': {}", what, path_to_display(target), std::strerror(replaced.error().code)));
}

namespace {

const char* type_name(const nlohmann::json& v) {
  if (v.is_string()) return "a string";
  if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
  if (v.is_number_float()) return "a floating point number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

// The top-level object of config.json, parsed: duplicate keys are refused
// (nlohmann would keep the last), and so is anything but an object.
Result<nlohmann::json> parse_object(const std::string& text) {
  std::set<std::string> seen;
  std::string duplicate;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, callback);
  } catch (const nlohmann::json::exception& e) {
    return provider_error(fmt::format("invalid configuration: {}", e.what()));
  }
  if (!duplicate.empty()) return provider_error(fmt::format("invalid configuration: duplicate field `{}`", duplicate));
  if (!j.is_object()) {
    return provider_error(fmt::format("invalid configuration: expected an object, found {}", type_name(j)));
  }
  return j;
}

// The required fields of the top-level object, each of its type.
class Fields {
 public:
  explicit Fields(const nlohmann::json& object) : j_(object) {}

  Result<const nlohmann::json*> field(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end()) return provider_error(fmt::format("invalid configuration: missing field `{}`", key));
    return &*it;
  }

  Result<fs::path> string_field(const char* key) const {
    auto v = field(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) {
      return provider_error(
          fmt::format("invalid configuration: invalid type for `{}`: {}, expected a string", key, type_name(**v)));
    }
    return fs::path((*v)->get<std::string>());
  }

  Result<uint64_t> unsigned_field(const char* key, uint64_t min, uint64_t max) const {
    auto v = field(key);
    if (!v) return std::unexpected(v.error());
    const nlohmann::json& n = **v;
    if (!(n.is_number_unsigned() || n.is_number_integer())) {
      return provider_error(
          fmt::format("invalid configuration: invalid type for `{}`: {}, expected an integer", key, type_name(n)));
    }
    if (n.is_number_integer() && !n.is_number_unsigned() && n.get<int64_t>() < 0) {
      return provider_error(
          fmt::format("invalid configuration: invalid value for `{}`: {}, expected an integer from {} to {}", key,
                      n.dump(), min, max));
    }
    uint64_t value = n.get<uint64_t>();
    if (value < min || value > max) {
      return provider_error(
          fmt::format("invalid configuration: invalid value for `{}`: {}, expected an integer from {} to {}", key,
                      value, min, max));
    }
    return value;
  }

 private:
  const nlohmann::json& j_;
};

}  // namespace

velmo::Result<Config> Config::from_json(const std::string& text) {
  auto parsed = parse_object(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& j = *parsed;
  const Fields fields(j);

  Config c;
  auto config_path = fields.string_field("config_path");
  if (!config_path) return std::unexpected(config_path.error());
  auto database_path = fields.string_field("database_path");
  if (!database_path) return std::unexpected(database_path.error());
  auto version = fields.unsigned_field("features_version", 0, std::numeric_limits<uint16_t>::max());
  if (!version) return std::unexpected(version.error());
  auto cores = fields.unsigned_field("number_cores", 1, MAX_NUMBER_CORES);
  if (!cores) return std::unexpected(cores.error());
  auto mpd_base_path = fields.string_field("mpd_base_path");
  if (!mpd_base_path) return std::unexpected(mpd_base_path.error());
  if (j.contains("max_memory")) {
    auto max_memory = fields.unsigned_field("max_memory", 1, std::numeric_limits<uint64_t>::max());
    if (!max_memory) return std::unexpected(max_memory.error());
    c.library_config.max_memory = *max_memory;
  }
  c.library_config.config_path = std::move(*config_path);
  c.library_config.database_path = std::move(*database_path);
  c.library_config.features_version = static_cast<uint16_t>(*version);
  c.library_config.number_cores = static_cast<std::size_t>(*cores);
  c.mpd_base_path = std::move(*mpd_base_path);
  if (auto it = j.find("rules"); it != j.end()) {
    auto rules = rules_from_json(*it);
    if (!rules) return std::unexpected(rules.error());
    c.rules = std::move(*rules);
    c.rules_object = *it;
  }
  if (auto it = j.find("autoqueue"); it != j.end()) {
    if (!it->is_object()) {
      return provider_error(
          fmt::format("invalid configuration: invalid type for `autoqueue`: {}, expected an object", type_name(*it)));
    }
    c.autoqueue = *it;
  }
  static const std::set<std::string> known = {"config_path",  "database_path", "features_version",
                                              "number_cores", "max_memory",    "mpd_base_path",
                                              "rules",        "autoqueue"};
  for (const auto& [key, value] : j.items()) {
    if (!known.contains(key)) c.other_keys[key] = value;
  }
  return c;
}

velmo::Result<velmo::PlaylistRules> rules_from_json(const nlohmann::json& object) {
  // "invalid type for `rules.artist_gap`: a string, expected an integer"
  auto invalid = [](const std::string& key, std::string_view what, std::string_view detail) {
    return provider_error(fmt::format("invalid configuration: invalid {} for `rules.{}`: {}", what, key, detail));
  };
  if (!object.is_object()) {
    return provider_error(
        fmt::format("invalid configuration: invalid type for `rules`: {}, expected an object", type_name(object)));
  }
  velmo::PlaylistRules rules;
  auto texts = [&](const char* key, std::vector<std::string>& into) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_array()) return invalid(key, "type", fmt::format("{}, expected a list of texts", type_name(*it)));
    for (const nlohmann::json& item : *it) {
      if (!item.is_string())
        return invalid(key, "type", fmt::format("a list holding {}, expected texts", type_name(item)));
      if (item.get_ref<const std::string&>().empty()) return invalid(key, "value", "an empty text, expected a name");
      into.push_back(item.get<std::string>());
    }
    return {};
  };
  auto seconds = [&](const char* key, std::optional<double>& into) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_number()) return invalid(key, "type", fmt::format("{}, expected a number of seconds", type_name(*it)));
    const double value = it->get<double>();
    if (!(value >= 0))
      return invalid(key, "value", fmt::format("{}, expected a number of seconds from 0 on", it->dump()));
    into = value;
    return {};
  };
  auto count = [&](const char* key, std::size_t& into, std::size_t min) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!(it->is_number_unsigned() || it->is_number_integer())) {
      return invalid(key, "type", fmt::format("{}, expected an integer", type_name(*it)));
    }
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) {
      return invalid(key, "value", fmt::format("{}, expected an integer from {} on", it->dump(), min));
    }
    const auto value = it->get<uint64_t>();
    if (value < min || value > std::numeric_limits<std::size_t>::max()) {
      return invalid(key, "value", fmt::format("{}, expected an integer from {} on", it->dump(), min));
    }
    into = static_cast<std::size_t>(value);
    return {};
  };
  for (auto ok : {texts("exclude_artist", rules.exclude_artist), texts("exclude_album", rules.exclude_album),
                  texts("exclude_genre", rules.exclude_genre), texts("exclude_path", rules.exclude_path),
                  seconds("min_duration", rules.min_duration), seconds("max_duration", rules.max_duration),
                  count("artist_gap", rules.artist_gap, 0), count("album_gap", rules.album_gap, 0),
                  count("variety", rules.variety, 1)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  if (rules.min_duration && rules.max_duration && *rules.min_duration > *rules.max_duration) {
    return invalid("min_duration", "value",
                   fmt::format("{}, above `rules.max_duration` ({})", *rules.min_duration, *rules.max_duration));
  }
  return rules;
}

velmo::Result<Config> Config::read(std::optional<fs::path> config_path) {
  fs::path path;
  if (config_path) {
    path = *config_path;
  } else {
    auto base = BaseConfig::create(std::nullopt, std::nullopt, std::nullopt);
    if (!base) return std::unexpected(base.error());
    path = base->config_path;
  }
  auto unreadable = [&](const std::string& why) {
    return provider_error(fmt::format("could not read configuration file '{}': {}", path_to_display(path), why));
  };
  // O_NONBLOCK so that a FIFO does not wait for a writer; anything but a
  // regular file is then refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unreadable(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  std::string text;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    return provider_error(fmt::format("could not read configuration file '{}': stream did not contain valid UTF-8",
                                      path_to_display(path)));
  }
  return from_json(text);
}

}  // namespace velmix
