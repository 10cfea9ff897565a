/*
 * Prepares an interactive session and hands it to the dialogue. The choice count and the rule
 * options are parsed first; the library is then opened, because the rules and the similarity in
 * force also depend on its configuration. A step that fails returns its error at once, so the
 * dialogue starts only with a complete setup.
 */
#include "velmix/dialogue/interactive.h"
#include "velmix/commands/commands.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/options/similarity.h"

namespace velmix {

Result<void> handle_interactive_playlist(const ConfigPath& config_path, const InteractiveArgs& args) {
  // Checked before anything is loaded: one digit key picks each proposal.
  auto choices = parse_number_choices(args.choices, MAX_CHOICES);
  if (!choices) return std::unexpected(std::move(choices.error()));

  auto rule_options = parse_rule_options(args.rules);
  if (!rule_options) return std::unexpected(std::move(rule_options.error()));

  auto mpd_library = MPDLibrary::from_config_path(config_path);
  if (!mpd_library) return std::unexpected(std::move(mpd_library.error()));
  auto rules = rules_in_force(mpd_library->library().config(), *rule_options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto similarity = similarity_in_force(mpd_library->library().config(), args.similarity);
  if (!similarity) return std::unexpected(std::move(similarity.error()));
  // Stays null unless the similarity in force is Timbre, so the order is loaded only for a session
  // that uses it.
  std::shared_ptr<const velmo::TimbreOrder> timbre;
  if (*similarity == Similarity::Timbre) {
    auto loaded = load_timbre_order(mpd_library->library());
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    timbre = std::move(*loaded);
  }
  return make_interactive_playlist(*mpd_library, args.continue_, *choices, *rules, args.json, std::move(timbre));
}

}  // namespace velmix
