#include "velmix/dialogue/interactive.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmix/dialogue/terminal.h"
#include "velmix/mpd/mapping.h"
#include "velmix/mpd/queue.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/playlist/distance.h"

namespace velmix {
namespace {

constexpr std::string_view kInstructions =
    "The three closest songs will be displayed. Input '1' or 'Enter' to queue the first one, '2' to queue the "
    "second one, and '3' for the third one. 'q' or ctrl + c quits the session when you're done.";

// A pool song with its feature vector, made once rather than every turn.
struct Candidate {
  velmo::LibrarySong song;
  velmo::FeatureVector features;
};

// The dialogue's output goes to standard output, flushed before the
// terminal changes mode so that the user sees it before a key is read.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
}

// Tags are shown printable: a tag may hold escape sequences that would
// retitle or clear the terminal.
std::string artist_or(const velmo::Song& song, std::string_view absent) {
  return song.artist ? velmo::printable(*song.artist) : std::string(absent);
}
std::string title_or(const velmo::Song& song, std::string_view absent) {
  return song.title ? velmo::printable(*song.title) : std::string(absent);
}

void print_playlist(const std::vector<velmo::LibrarySong>& playlist) {
  std::string lines;
  for (const auto& s : playlist) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("\t'{} - {}'", artist_or(s.song, "No artist"), title_or(s.song, "No title"));
  }
  say("Current playlist:\n{}\n\n", lines);
}

// Orders the pool by Euclidean distance to the vector, closest first; songs
// at equal distance keep their order from the previous turn.
void sort_pool(std::vector<Candidate>& pool, const velmo::FeatureVector& from) {
  std::vector<std::pair<float, std::size_t>> keys;
  keys.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) keys.emplace_back(velmo::euclidean_distance(from, pool[i].features), i);
  std::ranges::stable_sort(keys, velmo::distance_less, &std::pair<float, std::size_t>::first);
  std::vector<Candidate> sorted;
  sorted.reserve(pool.size());
  for (const auto& [distance, index] : keys) sorted.push_back(std::move(pool[index]));
  pool = std::move(sorted);
}

// Drops from the pool every song equal, in every field, to a queued one.
void remove_queued(std::vector<Candidate>& pool, const std::vector<velmo::LibrarySong>& playlist) {
  std::unordered_map<std::string, std::vector<const velmo::LibrarySong*>> by_path;
  for (const auto& s : playlist) by_path[s.song.path.native()].push_back(&s);
  std::erase_if(pool, [&](const Candidate& c) {
    auto it = by_path.find(c.song.song.path.native());
    if (it == by_path.end()) return false;
    return std::ranges::any_of(it->second, [&](const velmo::LibrarySong* queued) { return *queued == c.song; });
  });
}

// What the user picked in one turn: a proposal (0-based), or the end.
std::optional<std::size_t> read_choice(RawTerminal& terminal, std::size_t choices) {
  for (;;) {
    Key key = terminal.read_key();
    switch (key.kind) {
      case Key::Kind::Enter:
        return 0;
      case Key::Kind::Interrupt:
      case Key::Kind::End:
        return std::nullopt;
      case Key::Kind::Char:
        if (key.ch == 'q') return std::nullopt;
        if (key.ch >= '1' && key.ch <= '9' && static_cast<std::size_t>(key.ch - '0') <= choices) {
          return static_cast<std::size_t>(key.ch - '0') - 1;
        }
        break;
      case Key::Kind::Other:
        break;
    }
  }
}

// The stored songs of the whole queue, in queue order.
Result<std::vector<velmo::LibrarySong>> queued_songs(MPDLibrary& mpd_library, MpdClient& mpd) {
  auto queue = mpd.playlist_info();
  if (!queue) return std::unexpected(std::move(queue.error()));
  std::vector<velmo::LibrarySong> playlist;
  playlist.reserve(queue->size());
  for (const auto& queued : *queue) {
    auto stored = mpd_library.mpd_to_velmo_song(queued);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) {
      return error(fmt::format("The queued song '{}' is not in velmix's database. Run `velmix update` and try again.",
                               queued.file));
    }
    playlist.push_back(std::move(**stored));
  }
  return playlist;
}

// MPD drops clients that stay silent longer than its connection_timeout,
// and the user may well think longer than that: a dropped connection is
// made again (same address and password) before the choice is sent.
Result<void> append_to_queue(MpdClient& mpd, const std::string& file) {
  if (mpd.closed_by_server()) {
    velmo::logger("velmix").info("MPD closed the idle connection; connecting again.");
    if (auto ok = mpd.reconnect(); !ok) return ok;
  }
  auto added = mpd.add_id(file);
  if (added || !mpd.broken()) return added;
  // MPD may drop the connection between the look above and the command, which
  // then never ran. Connect again and send it again, unless the song already
  // ends the queue: a chosen song was in no place of the queue before.
  velmo::logger("velmix").info("MPD closed the connection; connecting again.");
  if (auto ok = mpd.reconnect(); !ok) return ok;
  auto queue = mpd.playlist_info();
  if (!queue) return std::unexpected(std::move(queue.error()));
  if (!queue->empty() && queue->back().file == file) return {};
  return mpd.add_id(file);
}

}  // namespace

Result<void> make_interactive_playlist(MPDLibrary& mpd_library, bool continue_from_last, std::size_t choices) {
  // Without a terminal there is nobody to choose: refuse before MPD changes.
  if (!is_terminal(STDIN_FILENO, STDOUT_FILENO)) {
    return error("interactive-playlist needs a terminal: standard input and standard output must both be terminals.");
  }
  auto mpd = mpd_library.lock_mpd();
  const auto& base = mpd_library.library().config().mpd_base_path;

  // Random mode off, so that MPD plays the songs in the order chosen.
  if (auto ok = mpd->random_off(); !ok) return ok;

  // The starting song: the queue's last, or the one playing.
  MpdSong start;
  if (continue_from_last) {
    auto queue = mpd->playlist_info();
    if (!queue) return std::unexpected(std::move(queue.error()));
    if (queue->empty()) {
      return error("The current playlist is empty. Add at least a song to start the playlist from, and try again.");
    }
    start = std::move(queue->back());
  } else {
    auto current = mpd->current_song();
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return error("No song is currently playing. Add a song to start the playlist from, and try again.");
    start = std::move(**current);
  }
  auto stored = mpd_library.mpd_to_velmo_song(start);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return error("The current song is not in velmo' database. Run `velmix update /path/to/mpd` and try again.");
  }
  velmo::LibrarySong current = std::move(**stored);
  say("The playlist will start from: '{} - {}'.\n", artist_or(current.song, "<No artist>"),
      title_or(current.song, "<No title>"));

  // Without continuing, the queue is trimmed to the playing song.
  if (!continue_from_last) {
    if (auto ok = trim_queue_to(*mpd, start.pos.value_or(0)); !ok) return ok;
  }

  // The pool: every analysed song that is not queued.
  auto analysed = lift(mpd_library.library().analyzed_songs());
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  auto playlist = queued_songs(mpd_library, *mpd);
  if (!playlist) return std::unexpected(std::move(playlist.error()));
  std::vector<Candidate> pool;
  pool.reserve(analysed->size());
  for (auto& s : *analysed) {
    auto features = s.song.analysis.as_arr1();
    pool.push_back({std::move(s), std::move(features)});
  }
  remove_queued(pool, *playlist);

  say("{}\n", kInstructions);
  velmo::FeatureVector from = current.song.analysis.as_arr1();
  while (pool.size() > choices) {
    if (!playlist->empty()) print_playlist(*playlist);
    sort_pool(pool, from);
    for (std::size_t i = 0; i < choices; ++i) {
      const auto& s = pool[i].song.song;
      say("{}: '{} - {}'\n", i + 1, artist_or(s, "<No artist>"), title_or(s, "<No title>"));
    }
    std::fflush(stdout);

    // Raw mode until the choice is handled; restored however the turn ends.
    auto terminal = RawTerminal::enable(STDIN_FILENO, STDOUT_FILENO);
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    auto choice = read_choice(*terminal, choices);
    if (!choice) return {};

    auto mpd_song = velmo_song_to_mpd(pool[*choice].song, base);
    if (!mpd_song) return std::unexpected(std::move(mpd_song.error()));
    if (auto ok = append_to_queue(*mpd, mpd_song->file); !ok) return ok;
    Candidate chosen = std::move(pool[*choice]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(*choice));
    from = std::move(chosen.features);
    playlist->push_back(std::move(chosen.song));
    if (auto ok = terminal->clear_screen(); !ok) return ok;
  }
  return {};
}

}  // namespace velmix
