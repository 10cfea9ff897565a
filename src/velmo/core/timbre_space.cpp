#include "velmo/core/timbre_space.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmo {
namespace {

constexpr std::size_t N = TIMBRE_COEFFICIENTS;
constexpr std::size_t T = TIMBRE_TRIANGLE;

// With the stored forms Σ = D·R·D and Σ⁻¹ = D⁻¹·P·D⁻¹ (see PackedTimbre),
// tr(Σb·Σa⁻¹) = Σij Rb·Pa·(db,i/da,i)(db,j/da,j) and
// Δᵀ·Σa⁻¹·Δ = Σij Pa·(Δi/da,i)(Δj/da,j): so the divergence is
// ½·[sa·Σt Pa,t·(Rb,t·Wb,t + Ua,t) + ca + sb·Σt Pb,t·(Ra,t·Wa,t + Ub,t) + cb] − d
// over the triangles' places t = (i, j), with sa, sb the scales of P, the
// weights W of the outer product of the deviations' ratios and U of Δ over
// the deviations, c the songs' corrections for rounding. P's doubled
// off-diagonals count both halves of each sum.
//
// Every product is of values near one, in single precision; each song's
// half is worked out the same way, so swapping a and b swaps the halves.

// The weights of one song's half: ratio = d of the other over d of this
// one, scaled = Δ over d of this one; padded for the vector loads below.
struct Halves {
  alignas(32) std::array<float, 32> ratio{}, scaled{};
};

void weights_of(const PackedTimbre& self, const PackedTimbre& other, Halves& out) {
  for (std::size_t i = 0; i < N; ++i) {
    out.ratio[i] = other.deviation[i] / self.deviation[i];
    out.scaled[i] = (self.mean[i] - other.mean[i]) / self.deviation[i];
  }
}

// The triangle of the outer product v·vᵀ, row by row.
void outer(const float* v, float* out) {
  std::size_t t = 0;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i; j < N; ++j) out[t++] = v[i] * v[j];
}

// Σt P_self,t·(R_other,t·W_t + U_t) times P's scale.
float half_portable(const PackedTimbre& self, const PackedTimbre& other) {
  Halves h;
  weights_of(self, other, h);
  std::array<float, T> w{}, u{};
  outer(h.ratio.data(), w.data());
  outer(h.scaled.data(), u.data());
  float sum = 0.0f;
  for (std::size_t t = 0; t < T; ++t)
    sum += from_half(self.precision[t]) * (from_half(other.correlation[t]) * w[t] + u[t]);
  return self.precision_scale * sum + self.trace_correction;
}

float combine(float a, float b) {
  // Added smaller first, so that the two halves swap exactly.
  const float d = 0.5f * (std::min(a, b) + std::max(a, b)) - static_cast<float>(N);
  return d > 0.0f ? d : 0.0f;
}

float divergence_portable(const PackedTimbre& a, const PackedTimbre& b) {
  return combine(half_portable(a, b), half_portable(b, a));
}

#if defined(__x86_64__)
#define VELMO_F16C __attribute__((target("avx2,fma,f16c")))

VELMO_F16C float sum_lanes(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight halves from p, as floats.
VELMO_F16C __m256 eight(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// outer() eight lanes at a time: each row's stores run past its end into
// the next row, which overwrites them; `out` holds T + 8.
VELMO_F16C void outer_f16c(const float* v, float* out) {
  std::size_t t = 0;
  for (std::size_t i = 0; i < N; t += N - i, ++i) {
    const __m256 vi = _mm256_set1_ps(v[i]);
    for (std::size_t k = 0; k < N - i; k += 8)
      _mm256_storeu_ps(out + t + k, _mm256_mul_ps(vi, _mm256_loadu_ps(v + i + k)));
  }
}

VELMO_F16C float half_f16c(const PackedTimbre& self, const PackedTimbre& other) {
  Halves h;
  weights_of(self, other, h);
  alignas(32) std::array<float, T + 8> w, u;
  outer_f16c(h.ratio.data(), w.data());
  outer_f16c(h.scaled.data(), u.data());
  __m256 sum = _mm256_setzero_ps();
  std::size_t t = 0;
  for (; t + 8 <= T; t += 8) {
    const __m256 inner = _mm256_fmadd_ps(eight(other.correlation.data() + t), _mm256_load_ps(w.data() + t),
                                         _mm256_load_ps(u.data() + t));
    sum = _mm256_fmadd_ps(eight(self.precision.data() + t), inner, sum);
  }
  float total = sum_lanes(sum);
  for (; t < T; ++t) total += from_half(self.precision[t]) * (from_half(other.correlation[t]) * w[t] + u[t]);
  return self.precision_scale * total + self.trace_correction;
}

VELMO_F16C float divergence_f16c(const PackedTimbre& a, const PackedTimbre& b) {
  return combine(half_f16c(a, b), half_f16c(b, a));
}
#undef VELMO_F16C
#endif

using Divergence = float (*)(const PackedTimbre&, const PackedTimbre&);

Divergence choose_divergence() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return divergence_f16c;
#endif
  return divergence_portable;
}

// Chosen once, on first use.
float divergence_of(const PackedTimbre& a, const PackedTimbre& b) {
  static const Divergence chosen = choose_divergence();
  return chosen(a, b);
}

}  // namespace

void TimbreSpace::add(const PackedTimbre& model) {
  if (size_ % BLOCK == 0) blocks_.push_back(std::make_unique_for_overwrite<PackedTimbre[]>(BLOCK));
  blocks_.back()[size_ % BLOCK] = model;
  ++size_;
}

TimbreSpace::TimbreSpace(std::span<const PackedTimbre> models) { add(models); }

TimbreSpace::TimbreSpace(std::span<const TimbreModel> models) {
  for (std::size_t i = 0; i < models.size(); ++i) add(PackedTimbre{});
  // A factorisation a song: worth threads only for many songs.
  constexpr std::size_t PER_THREAD = 2048;
  const std::size_t threads =
      std::clamp<std::size_t>(models.size() / PER_THREAD, 1, std::max(1u, std::thread::hardware_concurrency()));
  auto pack_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) blocks_[i / BLOCK][i % BLOCK] = pack(models[i]);
  };
  if (threads == 1) {
    pack_range(0, models.size());
    return;
  }
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back(pack_range, models.size() * t / threads, models.size() * (t + 1) / threads);
}

float TimbreSpace::divergence(std::size_t a, std::size_t b) const { return divergence_of(model(a), model(b)); }

float TimbreSpace::distance(std::size_t a, std::size_t b) const { return std::log1p(divergence(a, b)); }

void TimbreSpace::distances(std::size_t a, std::span<float> out) const { distances(*this, a, out); }

void TimbreSpace::distances(const TimbreSpace& other, std::size_t a, std::span<float> out) const {
  const PackedTimbre& pa = other.model(a);
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = std::log1p(divergence_of(pa, model(b)));
}

float timbre_divergence(const PackedTimbre& a, const PackedTimbre& b) { return divergence_of(a, b); }

float timbre_divergence(const TimbreModel& a, const TimbreModel& b) { return divergence_of(pack(a), pack(b)); }

std::vector<DistanceSpread> distance_spreads(const TimbreSpace& space, std::size_t sample) {
  std::vector<std::size_t> every(space.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  return distance_spreads(space, sample, every);
}

std::vector<DistanceSpread> distance_spreads(const TimbreSpace& space, std::size_t sample,
                                             std::span<const std::size_t> songs) {
  const std::size_t n = space.size();
  std::vector<DistanceSpread> spreads(songs.size());
  if (n < 2 || sample == 0) return spreads;
  std::vector<std::size_t> chosen;
  const std::size_t count = std::min(n, sample);
  for (std::size_t k = 0; k < count; ++k) chosen.push_back(k * n / count);
  for (std::size_t at = 0; at < songs.size(); ++at) {
    const std::size_t s = songs[at];
    double sum = 0.0, squares = 0.0;
    std::size_t used = 0;
    for (std::size_t c : chosen) {
      if (c == s) continue;
      const double d = space.distance(s, c);
      sum += d;
      squares += d * d;
      ++used;
    }
    if (used == 0) continue;
    const double mean = sum / static_cast<double>(used);
    const double variance = std::max(0.0, squares / static_cast<double>(used) - mean * mean);
    spreads[at] = {static_cast<float>(mean), static_cast<float>(std::sqrt(variance))};
  }
  return spreads;
}

namespace {
// P(X > d) for X normal with the spread's mean and deviation.
double beyond(double d, DistanceSpread s) {
  if (s.deviation <= 0.0f) return d < s.mean ? 1.0 : 0.0;
  return 0.5 * std::erfc((d - s.mean) / (s.deviation * std::numbers::sqrt2));
}
}  // namespace

float mutual_proximity(float distance, DistanceSpread a, DistanceSpread b) {
  return static_cast<float>(1.0 - beyond(distance, a) * beyond(distance, b));
}

}  // namespace velmo
