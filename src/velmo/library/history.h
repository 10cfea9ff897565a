#pragma once
// PlayHistory: which songs became current and when, whether each was
// skipped, and which queue entries a queueing service added itself. One
// SQLite file of its own (WAL journal), apart from the song library, so that
// a library update writing songs never waits on it nor it on the update.
// Songs are named by the player's own paths; times are whole seconds of the
// system clock. One object owns one connection; not thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmo/core/error.h"

namespace velmo {

namespace detail {
struct Connection;
}

using HistoryClock = std::chrono::system_clock;
using HistoryTime = std::chrono::sys_seconds;

struct Play {
  std::string path;
  HistoryTime started;
  bool skipped = false;
  int64_t row = 0;  // its id in the file
  bool operator==(const Play&) const = default;
};

// A song once played, with the last time it became current.
struct LastPlay {
  std::string path;
  HistoryTime last;
  bool operator==(const LastPlay&) const = default;
};

// A song's plays: how many were heard (no skip) and how many skipped, and
// when it last became current.
struct SongCounts {
  std::string path;
  std::size_t played = 0;
  std::size_t skipped = 0;
  HistoryTime last;
  bool operator==(const SongCounts&) const = default;
};

// An entry the service put in the queue: the player's id for it and its path.
struct AddedEntry {
  uint32_t id = 0;
  std::string path;
  bool operator==(const AddedEntry&) const = default;
};

class PlayHistory {
 public:
  // The file "history.db" in the folder of the song database.
  static std::filesystem::path path_beside(const std::filesystem::path& database);
  // Opens the file, creating it and its tables when missing; a file it
  // created and could not set up is removed again.
  static Result<PlayHistory> open(const std::filesystem::path& path);

  PlayHistory(PlayHistory&&) noexcept;
  PlayHistory& operator=(PlayHistory&&) noexcept;
  ~PlayHistory();

  // A song became current at that time; the id of its row.
  Result<int64_t> record_play(const std::string& path, HistoryTime started);
  // The play of that row ended too early to count as heard.
  Result<void> mark_skipped(int64_t play);
  // The play of that row counts for nothing: it is taken out.
  Result<void> forget_play(int64_t play);
  // The last `limit` plays, newest first.
  Result<std::vector<Play>> recent(std::size_t limit);
  // Every song played at or after `since`, or among the last `last_plays`
  // plays; each once, with its last play, oldest first.
  Result<std::vector<LastPlay>> played(HistoryTime since, std::size_t last_plays);
  // The songs skipped at least `times` times at or after `since`, each with
  // its last skip, the longest-ago first.
  Result<std::vector<LastPlay>> skipped(HistoryTime since, std::size_t times);
  // The `limit` songs heard most often (by_skips false) or skipped most
  // often, most first; ties go to the later last play, then the path. A
  // song with none of that kind is left out.
  Result<std::vector<SongCounts>> counts(bool by_skips, std::size_t limit);
  // Empties the plays (the added entries stay: they describe the queue).
  Result<void> clear();

  // The queue entries the service added.
  Result<void> remember_added(const std::vector<AddedEntry>& entries);
  Result<std::vector<AddedEntry>> added();
  // Forgets every added entry whose id is not among `ids`.
  Result<void> keep_added(const std::vector<uint32_t>& ids);

 private:
  explicit PlayHistory(std::unique_ptr<detail::Connection> connection);
  std::unique_ptr<detail::Connection> connection_;
};

}  // namespace velmo
