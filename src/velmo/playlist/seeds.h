#pragma once
// Playlists grown from a set of seed songs rather than from one.

#include <span>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace velmo {

// The distance of a vector to a set of seeds: the mean of its distances to
// each seed by the builder's metric (the metric's sum over the set, divided
// by the set's size), so that it reads the same way for any number of seeds
// and either metric. 0 for an empty set.
float mean_distance(const DistanceMetricBuilder& builder, std::span<const FeatureVector> seeds,
                    const FeatureVector& vector);

// The playlist of candidates ordered from the seeds (which must not be
// among the candidates): with lead, the first seed, then the ordering's
// songs; without, the ordering's songs alone, so no seed is repeated.
// Deduplicated with the default threshold when dedup is set, under the
// rules, which hand the leading seed on as it is (see seeded_playlist);
// with prefilter an ordering of its own sees only the candidates the
// exclusions keep. Refers to builder, which must outlive the result.
SongIteratorPtr playlist_from_seed_songs(std::vector<LibrarySong> seeds, SongCandidates candidates,
                                         const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                         bool dedup, bool lead, const PlaylistRules& rules = {},
                                         RulesContext context = {}, bool prefilter = false);

}  // namespace velmo
