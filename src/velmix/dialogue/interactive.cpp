#include "velmix/dialogue/interactive.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmix/compose/compose.h"
#include "velmix/compose/marks.h"
#include "velmix/compose/output.h"
#include "velmix/dialogue/terminal.h"
#include "velmix/mpd/edits.h"
#include "velmix/mpd/mapping.h"
#include "velmix/options/similarity.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/playlist/choice.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/pool.h"

namespace velmix {
namespace {

// What the keys do, for `n` proposals a turn (1 to MAX_CHOICES).
std::string instructions(std::size_t n) {
  static constexpr std::string_view kWords[] = {"",     "one", "two",   "three", "four",
                                                "five", "six", "seven", "eight", "nine"};
  static constexpr std::string_view kOrdinals[] = {"",      "first", "second",  "third",  "fourth",
                                                   "fifth", "sixth", "seventh", "eighth", "ninth"};
  static_assert(std::size(kWords) == MAX_CHOICES + 1 && std::size(kOrdinals) == MAX_CHOICES + 1);
  constexpr std::string_view kQuit = " 'q' or ctrl + c quits the session when you're done.";
  if (n <= 1) return fmt::format("The closest song will be displayed. Input '1' or 'Enter' to queue it.{}", kQuit);
  std::string text =
      fmt::format("The {} closest songs will be displayed. Input '1' or 'Enter' to queue the first one, ", kWords[n]);
  if (n == 2) {
    text += "and '2' to queue the second one.";
  } else if (n == 3) {
    text += "'2' to queue the second one, and '3' for the third one.";
  } else {
    text += fmt::format("'2' to queue the second one, and so on up to '{}' for the {} one.", n, kOrdinals[n]);
  }
  return text + std::string(kQuit);
}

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

// The most songs of the playlist a turn shows.
constexpr std::size_t kShownPlaylist = 10;

// A duration as a clock shows it: 3:07, or 1:02:03 from an hour on.
std::string clock_time(velmo::Duration duration) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

// One turn's screen: the playlist so far, then the proposals (fewer than
// `choices` only when the pool has no more).
std::string turn_text(const std::vector<velmo::LibrarySong>& playlist, const velmo::CandidatePool& pool,
                      const std::vector<velmo::CandidatePool::Index>& proposed, std::size_t choices) {
  const std::size_t offered = proposed.size();
  std::string text;
  if (!playlist.empty()) {
    // A long queue shows its end: the songs the next one follows.
    const std::size_t shown = std::min(playlist.size(), kShownPlaylist);
    std::string lines;
    if (const std::size_t hidden = playlist.size() - shown; hidden > 0) {
      lines = fmt::format("\t({} earlier {})", hidden, hidden == 1 ? "song" : "songs");
    }
    for (const auto& s : std::span(playlist).last(shown)) {
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("\t'{} - {}'", artist_or(s.song, "No artist"), title_or(s.song, "No title"));
    }
    text += fmt::format("Current playlist:\n{}\n\n", lines);
  }
  if (offered < choices) {
    text += offered == 1 ? std::string("Only 1 song is left to propose.\n")
                         : fmt::format("Only {} songs are left to propose.\n", offered);
  }
  for (std::size_t i = 0; i < offered; ++i) {
    const auto s = pool.song(proposed[i]).song;
    text += fmt::format("{}: '{} - {}' ({}{})\n", i + 1, artist_or(s, "<No artist>"), title_or(s, "<No title>"),
                        s.album ? velmo::printable(*s.album) + ", " : std::string(), clock_time(s.duration));
  }
  return text;
}

// What the user picked in one turn: a proposal (0-based), or the end.
// Ctrl+Z stops the program; once it is continued, `screen` is drawn again.
std::optional<std::size_t> read_choice(RawTerminal& terminal, std::size_t choices, std::string_view screen) {
  for (;;) {
    Key key = terminal.read_key();
    switch (key.kind) {
      case Key::Kind::Enter:
        return 0;
      case Key::Kind::Interrupt:
      case Key::Kind::End:
        return std::nullopt;
      case Key::Kind::Suspend:
        terminal.suspend();
        break;
      case Key::Kind::Resumed:
        // A terminal that cannot be written to can no longer be read either:
        // the next key is the end.
        if (terminal.clear_screen()) (void)terminal.write_lines(screen);
        break;
      case Key::Kind::Char:
        if (key.ch == 'q' || key.ch == 'Q') return std::nullopt;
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

// The song the dialogue starts from: the queue's last, or the one playing.
Result<MpdSong> start_song(MpdClient& mpd, bool continue_from_last) {
  if (continue_from_last) {
    auto queue = mpd.playlist_info();
    if (!queue) return std::unexpected(std::move(queue.error()));
    if (queue->empty()) {
      return error("The current playlist is empty. Add at least a song to start the playlist from, and try again.");
    }
    return std::move(queue->back());
  }
  auto current = mpd.current_song();
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return error("No song is currently playing. Add a song to start the playlist from, and try again.");
  return std::move(**current);
}

// MPD drops clients that stay silent longer than its connection_timeout,
// and the user may well think longer than that: a dropped connection is
// made again (same address and password) before the choice is sent.
Result<void> connected(MpdClient& mpd) {
  if (!mpd.closed_by_server()) return {};
  velmo::logger("velmix").info("MPD closed the idle connection; connecting again.");
  return mpd.reconnect();
}

// Where the chosen song goes: the first one after the song the dialogue
// started from, the rest of the queue going with the same edit; later ones
// at the end. The start is looked for again, as the queue may have changed
// while the user chose.
Result<QueuePlacement> placement_of_choice(MpdClient& mpd, const MpdSong& start, bool trimmed) {
  QueuePlacement placement;
  if (trimmed) {
    placement.where = QueuePlacement::Where::AtEnd;
    placement.keep = true;
    return placement;
  }
  auto queue = mpd.playlist_info();
  if (!queue) return std::unexpected(std::move(queue.error()));
  if (start.pos && *start.pos < queue->size() && (*queue)[*start.pos].file == start.file) {
    placement.current = *start.pos;
  } else if (auto it = std::ranges::find(*queue, start.file, &MpdSong::file); it != queue->end()) {
    placement.current = static_cast<unsigned>(it - queue->begin());
  }
  if (!placement.current) {
    return error(fmt::format("The song the playlist started from, '{}', is no longer in the queue; nothing was queued.",
                             start.file));
  }
  return placement;
}

// Queues the chosen file with the queue's one edit (edit_queue): the queue
// is as it was, or holds the song. Whether MPD took it (a song it refuses
// is left out with a warning). A connection that MPD drops between the
// look above and the edit is made again and the edit sent again.
Result<bool> queue_file(MpdClient& mpd, const MpdSong& start, bool trimmed, const std::string& file) {
  if (auto ok = connected(mpd); !ok) return std::unexpected(std::move(ok.error()));
  for (int attempt = 0;; ++attempt) {
    auto placement = placement_of_choice(mpd, start, trimmed);
    if (!placement) return std::unexpected(std::move(placement.error()));
    auto taken = edit_queue(mpd, {file}, *placement);
    if (taken) return !taken->offered.empty();
    if (attempt > 0 || !mpd.broken()) return std::unexpected(std::move(taken.error()));
    velmo::logger("velmix").info("MPD closed the connection; connecting again.");
    if (auto ok = mpd.reconnect(); !ok) return std::unexpected(std::move(ok.error()));
  }
}

// The pool: every analysed song, whole (a front end gets every field).
Result<velmo::CandidatePool> load_pool(MPDLibrary& mpd_library) {
  auto analysed = lift(mpd_library.library().analyzed_candidates());
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  return velmo::CandidatePool(std::move(*analysed));
}

// Per pool song: whether it may be proposed, that is, is not in the playlist.
std::vector<bool> not_in(const velmo::CandidatePool& pool, const std::vector<velmo::LibrarySong>& playlist) {
  std::vector<bool> available(pool.size(), true);
  for (const auto& s : playlist) {
    if (auto i = pool.find(s.song.path.native())) available[*i] = false;
  }
  return available;
}

// The dialogue for a front end (json): one JSON object a line, "event"
// first ("start", "offer", "choice", "end"), then for a song its number
// among the offers (offers and choices) and its fields (song_json; the
// distance is to the song queued last), for "end" the message.
std::string json_event(std::string_view event, std::optional<std::size_t> number, const velmo::LibrarySong* song,
                       const std::filesystem::path& base, float distance, std::string_view message = {}) {
  nlohmann::ordered_json line;
  line["event"] = event;
  if (number) line["number"] = *number;
  if (song) {
    auto file = velmo_song_to_mpd(*song, base);
    const nlohmann::ordered_json fields = song_json(*song, file ? file->file : std::string(), distance);
    for (const auto& [key, value] : fields.items()) line[key] = value;
  }
  if (!message.empty()) line["message"] = message;
  return json_line(line);
}

// One turn's offers as JSON lines, in the choice's order.
std::string json_offers(const velmo::CandidatePool& pool, const std::vector<velmo::CandidatePool::Index>& proposed,
                        const velmo::FeatureVector& from, const std::filesystem::path& base) {
  std::string text;
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    const float distance = velmo::euclidean_distance(from, pool.features(proposed[i]));
    const velmo::LibrarySong song = pool.song(proposed[i]);
    text += json_event("offer", i + 1, &song, base, distance);
  }
  return text;
}

// The longest line a front end may send: a choice is a few bytes, and a
// longer line is read past rather than held.
constexpr std::size_t kMaxLine = 64 * 1024;

// The next line of standard input, without its end; none at the end of
// input. A line longer than kMaxLine is read to its end and given as
// `too_long`, its text dropped.
std::optional<std::string> read_line(bool& too_long) {
  std::string line;
  too_long = false;
  std::streambuf* in = std::cin.rdbuf();
  for (;;) {
    const int c = in->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (line.empty() && !too_long) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    if (too_long) continue;
    if (line.size() == kMaxLine) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line += static_cast<char>(c);
  }
}

// A front end's choice: a line with the offer's number (an empty line is
// the first), "q" or the end of input to stop. Other lines are answered
// with an "error" event and read past.
std::optional<std::size_t> read_line_choice(std::size_t offered) {
  bool too_long = false;
  while (auto read = read_line(too_long)) {
    std::string line = std::move(*read);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!too_long) {
      if (line.empty()) return 0;
      if (line == "q" || line == "Q") return std::nullopt;
      if (line.size() == 1 && line[0] >= '1' && static_cast<std::size_t>(line[0] - '0') <= offered) {
        return static_cast<std::size_t>(line[0] - '0') - 1;
      }
    }
    const std::string message =
        too_long ? fmt::format("The line is longer than 64 KiB: choose an offer from 1 to {}, or q to stop.", offered)
                 : fmt::format("Choose an offer from 1 to {}, or q to stop.", offered);
    nlohmann::ordered_json refused{{"event", "error"}, {"message", message}};
    say("{}\n", refused.dump());
    std::fflush(stdout);
  }
  return std::nullopt;
}

// The stored song the dialogue starts from.
Result<velmo::LibrarySong> stored_start(MPDLibrary& mpd_library, const MpdSong& start, bool continue_from_last) {
  auto stored = mpd_library.mpd_to_velmo_song(start);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(not_in_database(continue_from_last ? "The queue's last song" : "The song playing", start));
  }
  return std::move(**stored);
}

// The playlist as it will be once a song is queued: the whole queue when
// continuing, else the starting song alone (the rest of the queue goes).
Result<std::vector<velmo::LibrarySong>> starting_playlist(MPDLibrary& mpd_library, MpdClient& mpd,
                                                          const velmo::LibrarySong& current, bool continue_from_last) {
  if (continue_from_last) return queued_songs(mpd_library, mpd);
  return std::vector<velmo::LibrarySong>{current};
}

// A dialogue under way, on the main thread: the MPD connection it holds
// locked, the playlist as it will be once a song is queued, and the choice
// of the songs left to propose, each turn measured from the song queued last
// under the rules, the playlist's songs counting for the gaps.
struct Dialogue {
  MPDLibrary& mpd_library;
  MpdClient& mpd;
  const std::filesystem::path& base;
  const MpdSong start;
  const std::size_t choices;
  const bool json;
  std::vector<velmo::LibrarySong> playlist;
  const velmo::CandidatePool& pool;
  velmo::PoolChoice choice;
  std::shared_ptr<velmo::RulesReport> report;
  bool trimmed;               // the queue is trimmed to the start, or kept whole
  velmo::FeatureVector from;  // the song queued last
};

// Queues the pool song `picked`, the offer numbered `number` (from 0): the
// queue trimmed to the start in the same edit when it has not been, the
// song then taken from the pool into the playlist.
Result<void> queue_choice(Dialogue& d, velmo::CandidatePool::Index picked, std::size_t number) {
  velmo::LibrarySong chosen = d.pool.song(picked);
  auto mpd_song = velmo_song_to_mpd(chosen, d.base);
  if (!mpd_song) return std::unexpected(std::move(mpd_song.error()));
  auto queued = queue_file(d.mpd, d.start, d.trimmed, mpd_song->file);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!*queued) {
    // Refused by MPD: never offered again, and the dialogue goes on from
    // the song queued last.
    d.choice.take(picked);
    return {};
  }
  d.trimmed = true;
  if (d.json) {
    const float distance = velmo::euclidean_distance(d.from, d.pool.features(picked));
    say("{}", json_event("choice", number + 1, &chosen, d.base, distance));
    std::fflush(stdout);
  }
  d.from = d.pool.features(picked);
  d.choice.take(picked);
  d.playlist.push_back(std::move(chosen));
  return {};
}

// What the dialogue says when nothing is left to propose: the rules are
// named when they left songs out.
std::string nothing_left(const Dialogue& d, bool already) {
  if (d.report->total_excluded() > 0) {
    return fmt::format(
        "No song is left to propose: every other analysed song is in the playlist or left out by the rules ({}).",
        d.report->excluded_summary());
  }
  if (already) return "Every analysed song is in the playlist already: there is nothing to propose.";
  return "Every analysed song is in the playlist now: there is nothing left to propose.";
}

// One turn: shows the proposals (after `intro`, which it then empties),
// reads the choice and queues it. False once the dialogue is over: the
// user ended it, or no song is left to propose (it says so).
Result<bool> turn(Dialogue& d, std::string& intro) {
  const std::vector<velmo::CandidatePool::Index> proposed = d.choice.offers(d.choices);
  if (proposed.empty()) {
    const std::string text = nothing_left(d, !intro.empty());
    say("{}{}", intro, d.json ? json_event("end", std::nullopt, nullptr, d.base, 0.0f, text) : text + "\n");
    return false;
  }
  // The first turn's screen begins with the introduction.
  // The keys' help stays on every turn's screen.
  std::string screen = intro;
  if (!d.json) screen += instructions(proposed.size()) + "\n";
  screen += d.json ? json_offers(d.pool, proposed, d.from, d.base) : turn_text(d.playlist, d.pool, proposed, d.choices);
  intro.clear();
  say("{}", screen);
  std::fflush(stdout);

  // Raw mode until the choice is handled; restored however the turn ends.
  std::optional<RawTerminal> terminal;
  std::optional<std::size_t> choice;
  if (d.json) {
    choice = read_line_choice(proposed.size());
  } else {
    auto raw = RawTerminal::enable(STDIN_FILENO, STDOUT_FILENO);
    if (!raw) return std::unexpected(std::move(raw.error()));
    terminal.emplace(std::move(*raw));
    choice = read_choice(*terminal, proposed.size(), screen);
  }
  if (!choice) return false;
  if (auto ok = queue_choice(d, proposed[*choice], *choice); !ok) return std::unexpected(std::move(ok.error()));
  if (terminal) {
    if (auto ok = terminal->clear_screen(); !ok) return std::unexpected(std::move(ok.error()));
  }
  return true;
}

Result<void> run_dialogue(MPDLibrary& mpd_library, bool continue_from_last, std::size_t choices,
                          const velmo::PlaylistRules& rules, bool json, velmo::TimbreOrderPtr timbre) {
  auto mpd = mpd_library.lock_mpd();
  const auto& base = mpd_library.library().config().mpd_base_path;

  // Random mode off, so that MPD plays the songs in the order chosen.
  if (auto ok = mpd->random_off(); !ok) return ok;
  auto start = start_song(*mpd, continue_from_last);
  if (!start) return std::unexpected(std::move(start.error()));
  auto current = stored_start(mpd_library, *start, continue_from_last);
  if (!current) return std::unexpected(std::move(current.error()));
  auto playlist = starting_playlist(mpd_library, *mpd, *current, continue_from_last);
  if (!playlist) return std::unexpected(std::move(playlist.error()));
  auto pool = load_pool(mpd_library);
  if (!pool) return std::unexpected(std::move(pool.error()));
  velmo::say_unused_exclusions(rules, base, *pool);

  std::string intro = json
                          ? json_event("start", std::nullopt, &*current, base, 0.0f)
                          : fmt::format("The playlist will start from: '{} - {}'.\n",
                                        artist_or(current->song, "<No artist>"), title_or(current->song, "<No title>"));
  velmo::RulesContext context;
  context.music_folder = base;
  for (const auto& s : *playlist) context.before.push_back(s.song);
  context.report = std::make_shared<velmo::RulesReport>();
  if (rules.uses_marks()) {
    auto marks = marks_for_rules(*mpd, base, rules);
    if (!marks) return std::unexpected(std::move(marks.error()));
    context.marks = std::move(*marks);
  }
  const auto report = context.report;
  velmo::ChoiceRequest request;
  request.follow = true;
  if (auto ok = measure_by_timbre(request, std::move(timbre), *pool, current->song.path.native()); !ok) return ok;
  std::vector<bool> available = not_in(*pool, *playlist);
  velmo::PoolChoice choice(*pool, velmo::euclidean_builder(), std::move(request), rules, std::move(context),
                           std::move(available));
  choice.follow(current->song);
  Dialogue dialogue{mpd_library,
                    *mpd,
                    base,
                    std::move(*start),
                    choices,
                    json,
                    std::move(*playlist),
                    *pool,
                    std::move(choice),
                    report,
                    continue_from_last,
                    current->song.analysis.as_arr1()};
  for (;;) {
    auto more = turn(dialogue, intro);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

}  // namespace

Result<void> make_interactive_playlist(MPDLibrary& mpd_library, bool continue_from_last, std::size_t choices,
                                       const velmo::PlaylistRules& rules, bool json, velmo::TimbreOrderPtr timbre) {
  // Without a terminal there is nobody to choose: refuse before MPD changes.
  if (!json && !is_terminal(STDIN_FILENO, STDOUT_FILENO)) {
    return error("interactive-playlist needs a terminal: standard input and standard output must both be terminals.");
  }
  // An exception ends the dialogue as an error would; the terminal's mode is
  // restored on the way out all the same.
  try {
    return run_dialogue(mpd_library, continue_from_last, choices, rules, json, std::move(timbre));
  } catch (const std::exception& e) {
    return error(fmt::format("The dialogue stopped on an unexpected error: {}", e.what()));
  }
}

}  // namespace velmix
