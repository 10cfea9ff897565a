/*
 * Turns the text of config.json into a Config and back, and moves that text from and to the disk.
 * Reading goes from the file to a UTF-8 check, then to a parsed tree from which the fields are
 * taken; when there are rules, a second pass over the same text collects how their numbers were
 * spelled. Writing builds the text in full before the old file is touched. Keys that are not known
 * travel through both directions beside the known ones, and the first problem found is returned as
 * an error.
 */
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
#include <map>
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
  // A path may hold any bytes, but nlohmann's dump throws on a string that is not UTF-8. Checking
  // first turns that into an ordinary error.
  for (const fs::path* p : {&library_config.config_path, &library_config.database_path, &mpd_base_path}) {
    if (!is_valid_utf8(p->native())) return provider_error("path contains invalid UTF-8 characters");
  }
  // ordered_json keeps the order of insertion, where plain json would sort the keys, so the order
  // of these statements is the order in the file.
  nlohmann::ordered_json j;
  j["config_path"] = library_config.config_path.native();
  j["database_path"] = library_config.database_path.native();
  j["features_version"] = library_config.features_version;
  j["number_cores"] = library_config.number_cores;
  // Written only when set, so that a configuration without it stays as it was.
  if (library_config.max_memory) j["max_memory"] = *library_config.max_memory;
  j["mpd_base_path"] = mpd_base_path.native();
  // Numbers are written from their values, not from rules_number_texts: 1e3 in the file comes back
  // as 1000.0.
  if (!rules_object.is_null()) j["rules"] = rules_object;
  if (autoqueue) j["autoqueue"] = *autoqueue;
  for (const auto& [key, value] : other_keys.items()) {
    // A key already written above wins, so an unknown key can never overwrite a field of the
    // configuration.
    if (!j.contains(key)) j[key] = value;
  }
  return j.dump(2);
}

velmo::Result<void> Config::write() const {
  auto text = to_json();
  // A configuration that cannot be turned into text leaves the file on disk as it was.
  if (!text) return std::unexpected(text.error());
  const fs::path& target = library_config.config_path;
  auto replaced = replace_file(target, *text, target.filename().native() + ".tmp-XXXXXX");
  if (replaced) return {};
  // Only a failed rename is reported as a failure to replace; a failure at any other step counts
  // as one to write.
  const char* what = replaced.error().step == ReplaceFileError::Step::Rename ? "could not replace configuration file"
                                                                             : "could not write configuration file";
  return provider_error(
      fmt::format("{} '{}': {}", what, path_to_display(target), std::strerror(replaced.error().code)));
}

const char* json_type_name(const nlohmann::json& v) {
  if (v.is_string()) return "a string";
  // nlohmann stores a non-negative integer as unsigned and a negative one as signed; both are "an
  // integer" to the user.
  if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
  if (v.is_number_float()) return "a floating point number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

namespace {

// The top-level object of config.json, parsed: duplicate keys are refused
// (nlohmann would keep the last), and so is anything but an object.
Result<nlohmann::json> parse_object(const std::string& text) {
  std::set<std::string> seen;
  std::string duplicate;
  // Depth 1 is the top-level object, so a key repeated inside "rules" is not refused here. The
  // callback returns true for everything and so drops nothing from the tree; it only notes the
  // first repeated key, which is reported once the whole text has proved to be valid JSON.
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
    return provider_error(fmt::format("invalid configuration: expected an object, found {}", json_type_name(j)));
  }
  return j;
}

// Keeps the text of each number with a decimal point or an exponent that
// stands directly in the top-level "rules" object, by key (the last one of
// a key written twice, as the parsed object keeps it).
class RuleNumberTexts final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RuleNumberTexts(std::map<std::string, std::string>& out) : out_(out) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // The parser hands over the number's own text beside its value. In {"rules": {"a": 1e3, "b": 2,
  // "c": [1.5]}} only a is kept, as "1e3": 2 arrives as an integer, and 1.5 stands at depth 3. An
  // integer too large for 64 bits is parsed as a float, so it is kept too.
  bool number_float(number_float_t, const string_t& text) override {
    if (in_rules_ && depth_ == 2) out_[key_] = text;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    // The depth counts arrays as well as objects, so 2 means a container directly under the top
    // level, and top_key_ is then the key it belongs to.
    if (depth_ == 2 && top_key_ == "rules") in_rules_ = true;
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override { return end(); }
  bool key(string_t& key) override {
    // Keys deeper than 2 are ignored, since only numbers at depth 2 are recorded.
    if (depth_ == 1) top_key_ = key;
    if (depth_ == 2) key_ = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool end() {
    // Must come before the decrement: the depth still counts the container that is closing, and at
    // 2 that is the one that may have set the flag.
    if (depth_ == 2) in_rules_ = false;
    --depth_;
    return true;
  }

  std::map<std::string, std::string>& out_;
  int depth_ = 0;
  std::string top_key_, key_;
  bool in_rules_ = false;
};

// The texts of a configuration that parse_object has read whole.
std::map<std::string, std::string> number_texts_of_rules(const std::string& text) {
  std::map<std::string, std::string> out;
  RuleNumberTexts handler(out);
  // The result is not looked at, because parse_object has already accepted this same text.
  nlohmann::json::sax_parse(text, &handler);
  return out;
}

// The required fields of the top-level object, each of its type.
class Fields {
 public:
  // Keeps a reference, and field() returns pointers into the object, so the parsed JSON must
  // outlive both.
  explicit Fields(const nlohmann::json& object) : j_(object) {}

  // A key whose value is null counts as present; it is the type check of the callers that refuses
  // it.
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
          fmt::format("invalid configuration: invalid type for `{}`: {}, expected a string", key, json_type_name(**v)));
    }
    return fs::path((*v)->get<std::string>());
  }

  // Accepts integers only: 4.0 is a floating point number to the parser and is refused, though its
  // value is whole.
  Result<uint64_t> unsigned_field(const char* key, uint64_t min, uint64_t max) const {
    auto v = field(key);
    if (!v) return std::unexpected(v.error());
    const nlohmann::json& n = **v;
    if (!(n.is_number_unsigned() || n.is_number_integer())) {
      return provider_error(
          fmt::format("invalid configuration: invalid type for `{}`: {}, expected an integer", key, json_type_name(n)));
    }
    // is_number_integer is true for unsigned values too, hence the second test. A negative number
    // must be caught before the conversion below: -1 would become 18446744073709551615, which the
    // limit of max_memory lets through.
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
  // The fields are checked in this order, so with several mistakes in the file the message names
  // the first one here, not the first in the text.
  auto config_path = fields.string_field("config_path");
  if (!config_path) return std::unexpected(config_path.error());
  auto database_path = fields.string_field("database_path");
  if (!database_path) return std::unexpected(database_path.error());
  // The upper limit makes the later cast to uint16_t exact: 65535 passes, 65536 is refused.
  auto version = fields.unsigned_field("features_version", 0, std::numeric_limits<uint16_t>::max());
  if (!version) return std::unexpected(version.error());
  auto cores = fields.unsigned_field("number_cores", 1, MAX_NUMBER_CORES);
  if (!cores) return std::unexpected(cores.error());
  auto mpd_base_path = fields.string_field("mpd_base_path");
  if (!mpd_base_path) return std::unexpected(mpd_base_path.error());
  // Optional, but checked like the others once the key is there: 0 and null are errors, not ways
  // to say that no limit is set.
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
  // Without the key, rules_object stays null, which is how to_json knows not to write one.
  if (auto it = j.find("rules"); it != j.end()) {
    if (!it->is_object()) {
      return provider_error(
          fmt::format("invalid configuration: invalid type for `rules`: {}, expected an object", json_type_name(*it)));
    }
    c.rules_object = *it;
    // The tree has lost the spelling of the numbers, so the whole text is read again for it.
    c.rules_number_texts = number_texts_of_rules(text);
  }
  if (auto it = j.find("autoqueue"); it != j.end()) {
    if (!it->is_object()) {
      return provider_error(fmt::format("invalid configuration: invalid type for `autoqueue`: {}, expected an object",
                                        json_type_name(*it)));
    }
    c.autoqueue = *it;
  }
  // Must name each key that the code above reads. One left out would also land in other_keys, and
  // to_json would bring its old value back after the field itself had been unset.
  static const std::set<std::string> known = {"config_path",  "database_path", "features_version",
                                              "number_cores", "max_memory",    "mpd_base_path",
                                              "rules",        "autoqueue"};
  for (const auto& [key, value] : j.items()) {
    if (!known.contains(key)) c.other_keys[key] = value;
  }
  return c;
}

velmo::Result<Config> Config::read(std::optional<fs::path> config_path) {
  fs::path path;
  if (config_path) {
    path = *config_path;
  } else {
    // Made only for the default location of the configuration file; its other fields are not used.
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
  // Asks about the open descriptor, not the path, so the file checked is the very one that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return unreadable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  std::string text;
  char chunk[1 << 16];
  // A read may return less than a full chunk, so only 0 means the end. One interrupted by a signal
  // has read nothing and is tried again.
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // Checked here so that the message can name the file, which from_json does not know.
  if (!is_valid_utf8(text)) {
    return provider_error(fmt::format("could not read configuration file '{}': stream did not contain valid UTF-8",
                                      path_to_display(path)));
  }
  return from_json(text);
}

}  // namespace velmix
