// history: the plays and skips the autoqueue service has recorded.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "velmix/commands/commands.h"
#include "velmix/config/config.h"
#include "velmix/config/library.h"
#include "velmo/core/text.h"
#include "velmo/library/history.h"

namespace velmix {
namespace {

// Local time, to the second. A time no calendar of four-digit years holds
// (a damaged or hand-edited row) is shown as unknown, in the same width, so
// the list stays readable and no impossible date is printed.
std::string local_time(velmo::HistoryTime t) {
  constexpr const char* unknown = "(time unknown)     ";
  // The stored seconds as they are: the system clock's own time points
  // (nanoseconds) would overflow a few centuries away.
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return unknown;
  const long long year = 1900LL + tm.tm_year;
  if (year < 0 || year > 9999) return unknown;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

Result<void> print(const std::string& out) {
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return error(std::string("failed printing to stdout: ") + std::strerror(errno));
  }
  return {};
}

// One line per song: heard, skipped, the last time it became current, its path.
std::string counts_text(const std::vector<velmo::SongCounts>& songs) {
  std::string out;
  for (const auto& song : songs) {
    out += fmt::format("{:>6} played {:>6} skipped  {}  {}\n", song.played, song.skipped, local_time(song.last),
                       velmo::printable(song.path));
  }
  return out;
}

}  // namespace

Result<void> handle_history(const ConfigPath& config_path, const HistoryArgs& args) {
  auto config = read_config(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto path = velmo::PlayHistory::path_beside(config->base().database_path);
  auto history = lift(velmo::PlayHistory::open(path));
  if (!history) {
    return std::unexpected(
        Error("could not open the history '" + velmo::path_to_display(path) + "'").caused_by(history.error()));
  }
  if (args.clear) return lift(history->clear());
  if (args.top && args.last) return error("--top and --last cannot be given together");

  if (args.top || args.skipped) {
    std::size_t top = 20;
    if (args.top) {
      auto n = parse_history_last(*args.top, "--top");
      if (!n) return std::unexpected(std::move(n.error()));
      top = *n;
    }
    auto songs = lift(history->counts(args.skipped, top));
    if (!songs) return std::unexpected(std::move(songs.error()));
    return print(counts_text(*songs));
  }

  std::size_t limit = 50;
  if (args.last) {
    auto n = parse_history_last(*args.last);
    if (!n) return std::unexpected(std::move(n.error()));
    limit = *n;
  }
  auto plays = lift(history->recent(limit));
  if (!plays) return std::unexpected(std::move(plays.error()));
  std::string out;
  for (auto it = plays->rbegin(); it != plays->rend(); ++it) {
    out += fmt::format("{}  {}  {}\n", local_time(it->started), it->skipped ? "skipped" : "played ",
                       velmo::printable(it->path));
  }
  return print(out);
}

}  // namespace velmix
