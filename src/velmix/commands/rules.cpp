// The rules subcommand: prints the rules in force.

#include <fmt/format.h>

#include "velmix/commands/commands.h"
#include "velmix/config/config.h"
#include "velmix/config/library.h"
#include "velmix/options/settings.h"
#include "velmix/output.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// Writes only the rules that are set, in a fixed order, so an artist gap of 3 with everything else
// at rest gives the single line "artist-gap: 3".
std::string rules_text(const velmo::PlaylistRules& rules) {
  std::string out;
  // A rule with several values gives one line for each, repeating the key; an empty list gives
  // none.
  auto names = [&](const char* key, const std::vector<std::string>& values) {
    for (const std::string& value : values) out += fmt::format("{}: {}\n", key, velmo::printable(value));
  };
  names("exclude-artist", rules.exclude_artist);
  names("exclude-album", rules.exclude_album);
  names("exclude-genre", rules.exclude_genre);
  names("exclude-path", rules.exclude_path);
  // An optional is tested for being present, not for its value, so a limit of 0 is still printed.
  if (rules.min_duration) out += fmt::format("min-duration: {}\n", *rules.min_duration);
  if (rules.max_duration) out += fmt::format("max-duration: {}\n", *rules.max_duration);
  // These fields are plain numbers with a resting value that means no rule: 0 for the gaps, 1 for
  // the variety. That value has to match the one the rules start from, or an unset rule would be
  // listed.
  if (rules.artist_gap != 0) out += fmt::format("artist-gap: {}\n", rules.artist_gap);
  if (rules.album_gap != 0) out += fmt::format("album-gap: {}\n", rules.album_gap);
  if (rules.variety != 1) out += fmt::format("variety: {}\n", rules.variety);
  if (rules.random_seed) out += fmt::format("random-seed: {}\n", *rules.random_seed);
  if (rules.min_rating) out += fmt::format("min-rating: {}\n", *rules.min_rating);
  if (rules.rated_only) out += "rated-only\n";
  if (rules.exclude_disliked) out += "exclude-disliked\n";
  if (rules.prefer_rated) out += "prefer-rated\n";
  return out.empty() ? std::string("No playlist rules.\n") : out;
}

}  // namespace

// Parses the options before reading the configuration, so a bad option is reported even if the
// configuration cannot be read. The two are then combined, and the song library is not opened.
Result<void> handle_rules(const ConfigPath& config_path, const RulesArgs& args) {
  auto options = parse_rule_options(args.rules);
  if (!options) return std::unexpected(std::move(options.error()));
  auto config = read_config(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  auto rules = rules_in_force(*config, *options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return print_all(rules_text(*rules));
}

}  // namespace velmix
