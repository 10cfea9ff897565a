/*
 * Stands in for the list-db handler: both arguments are ignored and the call ends in an error.
 */
#include "velmix/mpd/commands.h"

namespace velmix {

Result<void> handle_list_db(const ConfigPath&, const ListDbArgs&) {
  return error("the list-db subcommand is not available yet");
}

}  // namespace velmix
