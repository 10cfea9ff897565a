#include <fmt/format.h>

#include "velmix/commands/commands.h"
#include "velmix/dialogue/interactive.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/number.h"

namespace velmix {

Result<void> handle_interactive_playlist(const ConfigPath& config_path, const InteractiveArgs& args) {
  // The number of choices, checked before anything is loaded: one digit key
  // picks each proposal, so 1 to 9 of them can be offered.
  auto parsed = parse_unsigned<std::size_t>(args.choices);
  if (!parsed) {
    // Not a number at all: said with the option's name, as for the others.
    auto named = parse_option_number("--number-choices", args.choices, 1, MAX_CHOICES);
    return std::unexpected(std::move(named.error()));
  }
  auto choices = parsed;
  if (*choices == 0 || *choices > MAX_CHOICES) {
    return error(fmt::format("The number of choices must be between 1 and {}, not {}.", MAX_CHOICES, *choices));
  }

  auto rule_options = parse_rule_options(args.rules);
  if (!rule_options) return std::unexpected(std::move(rule_options.error()));

  auto mpd_library = MPDLibrary::from_config_path(config_path);
  if (!mpd_library) return std::unexpected(std::move(mpd_library.error()));
  auto rules = rules_in_force(mpd_library->library().config().rules, *rule_options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return make_interactive_playlist(*mpd_library, args.continue_, *choices, *rules, args.json);
}

}  // namespace velmix
