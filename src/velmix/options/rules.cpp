// The playlist rule options, and the rules in force: the configuration's,
// then the options over them.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/config.h"
#include "velmix/options/number.h"
#include "velmix/options/settings.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// Stops at the first empty name. An empty list passes, which is how an option that was not given
// looks.
Result<void> check_names(const char* option, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty()) return error(fmt::format("{} needs a name, not an empty text.", option));
  }
  return {};
}

// The keys of the configuration's "rules" that this version reads.
constexpr std::string_view kRuleKeys[] = {"exclude_artist", "exclude_album", "exclude_genre", "exclude_path",
                                          "min_duration",   "max_duration",  "artist_gap",    "album_gap",
                                          "variety",        "min_rating",    "rated_only",    "exclude_disliked",
                                          "prefer_rated"};

// How many letters to insert, delete or replace to turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual table is enough: before each pass, `row[j]` is the distance from the
  // letters of `a` read so far to the first `j` letters of `b`. With none read, that is `j`
  // insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the value up and to the left, which the row is about to overwrite.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of deleting a letter, inserting one, or keeping or replacing one. "varety"
      // against "variety" ends at 1, for the missing "i".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A key the rules do not know is kept in the file (a later version may
// read it) but does nothing here: most often a misspelling, so it is said,
// with the key it is closest to when one is only a few letters away.
void warn_unknown_rule_keys(const nlohmann::json& object) {
  // A missing "rules" is null and has no keys to check.
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(kRuleKeys, key) != std::end(kRuleKeys)) continue;
    std::string_view closest;
    // Starting at 3 with a strict comparison lets through only distances of 1 or 2. On a tie the
    // key listed first in `kRuleKeys` wins.
    std::size_t best = 3;
    for (std::string_view known : kRuleKeys) {
      if (const std::size_t d = edit_distance(key, known); d < best) {
        best = d;
        closest = known;
      }
    }
    const std::string hint = closest.empty() ? std::string() : fmt::format(" (did you mean \"{}\"?)", closest);
    // The key is the user's own text, so it goes through `printable` before it reaches the log.
    velmo::logger("velmix").warn("The configuration's \"rules\" has no key \"{}\": it is ignored{}.",
                                 velmo::printable(key), hint);
  }
}

}  // namespace

// Reads each key through a small reader for its type. A reader leaves its target alone when the
// key is absent, so the defaults of `PlaylistRules` stand, and its error names the key. Unknown
// keys are not looked at here; `warn_unknown_rule_keys` reports them.
Result<velmo::PlaylistRules> rules_from_file(const nlohmann::json& object,
                                             const std::map<std::string, std::string>& number_texts) {
  // "invalid type for `rules.artist_gap`: a string, expected an integer"
  // Said as the library says a bad value elsewhere in the file.
  auto invalid = [](const std::string& key, std::string_view what, std::string_view detail) {
    return provider_failure(fmt::format("invalid configuration: invalid {} for `rules.{}`: {}", what, key, detail));
  };
  velmo::PlaylistRules rules;
  // No "rules" at all is valid and gives the defaults.
  if (object.is_null()) return rules;
  if (!object.is_object()) {
    return provider_failure(
        fmt::format("invalid configuration: invalid type for `rules`: {}, expected an object", json_type_name(object)));
  }
  // A number as the file writes it.
  auto text_of = [&](const std::string& key, const nlohmann::json& value) {
    // The text as written is preferred because a parsed number may print differently. Without one,
    // the JSON value's own printing is used.
    auto it = number_texts.find(key);
    return it != number_texts.end() ? it->second : value.dump();
  };
  auto texts = [&](const char* key, std::vector<std::string>& into) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_array()) return invalid(key, "type", fmt::format("{}, expected a list of texts", json_type_name(*it)));
    for (const nlohmann::json& item : *it) {
      // Type and emptiness are tested for each item, so one bad item refuses the whole list.
      if (!item.is_string())
        return invalid(key, "type", fmt::format("a list holding {}, expected texts", json_type_name(item)));
      if (item.get_ref<const std::string&>().empty()) return invalid(key, "value", "an empty text, expected a name");
      into.push_back(item.get<std::string>());
    }
    return {};
  };
  // Read from the text as --min-duration and --max-duration read theirs:
  // digits and a decimal part, no exponent.
  auto seconds = [&](const char* key, std::optional<double>& into) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_number())
      return invalid(key, "type", fmt::format("{}, expected a number of seconds", json_type_name(*it)));
    // The JSON type only shows that the value is a number; its text decides. A value written as
    // 1e3 is a JSON number, but `seconds_value` refuses that text.
    const std::string text = text_of(key, *it);
    into = seconds_value(text);
    if (!into) return invalid(key, "value", fmt::format("{}, expected a number of seconds from 0 on", text));
    return {};
  };
  // Read from the text as the gap and variety options read theirs.
  auto count = [&](const char* key, std::size_t& into, std::size_t min) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    // A negative integer passes this type test and is refused below as a bad value, so the message
    // speaks of the range and not of the type.
    if (!(it->is_number_unsigned() || it->is_number_integer())) {
      return invalid(key, "type", fmt::format("{}, expected an integer", json_type_name(*it)));
    }
    const std::string text = text_of(key, *it);
    const auto value = parse_unsigned<std::size_t>(text);
    // `min` differs by key: a gap may be 0, while "variety" starts at 1.
    if (!value || *value < min) {
      return invalid(key, "value", fmt::format("{}, expected an integer from {} on", text, min));
    }
    into = *value;
    return {};
  };
  auto flag = [&](const char* key, bool& into) -> Result<void> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_boolean()) return invalid(key, "type", fmt::format("{}, expected true or false", json_type_name(*it)));
    into = it->get<bool>();
    return {};
  };
  // As --min-rating reads its value: a whole number from 0 to 10.
  auto rating = [&](const char* key, std::optional<int>& into) -> Result<void> {
    std::size_t value = 0;
    // Tested before `count`, which reports success for an absent key. Without this, a missing
    // "min_rating" would become a minimum of 0 instead of staying unset.
    if (!object.contains(key)) return {};
    if (auto ok = count(key, value, 0); !ok) return ok;
    // `count` checks only the lower bound, so the upper one is checked here, before the value is
    // narrowed to `int`.
    if (value > static_cast<std::size_t>(velmo::MAX_RATING)) {
      return invalid(key, "value", fmt::format("{}, expected a rating from 0 to 10", value));
    }
    into = static_cast<int>(value);
    return {};
  };
  // The whole list is built before the loop starts, so all four readers run, left to right, and
  // the first failure in list order is the one reported. Reordering the entries changes which
  // error a file with several mistakes gives.
  for (auto ok : {rating("min_rating", rules.min_rating), flag("rated_only", rules.rated_only),
                  flag("exclude_disliked", rules.exclude_disliked), flag("prefer_rated", rules.prefer_rated)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  for (auto ok : {texts("exclude_artist", rules.exclude_artist), texts("exclude_album", rules.exclude_album),
                  texts("exclude_genre", rules.exclude_genre), texts("exclude_path", rules.exclude_path),
                  seconds("min_duration", rules.min_duration), seconds("max_duration", rules.max_duration),
                  count("artist_gap", rules.artist_gap, 0), count("album_gap", rules.album_gap, 0),
                  count("variety", rules.variety, 1)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  // Checked once both are read. Equal bounds are allowed.
  if (rules.min_duration && rules.max_duration && *rules.min_duration > *rules.max_duration) {
    return invalid("min_duration", "value",
                   fmt::format("{}, above `rules.max_duration` ({})", *rules.min_duration, *rules.max_duration));
  }
  return rules;
}

// Checks the options on their own, without the configuration. Anything not given stays empty in
// the result, and `rules_in_force` relies on that to tell "not given" from a value such as 0.
Result<RuleOptions> parse_rule_options(const RuleArgs& args) {
  RuleOptions options;
  options.no_rules = args.no_rules;
  for (auto ok :
       {check_names("--exclude-artist", args.exclude_artist), check_names("--exclude-album", args.exclude_album),
        check_names("--exclude-genre", args.exclude_genre), check_names("--exclude-path", args.exclude_path)}) {
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  // The lists are copied only after all four have passed the check for empty names.
  options.lists.exclude_artist = args.exclude_artist;
  options.lists.exclude_album = args.exclude_album;
  options.lists.exclude_genre = args.exclude_genre;
  options.lists.exclude_path = args.exclude_path;

  // Two layers are at work here: `min` itself says whether the text was valid, and `*min` whether
  // the option was given.
  auto min = parse_seconds("--min-duration", args.min_duration);
  if (!min) return std::unexpected(std::move(min.error()));
  auto max = parse_seconds("--max-duration", args.max_duration);
  if (!max) return std::unexpected(std::move(max.error()));
  const char* songs = "a whole number of songs from 0 on";
  auto artist_gap = parse_count("--artist-gap", args.artist_gap, 0, songs);
  if (!artist_gap) return std::unexpected(std::move(artist_gap.error()));
  auto album_gap = parse_count("--album-gap", args.album_gap, 0, songs);
  if (!album_gap) return std::unexpected(std::move(album_gap.error()));
  auto variety = parse_count("--variety", args.variety, 1, "a whole number of songs from 1 on");
  if (!variety) return std::unexpected(std::move(variety.error()));
  auto seed = parse_count("--random-seed", args.random_seed, 0, "a whole number");
  if (!seed) return std::unexpected(std::move(seed.error()));
  // These copy the inner optional, so an option left out remains unset and does not become 0.
  options.min_duration = *min;
  options.max_duration = *max;
  options.artist_gap = *artist_gap;
  options.album_gap = *album_gap;
  options.variety = *variety;
  options.random_seed = *seed;
  auto rating =
      parse_count("--min-rating", args.min_rating, 0, "a whole number from 0 to 10 (a client's 5 stars are 10)");
  if (!rating) return std::unexpected(std::move(rating.error()));
  // `parse_count` has no upper limit, so a number such as 11 gets that far and is refused here
  // with its own message.
  if (*rating && **rating > static_cast<std::size_t>(velmo::MAX_RATING)) {
    return error(
        fmt::format("--min-rating must be a whole number from 0 to 10 (a client's 5 stars are 10), not {}.", **rating));
  }
  if (*rating) options.min_rating = static_cast<int>(**rating);
  options.rated_only = args.rated_only;
  options.prefer_rated = args.prefer_rated;
  // Refused outright, since the order of the two assignments below would otherwise decide
  // silently.
  if (args.exclude_disliked && args.include_disliked) {
    return error("--exclude-disliked and --include-disliked say the opposite: give one of them.");
  }
  // Three states: true, false, or unset when neither option is given, which leaves the
  // configuration's choice in force.
  if (args.exclude_disliked) options.exclude_disliked = true;
  if (args.include_disliked) options.exclude_disliked = false;
  // Both on the command line: refused before anything is loaded.
  if (*min && *max && **min > **max) {
    return error(fmt::format("--min-duration ({}) must not be above --max-duration ({}).", **min, **max));
  }
  return options;
}

// Lays the options over the configured rules. Excluded names add up, single values replace, and
// the plain switches can only turn a rule on. With `no_rules` the base is a default
// `PlaylistRules`, but the other options still apply to it.
Result<velmo::PlaylistRules> rules_in_force(const velmo::PlaylistRules& configured, const RuleOptions& options) {
  velmo::PlaylistRules rules = options.no_rules ? velmo::PlaylistRules{} : configured;
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& more) {
    // Appended without looking for duplicates: a name in both the file and the options appears
    // twice.
    to.insert(to.end(), more.begin(), more.end());
  };
  add(rules.exclude_artist, options.lists.exclude_artist);
  add(rules.exclude_album, options.lists.exclude_album);
  add(rules.exclude_genre, options.lists.exclude_genre);
  add(rules.exclude_path, options.lists.exclude_path);
  if (options.min_duration) rules.min_duration = options.min_duration;
  if (options.max_duration) rules.max_duration = options.max_duration;
  // A gap of 0 given as an option is a value like any other, so it overrides a configured gap.
  if (options.artist_gap) rules.artist_gap = *options.artist_gap;
  if (options.album_gap) rules.album_gap = *options.album_gap;
  if (options.variety) rules.variety = *options.variety;
  if (options.random_seed) rules.random_seed = options.random_seed;
  if (options.min_rating) rules.min_rating = options.min_rating;
  if (options.rated_only) rules.rated_only = true;
  // The one switch here that can also go back to false, through --include-disliked.
  if (options.exclude_disliked) rules.exclude_disliked = *options.exclude_disliked;
  if (options.prefer_rated) rules.prefer_rated = true;
  // Runs after the merge, so `prefer_rated` counts from either source. A configured variety of 1
  // is raised as well; only --variety 1 on the command line keeps it at 1.
  if (rules.prefer_rated && !options.variety && rules.variety == 1) rules.variety = PREFER_RATED_VARIETY;
  // Each source may be valid alone and still clash with the other: a configured minimum of 300
  // with --max-duration 200 passes both earlier checks and is caught here.
  if (rules.min_duration && rules.max_duration && *rules.min_duration > *rules.max_duration) {
    return error(fmt::format(
        "The minimum duration ({} s) is above the maximum duration ({} s); the configuration's \"rules\" and the "
        "options together set both.",
        *rules.min_duration, *rules.max_duration));
  }
  return rules;
}

// Reads the configuration's rules, then hands over to the overload above for the merge.
Result<velmo::PlaylistRules> rules_in_force(const Config& config, const RuleOptions& options) {
  // A bad "rules" is refused even when the options set it aside, as a bad
  // value anywhere else in the file is.
  auto configured = rules_from_file(config.rules_object, config.rules_number_texts);
  if (!configured) return std::unexpected(std::move(configured.error()));
  // Warned about only after the object has been read without error, and not under `no_rules`,
  // where the configured keys have no effect anyway.
  if (!options.no_rules) warn_unknown_rule_keys(config.rules_object);
  return rules_in_force(*configured, options);
}

}  // namespace velmix
