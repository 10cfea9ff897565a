/*
 * Turns overlapping windows of a signal into spectral magnitudes with aubio's FFT. create obtains
 * the FFT and the window, and magnitudes then slides a stored frame, weights it, transforms it and
 * writes the norms. Each step builds on the frame the previous one left, so steps run in signal
 * order and reset separates one signal from the next.
 */
#include "velmo/descriptors/vocoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "velmo/descriptors/aubio_view.h"

namespace velmo {

// The buffers take their size from window_, which is declared, and so initialised, before them.
MagnitudeVocoder::MagnitudeVocoder(std::size_t hop_size, aubio::Fft fft, std::vector<float> window)
    : hop_size_(hop_size),
      fft_(std::move(fft)),
      window_(std::move(window)),
      frame_(window_.size()),
      fft_input_(window_.size()),
      fft_output_(window_.size()) {}
MagnitudeVocoder::MagnitudeVocoder(MagnitudeVocoder&&) noexcept = default;
MagnitudeVocoder& MagnitudeVocoder::operator=(MagnitudeVocoder&&) noexcept = default;
MagnitudeVocoder::~MagnitudeVocoder() = default;

Result<MagnitudeVocoder> MagnitudeVocoder::create(std::size_t window_size, std::size_t hop_size) {
  aubio::Fft fft(new_aubio_fft(static_cast<uint_t>(window_size)));
  std::unique_ptr<fvec_t, decltype(&del_fvec)> window(
      new_aubio_window(const_cast<char*>("hanningz"), static_cast<uint_t>(window_size)), &del_fvec);
  if (!fft || !window) {
    return analysis_error(fmt::format("error while loading aubio pvoc object: {}", aubio::CREATION_ERROR));
  }
  return MagnitudeVocoder(hop_size, std::move(fft), std::vector<float>(window->data, window->data + window->length));
}

// Only the frame carries over between steps; the FFT buffers are overwritten each time.
void MagnitudeVocoder::reset() { std::fill(frame_.begin(), frame_.end(), 0.0f); }

void MagnitudeVocoder::magnitudes(std::span<const float> chunk, std::span<float> magnitudes) {
  const std::size_t size = frame_.size();
  // With a window of 512 and a hop of 256, samples 256 to 511 move to the front and the chunk's
  // first 256 fill the back. The hop must not exceed the window size.
  std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(hop_size_), frame_.end(), frame_.begin());
  std::copy_n(chunk.begin(), hop_size_, frame_.end() - static_cast<std::ptrdiff_t>(hop_size_));
  for (std::size_t i = 0; i < size; ++i) fft_input_[i] = window_[i] * frame_[i];
  // For size 512, element 256 lands at index 0.
  std::rotate(fft_input_.begin(), fft_input_.begin() + static_cast<std::ptrdiff_t>(size / 2), fft_input_.end());
  fvec_t fft_input = aubio::fvec_view(std::span<float>(fft_input_));
  fvec_t fft_output = aubio::fvec_view(std::span<float>(fft_output_));
  aubio_fft_do_complex(fft_.get(), &fft_input, &fft_output);
  // aubio_fft_get_norm reads only the norms of its spectrum.
  cvec_t spectrum{static_cast<uint_t>(magnitudes.size()), magnitudes.data(), nullptr};
  aubio_fft_get_norm(&fft_output, &spectrum);
}

}  // namespace velmo
