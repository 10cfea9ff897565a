#pragma once
// Timbre models for the songs analysed before the library stored them.

#include <cstddef>

#include "velmo/library/library.h"
#include "velmo/update/update.h"

namespace velmo {

// What add_timbre_models did.
struct TimbreSummary {
  std::size_t added = 0, failures = 0;
};

// Decodes only the analysed songs that have no timbre model (their
// features stay as stored), on options.number_cores threads, stores each
// model as it is made, then measures the spreads of mutual proximity. CUE
// tracks without one are taken sheet by sheet: the sheet's audio decoded
// once, and each track asking for a model given the one of its own samples.
// A song that cannot be decoded keeps its features and stays without a
// model; it is counted and warned about.
Result<TimbreSummary> add_timbre_models(Library& library, const UpdateOptions& options);

}  // namespace velmo
