#pragma once
// aubio vectors that view our memory. Included by descriptor .cpp files only.

#include <aubio/aubio.h>

#include <span>

namespace velmo::aubio {

// An fvec over the samples, without a copy. aubio's fvec has no const form;
// every call we hand an input view to only reads it.
inline fvec_t fvec_view(std::span<const float> samples) {
  return fvec_t{static_cast<uint_t>(samples.size()), const_cast<smpl_t*>(samples.data())};
}

inline fvec_t fvec_view(std::span<float> samples) {
  return fvec_t{static_cast<uint_t>(samples.size()), samples.data()};
}

}  // namespace velmo::aubio
