/*
 * Answers the interactive-playlist subcommand with an error, whatever arguments it gets.
 */
#include "velmix/mpd/commands.h"

namespace velmix {

Result<void> handle_interactive_playlist(const ConfigPath&, const InteractiveArgs&) {
  return error("the interactive-playlist subcommand is not available yet");
}

}  // namespace velmix
