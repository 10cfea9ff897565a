#include "velmo/descriptors/tempo.h"

#include <aubio/aubio.h>
#include <aubio/onset/peakpicker.h>
#include <aubio/tempo/beattracking.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/descriptors/aubio_view.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/windows.h"

namespace velmo {
namespace {

constexpr uint_t next_power_of_two(uint_t n) {
  uint_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// aubio's tempo object's settings: about six seconds of onset function per
// tracking window (the next power of two of 5.8 s in hops, truncated: 512),
// tracked every quarter window; the peak picker's threshold and the silence
// level of a beat, in dB.
constexpr uint_t TRACKING_WINDOW =
    next_power_of_two(static_cast<uint_t>(5.8 * SAMPLE_RATE / static_cast<double>(BPMDesc::HOP_SIZE)));
constexpr uint_t TRACKING_STEP = TRACKING_WINDOW / 4;
constexpr smpl_t PEAK_THRESHOLD = 0.3f;
constexpr smpl_t SILENCE_DB = -90.0f;

VelmoError creation_error() {
  return VelmoError::analysis(fmt::format("error while loading aubio tempo object: {}", aubio::CREATION_ERROR));
}

}  // namespace

BPMDesc::BPMDesc(MagnitudeVocoder vocoder)
    : vocoder_(std::move(vocoder)), magnitudes_(WINDOW_SIZE / 2 + 1), onsets_(TRACKING_WINDOW), beats_(TRACKING_STEP) {}
BPMDesc::BPMDesc(BPMDesc&&) noexcept = default;
BPMDesc& BPMDesc::operator=(BPMDesc&&) noexcept = default;
BPMDesc::~BPMDesc() = default;

Result<BPMDesc> BPMDesc::create() {
  auto vocoder = MagnitudeVocoder::create(WINDOW_SIZE, HOP_SIZE);
  if (!vocoder) return std::unexpected(creation_error());
  BPMDesc desc(std::move(*vocoder));
  if (auto ready = desc.reset(); !ready) return std::unexpected(std::move(ready.error()));
  return desc;
}

Result<void> BPMDesc::reset() {
  tempi_.clear();
  vocoder_.reset();
  std::fill(onsets_.begin(), onsets_.end(), 0.0f);
  std::fill(beats_.begin(), beats_.end(), 0.0f);
  block_position_ = 0;
  onset_function_.reset(new_aubio_specdesc("specflux", WINDOW_SIZE));
  peak_picker_.reset(new_aubio_peakpicker());
  beat_tracker_.reset(new_aubio_beattracking(TRACKING_WINDOW, HOP_SIZE, SAMPLE_RATE));
  if (!onset_function_ || !peak_picker_ || !beat_tracker_) return std::unexpected(creation_error());
  aubio_peakpicker_set_threshold(peak_picker_.get(), PEAK_THRESHOLD);
  return {};
}

float BPMDesc::track(std::span<const float> chunk) {
  cvec_t spectrum{static_cast<uint_t>(magnitudes_.size()), magnitudes_.data(), nullptr};
  smpl_t onset = 0.0f;
  fvec_t onset_vector{1, &onset};
  aubio_specdesc_do(onset_function_.get(), &spectrum, &onset_vector);

  const auto step = static_cast<int64_t>(TRACKING_STEP);
  if (block_position_ == step - 1) {
    fvec_t onsets = aubio::fvec_view(std::span<float>(onsets_));
    fvec_t beats = aubio::fvec_view(std::span<float>(beats_));
    aubio_beattracking_do(beat_tracker_.get(), &onsets, &beats);
    std::copy(onsets_.begin() + step, onsets_.end(), onsets_.begin());
    std::fill(onsets_.end() - step, onsets_.end(), 0.0f);
    block_position_ = -1;
  }
  ++block_position_;
  smpl_t peak = 0.0f;
  fvec_t peak_vector{1, &peak};
  aubio_peakpicker_do(peak_picker_.get(), &onset_vector, &peak_vector);
  const fvec_t* thresholded = aubio_peakpicker_get_thresholded_input(peak_picker_.get());
  onsets_[static_cast<std::size_t>(static_cast<int64_t>(TRACKING_WINDOW) - step + block_position_)] =
      thresholded->data[0];

  // A beat predicted in this hop, unless the window is silent; aubio reads
  // the silence from the whole window.
  float beat = 0.0f;
  for (uint_t i = 1; static_cast<smpl_t>(i) < beats_[0]; ++i) {
    if (static_cast<smpl_t>(block_position_) == std::floor(beats_[i])) {
      beat = beats_[i] - std::floor(beats_[i]);
      fvec_t input = aubio::fvec_view(chunk);
      if (aubio_silence_detection(&input, SILENCE_DB) == 1) beat = 0.0f;
    }
  }
  return beat;
}

void BPMDesc::do_(std::span<const float> chunk) {
  vocoder_.magnitudes(chunk, magnitudes_);
  if (track(chunk) > 0.0f) tempi_.push_back(aubio_beattracking_get_bpm(beat_tracker_.get()));
}

void BPMDesc::do_(std::span<const float> chunk, std::span<const float, SpectrumFeed::BINS> magnitudes) {
  std::copy(magnitudes.begin(), magnitudes.end(), magnitudes_.begin());
  if (track(chunk) > 0.0f) tempi_.push_back(aubio_beattracking_get_bpm(beat_tracker_.get()));
}

float BPMDesc::get_value() const { return rescaled_median(tempi_); }

float BPMDesc::rescaled_median(std::span<const float> tempi) {
  if (tempi.empty()) return -1.0f;
  return rescale_feature(median(tempi), 0.0f, MAX_TEMPO);
}

namespace {

// The calling thread's descriptor, ready for a new song: made on the
// thread's first song so that aubio's FFT (and its lock) is made once per
// thread rather than once per song, reset for each further one.
Result<BPMDesc*> thread_descriptor() {
  thread_local std::optional<BPMDesc> kept;
  if (kept) {
    if (auto ready = kept->reset(); !ready) {
      kept.reset();
      return std::unexpected(std::move(ready.error()));
    }
  } else {
    auto made = BPMDesc::create();
    if (!made) return std::unexpected(std::move(made.error()));
    kept.emplace(std::move(*made));
  }
  return &*kept;
}

float value_of(const BPMDesc& desc, bool* beats_found) {
  if (beats_found) *beats_found = !desc.tempi().empty();
  return desc.get_value();
}

}  // namespace

Result<float> tempo_feature(std::span<const float> samples, bool* beats_found) {
  auto desc = thread_descriptor();
  if (!desc) return std::unexpected(std::move(desc.error()));
  for_each_window(samples, BPMDesc::WINDOW_SIZE, BPMDesc::HOP_SIZE, [&](std::span<const float> w) { (*desc)->do_(w); });
  return value_of(**desc, beats_found);
}

namespace {

// Every tempo window's magnitudes from the spectral thread, with the
// window's samples from `whole` when given, else from the blocks (the
// samples the spectral thread had read, the whole song on its last block).
Result<float> tempo_from_spectra(std::optional<std::span<const float>> whole, SpectrumFeed::Receiver& spectra,
                                 bool* beats_found) {
  static_assert(BPMDesc::WINDOW_SIZE == SpectrumFeed::WINDOW_SIZE && BPMDesc::HOP_SIZE == SpectrumFeed::HOP_SIZE &&
                BPMDesc::WINDOW_SIZE / 2 + 1 == SpectrumFeed::BINS);
  auto desc = thread_descriptor();
  if (!desc) return std::unexpected(std::move(desc.error()));
  const auto stopped = [] { return analysis_error("the spectral descriptor stopped before the tempo's last window"); };
  // Unknown until the last block when the song is read as it is written.
  std::size_t windows = whole ? SpectrumFeed::frames(whole->size()) : std::numeric_limits<std::size_t>::max();
  std::size_t window = 0;
  while (window < windows) {
    auto block = spectra.next();
    if (!block) return stopped();
    if (block->error) return std::unexpected(std::move(*block->error));
    const std::span<const float> samples = whole ? *whole : block->samples;
    if (!whole && block->last) windows = SpectrumFeed::frames(samples.size());
    for (std::size_t f = 0; f < block->frames && window < windows; ++f, ++window) {
      const auto magnitudes = std::span<const float>(block->magnitudes).subspan(f * SpectrumFeed::BINS);
      (*desc)->do_(samples.subspan(window * BPMDesc::HOP_SIZE, BPMDesc::WINDOW_SIZE),
                   magnitudes.first<SpectrumFeed::BINS>());
    }
    spectra.give_back(std::move(block->magnitudes));
    if (block->last && window < windows) return stopped();
  }
  return value_of(**desc, beats_found);
}

}  // namespace

Result<float> tempo_feature(std::span<const float> samples, SpectrumFeed::Receiver spectra, bool* beats_found) {
  return tempo_from_spectra(samples, spectra, beats_found);
}

Result<float> tempo_feature(SpectrumFeed::Receiver spectra, bool* beats_found) {
  return tempo_from_spectra(std::nullopt, spectra, beats_found);
}

}  // namespace velmo
