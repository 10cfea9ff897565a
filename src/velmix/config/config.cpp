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
  j["mpd_base_path"] = mpd_base_path.native();
  return j.dump(2);
}

velmo::Result<void> Config::write() const {
  auto text = to_json();
  if (!text) return std::unexpected(text.error());
  const fs::path& target = library_config.config_path;
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string tmpl = (folder / (target.filename().native() + ".tmp-XXXXXX")).native();
  int fd = mkstemp(tmpl.data());
  auto os_error = [&](const char* what) {
    return provider_error(fmt::format("{} '{}': {}", what, path_to_display(target), std::strerror(errno)));
  };
  if (fd < 0) return os_error("could not write configuration file");
  // Same permissions as a file created in the ordinary way.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  const char* data = text->data();
  std::size_t left = text->size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = os_error("could not write configuration file");
      ::close(fd);
      ::unlink(tmpl.c_str());
      return err;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = os_error("could not write configuration file");
    ::unlink(tmpl.c_str());
    return err;
  }
  if (std::rename(tmpl.c_str(), target.c_str()) != 0) {
    auto err = os_error("could not replace configuration file");
    ::unlink(tmpl.c_str());
    return err;
  }
  return {};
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

}  // namespace

velmo::Result<Config> Config::from_json(const std::string& text) {
  // Duplicate keys of the top-level object are refused; nlohmann would keep the last.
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
  auto field = [&](const char* key) -> Result<const nlohmann::json*> {
    auto it = j.find(key);
    if (it == j.end()) return provider_error(fmt::format("invalid configuration: missing field `{}`", key));
    return &*it;
  };
  auto string_field = [&](const char* key) -> Result<fs::path> {
    auto v = field(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) {
      return provider_error(
          fmt::format("invalid configuration: invalid type for `{}`: {}, expected a string", key, type_name(**v)));
    }
    return fs::path((*v)->get<std::string>());
  };
  auto unsigned_field = [&](const char* key, uint64_t min, uint64_t max) -> Result<uint64_t> {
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
  };

  Config c;
  auto config_path = string_field("config_path");
  if (!config_path) return std::unexpected(config_path.error());
  auto database_path = string_field("database_path");
  if (!database_path) return std::unexpected(database_path.error());
  auto version = unsigned_field("features_version", 0, std::numeric_limits<uint16_t>::max());
  if (!version) return std::unexpected(version.error());
  auto cores = unsigned_field("number_cores", 1, std::numeric_limits<std::size_t>::max());
  if (!cores) return std::unexpected(cores.error());
  auto mpd_base_path = string_field("mpd_base_path");
  if (!mpd_base_path) return std::unexpected(mpd_base_path.error());
  c.library_config.config_path = std::move(*config_path);
  c.library_config.database_path = std::move(*database_path);
  c.library_config.features_version = static_cast<uint16_t>(*version);
  c.library_config.number_cores = static_cast<std::size_t>(*cores);
  c.mpd_base_path = std::move(*mpd_base_path);
  return c;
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return provider_error(
        fmt::format("could not read configuration file '{}': {}", path_to_display(path), std::strerror(errno)));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return provider_error(fmt::format("could not read configuration file '{}'", path_to_display(path)));
  }
  std::string text = buffer.str();
  if (!is_valid_utf8(text)) {
    return provider_error(fmt::format("could not read configuration file '{}': stream did not contain valid UTF-8",
                                      path_to_display(path)));
  }
  return from_json(text);
}

}  // namespace velmix
