#include "velmo/descriptors/aubio_ptr.h"

#include <aubio/aubio.h>

namespace velmo::aubio {

void Delete::operator()(_aubio_tempo_t* p) const noexcept { del_aubio_tempo(p); }
void Delete::operator()(_aubio_specdesc_t* p) const noexcept { del_aubio_specdesc(p); }
void Delete::operator()(_aubio_fft_t* p) const noexcept { del_aubio_fft(p); }

}  // namespace velmo::aubio
