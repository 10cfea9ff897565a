#pragma once
// PoolChoice: the one way songs are chosen from a candidate pool, for a
// playlist, the dialogue's offers and the queue service alike. Each next
// song is the closest under a metric to references (fixed seeds, or the
// song chosen before), among the songs the caller leaves available, under
// the rules: exclusions leave songs out for good, the spacing holds back a
// song too near one of its artist or album, the variety draws at random
// among the closest songs that keep the rules, and near-duplicates of the
// song before are dropped.
//
// Lazy: a step ranks the pool by one pass of block distances and looks at
// the closest songs only as far as its choice needs, so N songs from a
// large pool cost N passes (song to song) or one pass and N heap steps
// (fixed references).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/pool.h"
#include "velmo/playlist/rules.h"

namespace velmo {

class PoolTimbre;

// How a choice measures.
struct ChoiceRequest {
  using Ranking = std::function<std::optional<CandidatePool::Index>()>;

  // The references of the first song; empty to measure it from the song
  // before (see PoolChoice::pass and follow).
  std::vector<FeatureVector> first{};
  // Song to song: every song after the first is measured from the song
  // before it, together with `also`. Otherwise every song is measured from
  // `first`, whose ranking is then made once.
  bool follow = false;
  std::vector<FeatureVector> also{};
  // Drops the songs that duplicate the song before: closer to it than the
  // threshold by the Euclidean distance (whatever metric ranks them, so that
  // "nearly the same sound" means one thing), or with its title and artist.
  bool dedup = false;
  float dedup_threshold = DEFAULT_DEDUP_THRESHOLD;
  // Whether the rules' exclusions are matched here; a caller that decided
  // them once for the whole pool leaves those songs unavailable instead.
  bool match_exclusions = true;
  // Per pool song, a factor its distance is multiplied by before it is
  // ranked (above 1 pushes it away, below 1 draws it nearer); empty for
  // none. The caller's own knowledge of the songs, such as what the
  // listener skipped: the choice only applies it.
  std::vector<float> stretch{};
  // A ranking made by the caller (an ordering of its own) in place of the
  // metric's: each call gives the pool's next song in its order, none once
  // it is over; a song given twice, or one already out of play, is passed
  // over. Pulled only as far as the choice needs, once for the whole
  // playlist as with fixed references; `first`, `follow`, `also` and
  // `stretch` play no part then.
  Ranking ranking{};
  // Measures by the songs' timbre models (mutual proximity, see
  // velmo/playlist/timbre_order.h) in place of the metric: the references
  // are then the models `timbre_first` (of the seeds given in `first`),
  // and from the second song on the song before's, with `timbre_also`.
  // The pool's songs without a model are never chosen, and nothing is when
  // no reference has one. The deduplication still compares the features.
  std::shared_ptr<const PoolTimbre> timbre{};
  std::vector<std::size_t> timbre_first{};
  std::vector<std::size_t> timbre_also{};
  // Asked of every song before the choice first looks at it (each song
  // pulled from a step's ranking that is still in play, before the rules
  // weigh it): false leaves it out for good, as an exclusion does. For a
  // caller that learns what it needs of a song only when the song comes
  // up (the listener's marks, asked for one by one); empty admits all.
  std::function<bool(CandidatePool::Index)> admit{};
};

class PoolChoice {
 public:
  using Index = CandidatePool::Index;

  // available: one flag per pool song, false for the songs the caller
  // leaves out (queued, played, the seeds); empty for all. Refers to the
  // pool and the builder, which must outlive it.
  PoolChoice(const CandidatePool& pool, const DistanceMetricBuilder& builder, ChoiceRequest request,
             const PlaylistRules& rules, RulesContext context, std::vector<bool> available = {});

  // A song that comes next without being chosen (a seed handed on): counted
  // for the spacing, the song the next one must not duplicate, and its
  // reference when following.
  void pass(const Song& song);
  // The same for a song already counted for the spacing (in the context's
  // `before`): only the song to follow and not to duplicate.
  void follow(const Song& song);

  // The next song: drawn among the `variety` closest that keep the rules
  // (with prefer_rated and the context's marks, each with a chance in
  // proportion to rating_weight; else all alike), or the closest of those
  // that break the spacing least; taken.
  std::optional<Index> next();
  // Up to n proposals for the next song, none taken: the first is the song
  // next() would give (the same draw), each other one drawn likewise among
  // the `variety` closest that keep the rules and are not proposed yet (so
  // with variety 1, the n closest), and they follow the first in ranking
  // order; completed when too few keep the rules by those breaking the
  // spacing least.
  std::vector<Index> offers(std::size_t n);
  // The song comes next (one of the last offers).
  void take(Index i);

  // A step of a path, measured from `aim` alone: the next song as next()
  // chooses it, except that a duplicate (of the song before, and of
  // `unlike` when given) is passed over for this step only. Song to song
  // choices only.
  std::optional<Index> next_towards(const FeatureVector& aim, const Song* unlike);
  // The distance of a song by the last ranking made (the references of its
  // step, stretched when the request stretches); not for a given ranking.
  float distance(Index i) const { return keys_[i]; }
  // How many songs are still in play: not taken, excluded or left out by
  // the caller. Song to song choices only.
  std::size_t in_play() const { return order_.size(); }

 private:
  struct Seen {
    Index index;
    Spacing::Keys keys;
    std::size_t shortfall;
  };
  // A song the next one must not duplicate.
  struct Unlike {
    FeatureVector features;
    std::optional<std::string> title, artist;
  };
  static Unlike unlike(const Song& song);

  // The position-th song of the step's ranking among those still in play
  // (excluded songs and duplicates are dropped on the way); none when the
  // ranking is over.
  const Seen* at(std::size_t position);
  // Pulls the ranking's next song into seen_; false when it is over.
  bool pull();
  bool excluded(Index i);
  bool drops(Index i);
  bool duplicates(Index i) const;
  bool duplicates(Index i, const Unlike& other) const;
  void rank();
  void rank_by_features();
  void rank_by_timbre(bool first);
  // The song is out of play: chosen, dropped or excluded.
  void leave(Index i);
  void after(const Song& song, bool counted);
  void pack();

  const CandidatePool* pool_;
  const DistanceMetricBuilder* builder_;
  ChoiceRequest request_;
  Exclusions exclusions_;
  Spacing spacing_;
  std::size_t variety_;
  std::mt19937_64 random_;       // the draws of next(), and of each first offer
  std::mt19937_64 more_random_;  // the draws of the other offers
  std::shared_ptr<RulesReport> report_;
  std::vector<bool> available_;    // not yet chosen, dropped or left out by the caller
  std::vector<uint8_t> checked_;   // per song: its exclusions were matched
  std::vector<uint8_t> admitted_;  // per song: the request's admit() let it in
  std::optional<Unlike> last_;     // the song before
  // A path's step: its aim, and a song not to duplicate besides the last;
  // duplicates are then passed over, not dropped.
  std::optional<FeatureVector> aim_;
  std::optional<Unlike> step_unlike_;
  std::optional<std::size_t> last_model_;  // its timbre model
  bool unmeasured_ = false;                // no reference to measure the step from
  std::vector<float> keys_;                // the step's distances, per song
  // Song to song: the songs in play, packed (place -> song, its features in
  // blocks, song -> place) so that a step measures only them.
  std::vector<Index> order_;
  std::vector<float> features_;  // packed once a second step comes (pack())
  std::vector<Index> place_of_;
  bool packed_ = false;
  bool measured_once_ = false;
  std::vector<float> distances_;  // per place
  std::vector<Index> heap_;       // the step's ranking not yet pulled
  bool ranked_ = false;
  // Song to song, how far the step's ranking is pulled: its closest song,
  // then the closest few (best_), then a heap of the others.
  enum class Stage { Fresh, First, Few, Heap };
  std::optional<Index> pull_closest();
  Stage stage_ = Stage::Fresh;
  Index first_ = 0;  // the step's closest song, pulled first
  std::vector<Index> best_;
  std::size_t best_next_ = 0;
  bool heaped_ = false;     // heap_ holds the step's songs not yet pulled
  bool heap_made_ = false;  // and is a heap
  bool first_step_ = true;
  std::vector<Seen> seen_;  // the ranking pulled so far, in its order, still in play
  bool logged_ = false;
  // With --prefer-rated and marks to go by: the draw weighs by rating.
  std::shared_ptr<const SongMarksByPath> weigh_by_;
  std::size_t pick_by_rating(const std::vector<std::size_t>& positions, std::mt19937_64& random) const;
};

// The pool's songs from a choice, made as they come: a SongIterator.
SongIteratorPtr choice_songs(std::shared_ptr<const CandidatePool> pool, std::unique_ptr<PoolChoice> choice);

}  // namespace velmo
