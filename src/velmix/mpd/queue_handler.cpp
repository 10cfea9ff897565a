/*
 * Checks the playlist length given on the command line, then ends in an error in either case.
 */
#include <charconv>

#include "velmix/mpd/commands.h"

namespace velmix {

Result<void> handle_playlist(const ConfigPath&, const PlaylistArgs& args) {
  std::string_view text = args.playlist_length;
  // from_chars takes no plus sign, so "+20" is cut to "20".
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return error("Playlist number must be a valid number.");
  }
  return error("the playlist subcommand is not available yet");
}

}  // namespace velmix
