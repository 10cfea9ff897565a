#pragma once
// aubio's phase vocoder without its phases: the same frame, the same
// "hanningz" window, the same half swap and aubio's own FFT, so that the
// magnitudes taken from its output are bit for bit those of aubio_pvoc_do.
// Only the per-bin arctangents, which no descriptor here reads and which
// cost more than the rest of a descriptor, are skipped.
//
// Owns an aubio FFT, whose creation and release take aubio's process-wide
// FFT lock: a descriptor keeps one vocoder for its thread's whole life and
// resets it between songs.

#include <cstddef>
#include <span>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/descriptors/aubio_ptr.h"

namespace velmo {

class MagnitudeVocoder {
 public:
  // An AnalysisError "error while loading aubio pvoc object: ..." when aubio
  // gives no FFT or window.
  static Result<MagnitudeVocoder> create(std::size_t window_size, std::size_t hop_size);

  MagnitudeVocoder(MagnitudeVocoder&&) noexcept;
  MagnitudeVocoder& operator=(MagnitudeVocoder&&) noexcept;
  ~MagnitudeVocoder();

  // Back to the state of a new vocoder: a frame of zeros.
  void reset();

  // One step: the frame moves on by one hop and takes in the first hop of
  // `chunk`; the windowed frame is swapped by halves (zero phase at the
  // frame's centre) and transformed. Then fills `magnitudes` as
  // aubio_fft_get_norm does for a spectrum of magnitudes.size() bins.
  void magnitudes(std::span<const float> chunk, std::span<float> magnitudes);

 private:
  MagnitudeVocoder(std::size_t hop_size, aubio::Fft fft, std::vector<float> window);

  std::size_t hop_size_;
  aubio::Fft fft_;
  std::vector<float> window_;
  // The last window_size samples taken in, oldest first (zeros before the
  // signal), and the FFT's input and output.
  std::vector<float> frame_;
  std::vector<float> fft_input_;
  std::vector<float> fft_output_;
};

}  // namespace velmo
