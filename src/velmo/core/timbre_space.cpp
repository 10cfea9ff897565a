#include "velmo/core/timbre_space.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace velmo {
namespace {

constexpr std::size_t N = TIMBRE_COEFFICIENTS;
constexpr std::size_t T = TIMBRE_TRIANGLE;
constexpr std::size_t COVARIANCE_AT = N;
constexpr std::size_t INVERSE_AT = N + T;

using Matrix = Eigen::Matrix<double, static_cast<int>(N), static_cast<int>(N)>;

// mean, doubled covariance, inverse: VALUES floats.
void prepare(const TimbreModel& model, float* out) {
  Matrix sigma;
  double trace = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i; j < N; ++j) {
      const double v = model.covariance[triangle_index(i, j)];
      sigma(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      sigma(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
    trace += model.covariance[triangle_index(i, i)];
  }
  double ridge = std::max(1e-6, 1e-3 * trace / static_cast<double>(N));
  Matrix inverse;
  for (int attempt = 0;; ++attempt, ridge *= 10.0) {
    Matrix regular = sigma;
    regular.diagonal().array() += ridge;
    Eigen::LLT<Matrix> llt(regular);
    if (llt.info() == Eigen::Success || attempt == 12) {
      inverse = llt.solve(Matrix::Identity());
      sigma = regular;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) out[i] = model.mean[i];
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i; j < N; ++j) {
      const auto r = static_cast<Eigen::Index>(i), c = static_cast<Eigen::Index>(j);
      out[COVARIANCE_AT + triangle_index(i, j)] = static_cast<float>((i == j ? 1.0 : 2.0) * sigma(r, c));
      out[INVERSE_AT + triangle_index(i, j)] = static_cast<float>(0.5 * (inverse(r, c) + inverse(c, r)));
    }
  }
}

float divergence_of(const float* a, const float* b) {
  // tr(Σa·Σb⁻¹) + tr(Σb·Σa⁻¹): the doubled triangles against the plain ones.
  float traces = 0.0f;
  for (std::size_t t = 0; t < T; ++t)
    traces += a[COVARIANCE_AT + t] * b[INVERSE_AT + t] + b[COVARIANCE_AT + t] * a[INVERSE_AT + t];
  // Δᵀ(Σa⁻¹ + Σb⁻¹)Δ over the upper triangle, off-diagonals twice.
  std::array<float, N> delta{};
  for (std::size_t i = 0; i < N; ++i) delta[i] = a[i] - b[i];
  float quadratic = 0.0f;
  std::size_t t = 0;
  for (std::size_t i = 0; i < N; ++i) {
    float row = 0.5f * delta[i] * (a[INVERSE_AT + t] + b[INVERSE_AT + t]);
    ++t;
    for (std::size_t j = i + 1; j < N; ++j, ++t) row += delta[j] * (a[INVERSE_AT + t] + b[INVERSE_AT + t]);
    quadratic += delta[i] * row;
  }
  const float d = 0.5f * traces + quadratic - static_cast<float>(N);
  return d > 0.0f ? d : 0.0f;
}

}  // namespace

TimbreSpace::TimbreSpace(std::span<const TimbreModel> models) {
  reserve(models.size());
  for (const TimbreModel& m : models) add(m);
}

void TimbreSpace::add(const TimbreModel& model) {
  values_.resize(values_.size() + VALUES);
  prepare(model, values_.data() + values_.size() - VALUES);
}

void TimbreSpace::add(std::span<const TimbreModel> models) {
  const std::size_t at = values_.size();
  values_.resize(at + models.size() * VALUES);
  // A factorisation a song: worth threads only for many songs.
  constexpr std::size_t PER_THREAD = 2048;
  const std::size_t threads =
      std::clamp<std::size_t>(models.size() / PER_THREAD, 1, std::max(1u, std::thread::hardware_concurrency()));
  auto prepare_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) prepare(models[i], values_.data() + at + i * VALUES);
  };
  if (threads == 1) return prepare_range(0, models.size());
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back(prepare_range, models.size() * t / threads, models.size() * (t + 1) / threads);
}

float TimbreSpace::divergence(std::size_t a, std::size_t b) const {
  return divergence_of(values_.data() + a * VALUES, values_.data() + b * VALUES);
}

float TimbreSpace::distance(std::size_t a, std::size_t b) const { return std::log1p(divergence(a, b)); }

void TimbreSpace::distances(std::size_t a, std::span<float> out) const { distances(*this, a, out); }

void TimbreSpace::distances(const TimbreSpace& other, std::size_t a, std::span<float> out) const {
  const float* pa = other.values_.data() + a * VALUES;
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = std::log1p(divergence_of(pa, values_.data() + b * VALUES));
}

float timbre_divergence(const TimbreModel& a, const TimbreModel& b) {
  const TimbreModel both[] = {a, b};
  return TimbreSpace(both).divergence(0, 1);
}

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
