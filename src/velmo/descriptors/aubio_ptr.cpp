/*
 * Frees aubio objects when their unique_ptr owners let go: the pointer's type selects the
 * overload, and with it the matching release function.
 */
#include "velmo/descriptors/aubio_ptr.h"

#include <aubio/aubio.h>
#include <aubio/onset/peakpicker.h>
#include <aubio/tempo/beattracking.h>

namespace velmo::aubio {

// A unique_ptr skips its deleter when empty, so the owners never pass null to these overloads.
void Delete::operator()(_aubio_tempo_t* p) const noexcept { del_aubio_tempo(p); }
void Delete::operator()(_aubio_specdesc_t* p) const noexcept { del_aubio_specdesc(p); }
void Delete::operator()(_aubio_fft_t* p) const noexcept { del_aubio_fft(p); }
void Delete::operator()(_aubio_peakpicker_t* p) const noexcept { del_aubio_peakpicker(p); }
void Delete::operator()(_aubio_beattracking_t* p) const noexcept { del_aubio_beattracking(p); }

}  // namespace velmo::aubio
