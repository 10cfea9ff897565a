// list-db: the paths of the songs analysed with the configured features
// version, sorted byte-wise, optionally with their analyses.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmix/commands/commands.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/output.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmix {

Result<void> handle_list_db(const ConfigPath& config_path, const ListDbArgs& args) {
  // The listing needs the database alone: MPD may be down.
  auto library = open_library(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  // Only the paths and values are printed: no song is made.
  auto songs = lift(library->analyzed_candidates());
  if (!songs) return std::unexpected(std::move(songs.error()));

  // Byte order of the UTF-8 text; a path that is not UTF-8 sorts as "".
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(songs->size());
  for (std::size_t i = 0; i < songs->size(); ++i) {
    const std::string_view bytes = songs->path(i);
    order.emplace_back(velmo::is_valid_utf8(bytes) ? bytes : std::string_view(), i);
  }
  std::ranges::stable_sort(order, {}, &std::pair<std::string_view, std::size_t>::first);

  // Everything is read before anything is printed; the text goes out a
  // megabyte at a time (a million detailed lines are some 400 MB).
  constexpr std::size_t CHUNK = std::size_t{1} << 20;
  std::string out;
  out.reserve(CHUNK + 4096);
  for (const auto& [key, i] : order) {
    out += velmo::printable(songs->path(i));
    if (args.detailed) {
      out += ": ";
      out += songs->analysis(i).to_string();
    }
    out += '\n';
    if (out.size() >= CHUNK) {
      if (auto ok = print_all(out); !ok) return ok;
      out.clear();
    }
  }
  return print_all(out);
}

}  // namespace velmix
