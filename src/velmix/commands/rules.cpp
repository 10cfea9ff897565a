// The playlist rule options, the rules in force, and the rules subcommand
// that prints them.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "velmix/commands/commands.h"
#include "velmix/config/config.h"
#include "velmix/number.h"
#include "velmix/output.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

Result<void> check_names(const char* option, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty()) return error(fmt::format("{} needs a name, not an empty text.", option));
  }
  return {};
}

// A number of seconds from 0 on: digits, with a decimal part or not.
Result<std::optional<double>> parse_seconds(const char* option, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value) ||
      value < 0 || digits.starts_with('-')) {
    return error(fmt::format("{} must be a number of seconds from 0 on, not '{}'.", option, *text));
  }
  return value;
}

template <class T>
Result<std::optional<T>> parse_count(const char* option, const std::optional<std::string>& text, T min,
                                     const char* what) {
  if (!text) return std::nullopt;
  auto value = parse_unsigned<T>(*text);
  if (!value || *value < min) return error(fmt::format("{} must be {}, not '{}'.", option, what, *text));
  return *value;
}

std::string rules_text(const velmo::PlaylistRules& rules) {
  std::string out;
  auto names = [&](const char* key, const std::vector<std::string>& values) {
    for (const std::string& value : values) out += fmt::format("{}: {}\n", key, velmo::to_utf8_lossy(value));
  };
  names("exclude-artist", rules.exclude_artist);
  names("exclude-album", rules.exclude_album);
  names("exclude-genre", rules.exclude_genre);
  names("exclude-path", rules.exclude_path);
  if (rules.min_duration) out += fmt::format("min-duration: {}\n", *rules.min_duration);
  if (rules.max_duration) out += fmt::format("max-duration: {}\n", *rules.max_duration);
  if (rules.artist_gap != 0) out += fmt::format("artist-gap: {}\n", rules.artist_gap);
  if (rules.album_gap != 0) out += fmt::format("album-gap: {}\n", rules.album_gap);
  if (rules.variety != 1) out += fmt::format("variety: {}\n", rules.variety);
  if (rules.random_seed) out += fmt::format("random-seed: {}\n", *rules.random_seed);
  return out.empty() ? std::string("No playlist rules.\n") : out;
}

}  // namespace

Result<RuleOptions> parse_rule_options(const RuleArgs& args) {
  RuleOptions options;
  options.no_rules = args.no_rules;
  for (auto ok :
       {check_names("--exclude-artist", args.exclude_artist), check_names("--exclude-album", args.exclude_album),
        check_names("--exclude-genre", args.exclude_genre), check_names("--exclude-path", args.exclude_path)}) {
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  options.lists.exclude_artist = args.exclude_artist;
  options.lists.exclude_album = args.exclude_album;
  options.lists.exclude_genre = args.exclude_genre;
  options.lists.exclude_path = args.exclude_path;

  auto min = parse_seconds("--min-duration", args.min_duration);
  if (!min) return std::unexpected(std::move(min.error()));
  auto max = parse_seconds("--max-duration", args.max_duration);
  if (!max) return std::unexpected(std::move(max.error()));
  const char* songs = "a whole number of songs from 0 on";
  auto artist_gap = parse_count<std::size_t>("--artist-gap", args.artist_gap, 0, songs);
  if (!artist_gap) return std::unexpected(std::move(artist_gap.error()));
  auto album_gap = parse_count<std::size_t>("--album-gap", args.album_gap, 0, songs);
  if (!album_gap) return std::unexpected(std::move(album_gap.error()));
  auto variety = parse_count<std::size_t>("--variety", args.variety, 1, "a whole number of songs from 1 on");
  if (!variety) return std::unexpected(std::move(variety.error()));
  auto seed = parse_count<std::uint64_t>("--random-seed", args.random_seed, 0, "a whole number");
  if (!seed) return std::unexpected(std::move(seed.error()));
  options.min_duration = *min;
  options.max_duration = *max;
  options.artist_gap = *artist_gap;
  options.album_gap = *album_gap;
  options.variety = *variety;
  options.random_seed = *seed;
  // Both on the command line: refused before anything is loaded.
  if (*min && *max && **min > **max) {
    return error(fmt::format("--min-duration ({}) must not be above --max-duration ({}).", **min, **max));
  }
  return options;
}

Result<velmo::PlaylistRules> rules_in_force(const velmo::PlaylistRules& configured, const RuleOptions& options) {
  velmo::PlaylistRules rules = options.no_rules ? velmo::PlaylistRules{} : configured;
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
  };
  add(rules.exclude_artist, options.lists.exclude_artist);
  add(rules.exclude_album, options.lists.exclude_album);
  add(rules.exclude_genre, options.lists.exclude_genre);
  add(rules.exclude_path, options.lists.exclude_path);
  if (options.min_duration) rules.min_duration = options.min_duration;
  if (options.max_duration) rules.max_duration = options.max_duration;
  if (options.artist_gap) rules.artist_gap = *options.artist_gap;
  if (options.album_gap) rules.album_gap = *options.album_gap;
  if (options.variety) rules.variety = *options.variety;
  if (options.random_seed) rules.random_seed = options.random_seed;
  if (rules.min_duration && rules.max_duration && *rules.min_duration > *rules.max_duration) {
    return error(fmt::format(
        "The minimum duration ({} s) is above the maximum duration ({} s); the configuration's \"rules\" and the "
        "options together set both.",
        *rules.min_duration, *rules.max_duration));
  }
  return rules;
}

Result<void> handle_rules(const ConfigPath& config_path, const RulesArgs& args) {
  auto options = parse_rule_options(args.rules);
  if (!options) return std::unexpected(std::move(options.error()));
  auto config = lift(Config::read(config_path));
  if (!config) return std::unexpected(std::move(config.error()));
  auto rules = rules_in_force(config->rules, *options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return print_all(rules_text(*rules));
}

}  // namespace velmix
