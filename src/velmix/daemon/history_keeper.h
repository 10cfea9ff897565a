#pragma once
// HistoryKeeper: the service's history, which outlives a full disk. The
// history is an extra: when history.db cannot be opened or written, the
// plays and skips are kept in memory, the choice of songs goes on from
// them, one warning names the file, and they are written as soon as it
// takes writes again. Reads merge the file's rows with those not written
// yet. Not thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmo/library/history.h"

namespace velmix {

class HistoryKeeper {
 public:
  // Opens the file; when it cannot be, says so once and keeps the history
  // in memory until it can.
  explicit HistoryKeeper(std::filesystem::path path);

  // A song became current: the play's id, for mark_skipped and forget.
  int64_t record_play(const std::string& path, velmo::HistoryTime started);
  void mark_skipped(int64_t play);
  void forget(int64_t play);
  // The same reads as PlayHistory's, over the file and the memory.
  std::optional<velmo::Play> last();
  // The last `limit` plays, newest first.
  std::vector<velmo::Play> recent(std::size_t limit);
  std::vector<velmo::LastPlay> played(velmo::HistoryTime since, std::size_t last_plays);
  std::vector<velmo::LastPlay> skipped(velmo::HistoryTime since, std::size_t times);

  // The queue entries the service added, kept in memory and in the file.
  void remember_added(const std::vector<velmo::AddedEntry>& entries);
  const std::vector<velmo::AddedEntry>& added() const { return added_; }
  void keep_added(const std::vector<uint32_t>& ids);

 private:
  // A change not yet in the file. Plays not written have ids below 0.
  struct Change {
    enum Kind { Play, Skip, Forget } kind;
    int64_t id;
    std::string path;
    velmo::HistoryTime started{};
  };
  // Writes what is waiting; false when the file still takes nothing.
  bool write_waiting();
  bool try_open();
  void failed(const velmo::VelmoError& why);
  // The plays not written yet, as the file would hold them.
  std::vector<velmo::Play> waiting_plays() const;

  std::filesystem::path path_;
  std::optional<velmo::PlayHistory> file_;
  std::vector<Change> waiting_;
  std::unordered_map<int64_t, int64_t> rows_;  // ids of plays written late -> their rows
  int64_t next_id_ = -1;
  bool warned_ = false;
  std::vector<velmo::AddedEntry> added_;
};

}  // namespace velmix
