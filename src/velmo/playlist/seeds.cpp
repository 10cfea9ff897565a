// Playlists grown from a set of seed songs.

#include "velmo/playlist/seeds.h"

#include <optional>
#include <utility>

#include "velmo/playlist/choice.h"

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
  if (ordering.kind() != PlaylistOrdering::Kind::Custom) {
    auto pool = std::make_shared<const CandidatePool>(std::move(candidates));
    ChoiceRequest request;
    // The metrics sum over the seeds: the same order as their mean.
    for (const LibrarySong& seed : seeds) request.first.push_back(seed.song.analysis.as_arr1());
    request.follow = ordering.kind() == PlaylistOrdering::Kind::SongToSong;
    request.dedup = dedup;
    auto choice = std::make_unique<PoolChoice>(*pool, builder, std::move(request), rules, std::move(context));
    // The seeds handed on are deduplicated among themselves as the songs are.
    std::vector<LibrarySong> front;
    for (std::size_t k = 0; k < lead; ++k) {
      if (dedup && !front.empty() && duplicates(front.back().song, seeds[k].song)) continue;
      choice->pass(seeds[k].song);
      front.push_back(std::move(seeds[k]));
    }
    return chain_songs(std::move(front), choice_songs(std::move(pool), std::move(choice)));
  }

  if (prefilter && rules.has_exclusions()) {
    std::vector<LibrarySong> songs = std::move(candidates).to_songs();
    exclude_songs(songs, Exclusions(rules, context.music_folder), context.report.get());
    candidates = SongCandidates(std::move(songs));
  }
  SongIteratorPtr playlist = ordering(seeds, std::move(candidates), builder);
  std::vector<LibrarySong> front;
  for (std::size_t k = 0; k < lead; ++k) {
    context.keep.push_back(seeds[k].song.path);
    front.push_back(std::move(seeds[k]));
  }
  playlist = chain_songs(std::move(front), std::move(playlist));
  if (dedup) playlist = dedup_playlist_custom_distance(std::move(playlist), std::nullopt, builder);
  return apply_rules(std::move(playlist), rules, std::move(context));
}

SongIteratorPtr seeds_then_ordering(std::vector<LibrarySong> seeds, SongCandidates candidates,
                                    const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering, bool dedup) {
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
