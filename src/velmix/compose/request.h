#pragma once
// The playlist arguments (as `velmix playlist` takes them, or as the web
// API's parameters fill them in) made into one ComposeRequest: the shape
// checks, the similarity the songs are compared by, and the request itself.
// Every front end that makes playlists goes through these, so that one set
// of arguments means the same playlist wherever it was given.

#include <cstddef>
#include <memory>

#include "velmix/compose/compose.h"
#include "velmix/error.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/options/args.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/rules.h"
#include "velmo/playlist/timbre_order.h"

namespace velmix {

// The combinations that make no sense, refused before anything is loaded.
Result<void> check_shape_options(const PlaylistArgs& args);

// The similarity the playlist compares songs by: the option, else the
// configuration's "similarity", else the features (no order then). With
// timbre, the stored models, loaded once.
Result<std::shared_ptr<const velmo::TimbreOrder>> timbre_order(MPDLibrary& library, const PlaylistArgs& args);

// After a timbre playlist: one warning for the songs it could not measure.
void warn_without_timbre(const velmo::TimbreOrder& order);

// The request the arguments make, measured by `distance`, which must
// outlive it; with a timbre order, measured by timbre (the deduplication
// still compares the features). The ordering reads the seed flag each time
// the library applies it.
ComposeRequest make_request(const PlaylistArgs& args, std::size_t length, const velmo::DistanceMetricBuilder& distance,
                            velmo::PlaylistRules rules, std::shared_ptr<const velmo::TimbreOrder> timbre = nullptr);

}  // namespace velmix
