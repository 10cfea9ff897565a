#pragma once
// Learning from the listener: a song skipped pushes the songs around it away
// for a while, a song heard to its end draws them a little nearer. Each
// event of the history (a skip, or a play that was no skip) weighs
//
//   w = 2^(-age / half_life)            (0 once older than the horizon)
//
// on the songs of its neighbourhood (a skip on the song itself too): the
// `neighbours` songs closest to it
// by the Euclidean distance of their features (as near-duplicates are
// measured, whatever metric ranks them), each by its nearness
//
//   p = 1 - d / r                       (r: the distance of the farthest of them)
//
// and a candidate's distance is multiplied by
//
//   max(floor, 1 + skip_push * sum over skips (w p) - play_pull * sum over plays (w p))
//
// Everything is derived from the history's plays and skips, so it outlives
// a restart without a table of its own. Pure computation over the pool;
// not thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmix/daemon/pool.h"
#include "velmo/library/history.h"

namespace velmix {

struct LearnParams {
  double skip_push = 1.0;
  double play_pull = 0.2;
  std::chrono::seconds half_life = std::chrono::hours(6);
  std::chrono::seconds horizon = std::chrono::hours(48);
  std::size_t neighbours = 30;
  double floor = 0.5;
  // The most neighbourhoods one stretch() measures (well under a
  // millisecond each at 100,000 songs): the events after them wait for the
  // next one, so a long history read at start is taken in over the first
  // top-ups instead of delaying the first.
  std::size_t measure_at_once = 8;
};

// A skip, or a play heard to its end (no skip), at the time its song
// became current.
struct LearnEvent {
  std::string path;  // MPD's file
  velmo::HistoryTime when;
  bool skipped = false;
};

// The events among the plays (the history's, in any order) that are within
// the horizon of `now`; the play of row `current` (the song playing now,
// not yet heard out nor skipped) is none.
std::vector<LearnEvent> learn_events(const std::vector<velmo::Play>& plays, std::optional<int64_t> current,
                                     velmo::HistoryTime now, const LearnParams& params = {});

class Learning {
 public:
  explicit Learning(LearnParams params = {}) : params_(params) {}

  // The pool changed: the neighbourhoods are measured again, the files
  // looked up again.
  void reset() {
    near_.clear();
    songs_.clear();
  }
  // Per pool song, the factor of its distance (see above); empty when no
  // event touches any song of the pool. The events come newest first (as
  // the history's recent plays): the newest are measured first. `base` is MPD's music folder, to
  // find the events' files in the pool.
  std::vector<float> stretch(const CandidatePool& pool, const std::filesystem::path& base,
                             const std::vector<LearnEvent>& events, velmo::HistoryTime now);

  const LearnParams& params() const { return params_; }

 private:
  using Near = std::vector<std::pair<CandidatePool::Index, float>>;  // song, nearness p
  const Near& neighbourhood(const CandidatePool& pool, CandidatePool::Index song);

  LearnParams params_;
  std::unordered_map<CandidatePool::Index, Near> near_;
  std::vector<float> distances_;  // per pool song, reused
  // The events' files found in the pool (none: not in it). The music folder
  // is the pool's, and changes with it.
  std::unordered_map<std::string, std::optional<CandidatePool::Index>> songs_;
};

}  // namespace velmix
