// Playlists grown from a set of seed songs.

#include "velmo/playlist/seeds.h"

#include <optional>
#include <utility>

namespace velmo {

float mean_distance(const DistanceMetricBuilder& builder, std::span<const FeatureVector> seeds,
                    const FeatureVector& vector) {
  if (seeds.empty()) return 0.0f;
  return builder.build(seeds)->distance(vector) / static_cast<float>(seeds.size());
}

SongIteratorPtr playlist_from_seed_songs(std::vector<LibrarySong> seeds, SongCandidates candidates,
                                         const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                         bool dedup, bool lead, const PlaylistRules& rules, RulesContext context,
                                         bool prefilter) {
  if (prefilter && rules.has_exclusions()) {
    std::vector<LibrarySong> songs = std::move(candidates).to_songs();
    exclude_songs(songs, Exclusions(rules, context.music_folder), context.report.get());
    candidates = SongCandidates(std::move(songs));
  }
  // The metrics sum over the seeds: the same order as their mean.
  SongIteratorPtr playlist = ordering(seeds, std::move(candidates), builder);
  if (lead && !seeds.empty()) {
    context.keep.push_back(seeds.front().song.path);
    std::vector<LibrarySong> first;
    first.push_back(std::move(seeds.front()));
    playlist = chain_songs(std::move(first), std::move(playlist));
  }
  if (dedup) playlist = dedup_playlist_custom_distance(std::move(playlist), std::nullopt, builder);
  return apply_rules(std::move(playlist), rules, std::move(context));
}

}  // namespace velmo
