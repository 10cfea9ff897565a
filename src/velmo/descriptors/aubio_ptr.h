#pragma once
// Owners of aubio objects. The structs are forward-declared here so that
// descriptor headers need no aubio include; aubio itself is included only by
// the descriptors' .cpp files (see aubio_view.h).

#include <memory>

struct _aubio_tempo_t;
struct _aubio_specdesc_t;
struct _aubio_fft_t;
struct _aubio_peakpicker_t;
struct _aubio_beattracking_t;

namespace velmo::aubio {

// Releases any aubio object with its own del_aubio_* function.
struct Delete {
  void operator()(_aubio_tempo_t* p) const noexcept;
  void operator()(_aubio_specdesc_t* p) const noexcept;
  void operator()(_aubio_fft_t* p) const noexcept;
  void operator()(_aubio_peakpicker_t* p) const noexcept;
  void operator()(_aubio_beattracking_t* p) const noexcept;
};

using Tempo = std::unique_ptr<_aubio_tempo_t, Delete>;
using Specdesc = std::unique_ptr<_aubio_specdesc_t, Delete>;
using Fft = std::unique_ptr<_aubio_fft_t, Delete>;
using Peakpicker = std::unique_ptr<_aubio_peakpicker_t, Delete>;
using Beattracking = std::unique_ptr<_aubio_beattracking_t, Delete>;

// The text every "error while loading aubio ... object: {}" message carries
// when an aubio constructor returned no object.
inline constexpr const char* CREATION_ERROR = "creation error";

}  // namespace velmo::aubio
