// list-db: the paths of the songs analysed with the configured features
// version, sorted byte-wise, optionally with their analyses.

#include <algorithm>
#include <string>

#include "velmix/commands/commands.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/output.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmix {

Result<void> handle_list_db(const ConfigPath& config_path, const ListDbArgs& args) {
  // MPD is reached even though the listing does not use it.
  auto library = MPDLibrary::from_config_path(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  auto songs = lift(library->library().analyzed_songs());
  if (!songs) return std::unexpected(std::move(songs.error()));

  // Byte order of the UTF-8 text; a path that is not UTF-8 sorts as "".
  auto sort_key = [](const velmo::LibrarySong& s) -> std::string_view {
    const std::string& bytes = s.song.path.native();
    return velmo::is_valid_utf8(bytes) ? std::string_view(bytes) : std::string_view();
  };
  std::ranges::stable_sort(*songs, [&](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });

  // Everything is read before anything is printed.
  std::string out;
  for (const auto& s : *songs) {
    out += velmo::printable(s.song.path.native());
    if (args.detailed) {
      out += ": ";
      out += s.song.analysis.to_string();
    }
    out += '\n';
  }
  return print_all(out);
}

}  // namespace velmix
