#pragma once
// Choosing the songs a top-up appends: pure computation over the pool, the
// queue and the history, testable without a server.

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmix/daemon/pool.h"
#include "velmix/error.h"
#include "velmix/mpd/client.h"
#include "velmo/library/history.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/rules.h"

namespace velmix {

struct ChoiceInput {
  const CandidatePool* pool = nullptr;
  std::filesystem::path base;            // MPD's music directory
  std::vector<MpdQueueEntry> queue;      // the whole queue
  std::vector<velmo::AddedEntry> added;  // the entries the service added
  std::vector<velmo::LastPlay> played;   // recent plays, oldest first
  std::vector<std::string> skipped;      // songs skipped too often
  // Songs the service queued lately, oldest first: a song it queued that
  // left the queue unseen (consumed at once, or deleted by the user) is not
  // queued again soon.
  std::vector<std::string> queued;
  std::unordered_set<std::string> refused;  // files MPD would not add
  std::size_t need = 0;
  bool follow_last = false;
  const velmo::DistanceMetricBuilder* builder = nullptr;
  // The playlist rules the pool was made with; none when null. The pool
  // has applied their exclusions: here the spacing and the variety apply,
  // the queue's songs counting for the spacing.
  const velmo::PlaylistRules* rules = nullptr;
};

// The seeds: the queue's last song that is in the pool and, unless
// follow_last, the last song of the queue someone else added (when it is
// another one and in the pool). Empty when no song of the queue is analysed.
std::vector<CandidatePool::Index> choose_seeds(const ChoiceInput& in);

// Up to `need` MPD files, closest first to the seeds, none of them in the
// queue, recently queued or played, skipped too often or refused; when those
// leave too few, the songs queued give way oldest first, then the plays
// oldest first, then the skips, so that the queue
// never starves while the pool has songs not queued. Near-duplicates of the
// queue's last song and of each other are left out; then the rules apply,
// the queue's songs coming before the new ones.
std::vector<std::string> choose_songs(const ChoiceInput& in);

// The text with control characters shown as \xNN, for the log.
std::string printable(std::string_view text);

}  // namespace velmix
