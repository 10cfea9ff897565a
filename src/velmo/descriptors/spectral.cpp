#include "velmo/descriptors/spectral.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "velmo/core/song.h"
#include "velmo/descriptors/aubio_view.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/windows.h"

namespace velmo {
namespace {

// 2^500, the scale of every group of eight magnitudes in the geometric mean.
constexpr double GROUP_SCALE = 0x1p500;
// Exponent bias and group scale of all 32 groups, spread over 256 bins:
// 32·(1023 + 500)/256.
constexpr float EXPONENT_OFFSET = -190.375f;
constexpr float INVERSE_BINS = 0.00390625f;

std::vector<float> rescaled_mean_and_deviation(std::span<const float> values, float max) {
  return {rescale_feature(mean(values), 0.0f, max), rescale_feature(std_deviation(values), 0.0f, max)};
}

}  // namespace

SpectralDesc::SpectralDesc(uint32_t sample_rate, aubio::Specdesc centroid, aubio::Specdesc rolloff,
                           MagnitudeVocoder vocoder)
    : vocoder_(std::move(vocoder)),
      sample_rate_(sample_rate),
      centroid_desc_(std::move(centroid)),
      rolloff_desc_(std::move(rolloff)) {}
SpectralDesc::SpectralDesc(SpectralDesc&&) noexcept = default;
SpectralDesc& SpectralDesc::operator=(SpectralDesc&&) noexcept = default;
SpectralDesc::~SpectralDesc() = default;

Result<SpectralDesc> SpectralDesc::create(uint32_t sample_rate) {
  aubio::Specdesc centroid(new_aubio_specdesc("centroid", WINDOW_SIZE));
  if (!centroid)
    return analysis_error(fmt::format("error while loading aubio centroid object: {}", aubio::CREATION_ERROR));
  aubio::Specdesc rolloff(new_aubio_specdesc("rolloff", WINDOW_SIZE));
  if (!rolloff)
    return analysis_error(fmt::format("error while loading aubio rolloff object: {}", aubio::CREATION_ERROR));
  auto vocoder = MagnitudeVocoder::create(WINDOW_SIZE, HOP_SIZE);
  if (!vocoder) return std::unexpected(std::move(vocoder.error()));
  return SpectralDesc(sample_rate, std::move(centroid), std::move(rolloff), std::move(*vocoder));
}

void SpectralDesc::reset() {
  // Emptied to no capacity: a long song's lists are not kept for the thread's life.
  std::vector<float>().swap(centroids_);
  std::vector<float>().swap(rolloffs_);
  std::vector<float>().swap(flatnesses_);
  vocoder_.reset();
}

void SpectralDesc::step(std::span<const float> chunk) { vocoder_.magnitudes(chunk, step_magnitudes_); }

Result<void> SpectralDesc::do_(std::span<const float> chunk) {
  step(chunk);
  // aubio's vocoder at this window size gives BINS bins: the FFT's first
  // BINS - 1, then the one at half the sample rate (the same values).
  std::copy_n(step_magnitudes_.begin(), BINS - 1, spectrum_.begin());
  spectrum_[BINS - 1] = step_magnitudes_[SpectrumFeed::BINS - 1];
  cvec_t spectrum{static_cast<uint_t>(BINS), spectrum_.data(), spectrum_.data() + BINS};

  smpl_t value = 0.0f;
  fvec_t output{1, &value};
  aubio_specdesc_do(centroid_desc_.get(), &spectrum, &output);
  centroids_.push_back(aubio_bintofreq(value, static_cast<smpl_t>(sample_rate_), WINDOW_SIZE));

  value = 0.0f;
  aubio_specdesc_do(rolloff_desc_.get(), &spectrum, &output);
  rolloffs_.push_back(rolloff_frequency(value, sample_rate_));

  flatnesses_.push_back(flatness(std::span<const float, BINS>(spectrum_.data(), BINS)));
  return {};
}

float SpectralDesc::rolloff_frequency(float bins, uint32_t sample_rate) {
  return aubio_bintofreq(std::min(bins, static_cast<float>(BINS)), static_cast<smpl_t>(sample_rate), WINDOW_SIZE);
}

float SpectralDesc::flatness(std::span<const float, BINS> m) {
  constexpr uint64_t FRACTION_BITS = (uint64_t{1} << 52) - 1;
  constexpr uint64_t UNIT_EXPONENT = uint64_t{1023} << 52;
  double mantissa_product = 1.0;
  int64_t exponent_sum = 0;
  for (std::size_t i = 0; i < BINS; i += 8) {
    const double g = ((double{m[i]} * double{m[i + 1]}) * (double{m[i + 2]} * double{m[i + 3]})) * GROUP_SCALE *
                     ((double{m[i + 4]} * double{m[i + 5]}) * (double{m[i + 6]} * double{m[i + 7]}));
    if (g == 0.0) return 0.0f;
    const uint64_t bits = std::bit_cast<uint64_t>(g);
    exponent_sum += static_cast<int64_t>((bits >> 52) & 0x7ff);
    mantissa_product *= std::bit_cast<double>((bits & FRACTION_BITS) | UNIT_EXPONENT);
  }
  const float geometric_mean =
      std::exp2((std::log2(static_cast<float>(mantissa_product)) + static_cast<float>(exponent_sum)) * INVERSE_BINS +
                EXPONENT_OFFSET);
  if (geometric_mean == 0.0f) return 0.0f;
  float sum = 0.0f;
  for (float x : m) sum += x;
  return geometric_mean / (sum * INVERSE_BINS);
}

std::vector<float> SpectralDesc::get_centroid() const { return rescaled_mean_and_deviation(centroids_, MAX_FREQUENCY); }
std::vector<float> SpectralDesc::get_rolloff() const { return rescaled_mean_and_deviation(rolloffs_, MAX_FREQUENCY); }
std::vector<float> SpectralDesc::get_flatness() const { return rescaled_mean_and_deviation(flatnesses_, 1.0f); }

Result<std::array<std::vector<float>, 3>> spectral_features(std::span<const float> samples,
                                                            SpectrumFeed::Sender* tempo) {
  SampleStream whole;
  whole.complete(samples);
  return spectral_features(whole, tempo);
}

Result<std::array<std::vector<float>, 3>> spectral_features(SampleStream& stream, SpectrumFeed::Sender* tempo) {
  // The thread's own descriptor, so that aubio's FFT (and its lock) is made
  // once per thread rather than once per song.
  thread_local std::optional<SpectralDesc> kept;
  if (kept) {
    kept->reset();
  } else {
    auto made = SpectralDesc::create(SAMPLE_RATE);
    if (!made) {
      if (tempo) tempo->fail(made.error());
      return std::unexpected(std::move(made.error()));
    }
    kept.emplace(std::move(*made));
  }
  SpectralDesc* desc = &*kept;
  constexpr std::size_t hop = SpectralDesc::HOP_SIZE;
  constexpr std::size_t size = SpectralDesc::WINDOW_SIZE;
  // Step k, from 0: window k while it lies wholly in the song, else the
  // vocoder's step alone; steps 1, 3, 5, ... go to the tempo thread.
  std::size_t k = 0;
  auto take_step = [&](std::span<const float> samples, bool whole_window) -> Result<void> {
    const auto chunk = samples.subspan(k * hop);
    if (whole_window) {
      if (auto fed = desc->do_(chunk.first(size)); !fed) return fed;
    } else {
      desc->step(chunk);
    }
    if (tempo && k % 2 == 1) tempo->push(desc->step_magnitudes());
    ++k;
    return {};
  };
  auto failed = [&](VelmoError error) -> Result<std::array<std::vector<float>, 3>> {
    if (tempo) tempo->fail(error);
    return std::unexpected(std::move(error));
  };
  std::size_t have = 0;
  while (auto prefix = stream.wait(have)) {
    const std::span<const float> samples = prefix->samples;
    have = samples.size();
    if (tempo) tempo->samples(samples);
    if (!prefix->complete) {
      // The blocks sized for the most the array holds.
      if (tempo && k == 0) tempo->start(SpectrumFeed::frames(stream.capacity()));
      // The windows written so far; each lies inside the song, whatever its length.
      while (k * hop + size <= have) {
        if (auto fed = take_step(samples, true); !fed) return failed(std::move(fed.error()));
      }
      continue;
    }
    const std::size_t windows = window_count(samples.size(), size, hop);
    // Tempo window m is the frame of step 2m + 1; the last one may come a
    // step after the last whole spectral window.
    const std::size_t tempo_windows = tempo ? SpectrumFeed::frames(samples.size()) : 0;
    const std::size_t steps = std::max(windows, 2 * tempo_windows);
    if (tempo && k == 0) tempo->start(tempo_windows);
    while (k < steps) {
      if (auto fed = take_step(samples, k < windows); !fed) return failed(std::move(fed.error()));
    }
    if (tempo) tempo->finish();
    return std::array<std::vector<float>, 3>{desc->get_centroid(), desc->get_rolloff(), desc->get_flatness()};
  }
  return failed(VelmoError::analysis("the song's samples stopped before their end"));
}

}  // namespace velmo
