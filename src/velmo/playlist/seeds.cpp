// Playlists grown from a set of seed songs.

#include "velmo/playlist/seeds.h"

#include <memory>
#include <optional>
#include <utility>

#include "velmo/playlist/choice.h"
#include "velmo/playlist/timbre_order.h"

namespace velmo {
namespace {

bool duplicates(const Song& before, const Song& song) {
  if (before.title && before.artist && song.title && song.artist && *before.title == *song.title &&
      *before.artist == *song.artist) {
    return true;
  }
  return euclidean_distance(before.analysis.as_arr1(), song.analysis.as_arr1()) < DEFAULT_DEDUP_THRESHOLD;
}

}  // namespace

float mean_distance(const DistanceMetricBuilder& builder, std::span<const FeatureVector> seeds,
                    const FeatureVector& vector) {
  if (seeds.empty()) return 0.0f;
  return builder.build(seeds)->distance(vector) / static_cast<float>(seeds.size());
}

SongIteratorPtr seeded_playlist(std::vector<LibrarySong> seeds, std::size_t lead, SongCandidates candidates,
                                const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering, bool dedup,
                                const PlaylistRules& rules, RulesContext context, bool prefilter) {
  lead = std::min(lead, seeds.size());
  say_unused_exclusions(rules, context.music_folder, candidates);
  ChoiceRequest request;
  request.dedup = dedup;
  std::shared_ptr<const CandidatePool> pool;
  if (ordering.kind() != PlaylistOrdering::Kind::Custom) {
    // The metrics sum over the seeds: the same order as their mean.
    for (const LibrarySong& seed : seeds) request.first.push_back(seed.song.analysis.as_arr1());
    request.follow = ordering.kind() == PlaylistOrdering::Kind::SongToSong;
    pool = std::make_shared<const CandidatePool>(std::move(candidates));
    if (ordering.timbre()) measure_by_timbre(ordering.timbre(), request, *pool, seeds);
  } else {
    // An ordering of its own ranks the pool: its songs, found in the pool
    // by their paths, are chosen from as the pool's own ranking would be.
    // One that measures from its own last song goes on from there, so with
    // prefilter it sees only the candidates the exclusions keep.
    if (prefilter && rules.has_exclusions()) {
      // The rules read every candidate's marks at once here.
      if (context.before_marks) {
        for (std::size_t i = 0; i < candidates.size(); ++i) context.before_marks(candidates.song(i));
        context.before_marks = nullptr;
      }
      exclude_songs(candidates, Exclusions(rules, context.music_folder, context.marks), context.report.get());
      request.match_exclusions = false;
    }
    std::vector<LibrarySong> songs = std::move(candidates).to_songs();
    pool = std::make_shared<const CandidatePool>(SongCandidates(songs));
    std::shared_ptr<SongIterator> ordered = ordering(seeds, SongCandidates(std::move(songs)), builder);
    request.ranking = [ordered, songs = pool.get()]() -> std::optional<CandidatePool::Index> {
      while (auto song = ordered->next()) {
        if (auto i = songs->find(song->song.path.native())) return i;
      }
      return std::nullopt;
    };
  }
  // Marks filled in as songs come up are weighed by the admit hook, after
  // the song's own are in; the choice's exclusions keep the other rules.
  PlaylistRules choice_rules = rules;
  if (context.before_marks) {
    auto by_marks = std::make_shared<const Exclusions>(rules.marks_exclusions(), context.music_folder, context.marks);
    choice_rules = rules.without_marks_exclusions();
    request.admit = [hook = context.before_marks, songs = pool.get(), by_marks,
                     report = context.report](CandidatePool::Index i) {
      hook(songs->song(i));
      const auto rule = by_marks->match(*songs, i);
      if (rule && report) ++report->excluded[static_cast<std::size_t>(*rule)];
      return !rule;
    };
  }
  auto choice = std::make_unique<PoolChoice>(*pool, builder, std::move(request), choice_rules, std::move(context));
  // The seeds handed on are deduplicated among themselves as the songs are.
  std::vector<LibrarySong> front;
  for (std::size_t k = 0; k < lead; ++k) {
    if (dedup && !front.empty() && duplicates(front.back().song, seeds[k].song)) continue;
    choice->pass(seeds[k].song);
    front.push_back(std::move(seeds[k]));
  }
  return chain_songs(std::move(front), choice_songs(std::move(pool), std::move(choice)));
}

SongIteratorPtr seeds_then_ordering(std::vector<LibrarySong> seeds, SongCandidates candidates,
                                    const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                    bool dedup) {
  const std::size_t lead = seeds.size();
  return seeded_playlist(std::move(seeds), lead, std::move(candidates), builder, ordering, dedup, {}, {}, false);
}

SongIteratorPtr playlist_from_seed_songs(std::vector<LibrarySong> seeds, SongCandidates candidates,
                                         const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                         bool dedup, bool lead, const PlaylistRules& rules, RulesContext context,
                                         bool prefilter) {
  return seeded_playlist(std::move(seeds), lead ? 1 : 0, std::move(candidates), builder, ordering, dedup, rules,
                         std::move(context), prefilter);
}

}  // namespace velmo
