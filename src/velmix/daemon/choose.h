#pragma once
// Choosing the songs a top-up appends: pure computation over the pool, the
// queue and the history, testable without a server.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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
  // The queue position of the current song; none when there is none, and
  // then the whole queue is still to come (first_to_come). Once the queue
  // ran out, its length: none of it is.
  std::optional<unsigned> current;
  std::vector<velmo::LastPlay> played;   // recent plays, oldest first
  std::vector<velmo::LastPlay> skipped;  // songs skipped too often, with their last skip
  // Songs the service queued lately, oldest first: a song it queued that
  // left the queue unseen (consumed at once, or deleted by the user) is not
  // queued again soon.
  std::vector<std::string> queued;
  std::unordered_set<std::string> refused;  // files MPD would not add
  std::size_t need = 0;
  bool follow_last = false;
  // The radio's songs (see CandidatePool::radio): when any, every song is chosen by
  // its mean distance to them and to the song before it, the queue's last
  // song first, and the last song someone else added plays no part.
  std::vector<CandidatePool::Index> radio;
  const velmo::DistanceMetricBuilder* builder = nullptr;
  // The pool index of each MPD file looked up so far (none: not in the
  // pool), kept by the caller from one choice to the next while the pool
  // stays the same: a choice looks up every entry of the queue, and with
  // thousands queued the lookups alone took milliseconds. Null: looked up
  // afresh each time.
  std::unordered_map<std::string, std::optional<CandidatePool::Index>>* known = nullptr;
  // The playlist rules the pool was made with; none when null. The pool
  // has applied their exclusions: here the spacing and the variety apply,
  // the queue's songs counting for the spacing.
  const velmo::PlaylistRules* rules = nullptr;
  // Per pool song, the factor of its distance that the listener's skips and
  // plays have learnt (see learn.h); none when null or empty.
  const std::vector<float>* stretch = nullptr;
  // Asked of every pool song before the choice looks at it (see
  // velmo::ChoiceRequest::admit); admits all when empty.
  std::function<bool(CandidatePool::Index)> admit;
};

// The seeds: the queue's last song that is in the pool and, unless
// follow_last, the last song of the queue someone else added (when it is
// another one and in the pool). Empty when no song of the queue is analysed.
// A pool that chooses by timbre counts only the songs with a model.
std::vector<CandidatePool::Index> choose_seeds(const ChoiceInput& in);

// What a top-up appends.
struct Choice {
  std::vector<std::string> files;  // MPD files, in the order to append them
  // When nothing at all could be added (and some was needed): what left
  // nothing, worded for the log ("the rules leave out every analysed song
  // (40 by --exclude-artist)"); empty otherwise.
  std::string nothing_left;
};

// Up to `need` MPD files, each the closest to the song before it (the
// queue's last song first, with the user's song every time when it is a
// seed), none of them the current song or after it in the queue, recently
// queued, played or skipped too often, or refused. When those leave too
// few, the songs held back give way by the last time they were held back
// for, longest ago first: plays and skips alike, the songs before the
// current one and the songs queued that left unseen first of all; ties go
// to the closer song. So the queue never starves while the pool has songs
// not ahead in it. Near-duplicates of the song before are left out; the
// rules apply, the queue's songs counting for the gaps.
Choice choose(const ChoiceInput& in);
// The files alone.
std::vector<std::string> choose_songs(const ChoiceInput& in);

}  // namespace velmix
