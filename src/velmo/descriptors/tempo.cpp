#include "velmo/descriptors/tempo.h"

#include <fmt/format.h>

#include <utility>

#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/descriptors/aubio_view.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/windows.h"

namespace velmo {

BPMDesc::BPMDesc(aubio::Tempo tempo) : tempo_(std::move(tempo)) {}
BPMDesc::BPMDesc(BPMDesc&&) noexcept = default;
BPMDesc& BPMDesc::operator=(BPMDesc&&) noexcept = default;
BPMDesc::~BPMDesc() = default;

Result<BPMDesc> BPMDesc::create() {
  aubio::Tempo tempo(new_aubio_tempo("specflux", WINDOW_SIZE, HOP_SIZE, SAMPLE_RATE));
  if (!tempo) return analysis_error(fmt::format("error while loading aubio tempo object: {}", aubio::CREATION_ERROR));
  return BPMDesc(std::move(tempo));
}

void BPMDesc::do_(std::span<const float> chunk) {
  // aubio's phase vocoder takes only the first hop, but its silence test for
  // a reported beat reads the whole vector: hand it the full window.
  fvec_t input = aubio::fvec_view(chunk);
  smpl_t beat = 0.0f;
  fvec_t output{1, &beat};
  aubio_tempo_do(tempo_.get(), &input, &output);
  if (beat > 0.0f) tempi_.push_back(aubio_tempo_get_bpm(tempo_.get()));
}

float BPMDesc::get_value() const { return rescaled_median(tempi_); }

float BPMDesc::rescaled_median(std::span<const float> tempi) {
  if (tempi.empty()) {
    logger("velmo_audio::temporal").warn("Set tempo value to zero because no beats were found.");
    return -1.0f;
  }
  return rescale_feature(median(tempi), 0.0f, MAX_TEMPO);
}

Result<float> tempo_feature(std::span<const float> samples) {
  auto desc = BPMDesc::create();
  if (!desc) return std::unexpected(std::move(desc.error()));
  for_each_window(samples, BPMDesc::WINDOW_SIZE, BPMDesc::HOP_SIZE, [&](std::span<const float> w) { desc->do_(w); });
  return desc->get_value();
}

}  // namespace velmo
