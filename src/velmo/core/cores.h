#pragma once
// How many cores a batch of work may use.

#include <cstddef>

namespace velmo {

// The processors available to the process (1 when unknown), lowered to
// number_cores (at least 1).
std::size_t available_cores(std::size_t number_cores);

}  // namespace velmo
