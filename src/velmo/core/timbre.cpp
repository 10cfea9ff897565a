#include "velmo/core/timbre.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace velmo {
namespace {

void put(std::vector<uint8_t>& out, float value) {
  auto bits = std::bit_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

float get(std::span<const uint8_t> bytes, std::size_t at) {
  uint32_t bits = 0;
  for (int k = 3; k >= 0; --k) bits = bits << 8 | bytes[at + static_cast<std::size_t>(k)];
  return std::bit_cast<float>(bits);
}

}  // namespace

std::vector<uint8_t> TimbreModel::to_blob() const {
  std::vector<uint8_t> out;
  out.reserve(TIMBRE_BLOB_BYTES);
  for (float v : mean) put(out, v);
  for (float v : covariance) put(out, v);
  return out;
}

std::optional<TimbreModel> TimbreModel::from_blob(std::span<const uint8_t> bytes) {
  if (bytes.size() != TIMBRE_BLOB_BYTES) return std::nullopt;
  TimbreModel model;
  std::size_t at = 0;
  for (float& v : model.mean) {
    v = get(bytes, at);
    at += sizeof(float);
    if (!std::isfinite(v)) return std::nullopt;
  }
  for (float& v : model.covariance) {
    v = get(bytes, at);
    at += sizeof(float);
    if (!std::isfinite(v)) return std::nullopt;
  }
  return model;
}

}  // namespace velmo
