// complete-stored-playlists: the names of MPD's stored playlists, for the bash
// completion of --from-playlist and --save. Hidden from the help.

#include <algorithm>
#include <chrono>
#include <string>

#include "velmix/commands/commands.h"
#include "velmix/mpd/client.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/output.h"

namespace velmix {

Result<void> handle_complete_stored_playlists() {
  // A completion must never keep the shell waiting: a server that does not
  // greet within this long, or list within a second (a reply's wait is whole
  // seconds), offers nothing.
  constexpr std::chrono::milliseconds kPatience{500};
  auto address = mpd_address_from_env();
  if (!address) return std::unexpected(std::move(address.error()));
  auto mpd = MpdClient::connect(std::move(*address), kPatience);
  if (!mpd) return std::unexpected(std::move(mpd.error()));
  auto names = mpd->list_playlists();
  if (!names) return std::unexpected(std::move(names.error()));
  std::ranges::sort(*names);
  std::string text;
  for (const auto& name : *names) {
    // One name a line: a name holding a line break cannot be offered.
    if (name.find('\n') == std::string::npos) text += name + '\n';
  }
  return print_all(text);
}

}  // namespace velmix
