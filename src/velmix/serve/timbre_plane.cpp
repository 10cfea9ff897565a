// The map by timbre: landmark MDS over the timbre distance.

#include "velmix/serve/timbre_plane.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "velmo/core/timbre_space.h"

namespace velmix::serve {
namespace {

// Songs placed together: their models made ready at once (on the space's
// threads), then their distances to the landmarks spread over ours. Some
// 11 MB of models and prepared values at a time.
constexpr std::size_t kBatch = 4096;

// A seed of our own: the same library draws the same landmarks.
constexpr std::uint64_t kLandmarkSeed = 0x76656c6d6170ULL;

}  // namespace

LandmarkPlane::LandmarkPlane(std::span<const double> squared, std::size_t k) : mean_(k, 0.0) {
  for (auto& axis : axes_) axis.assign(k, 0.0);
  if (k == 0) return;
  const auto n = static_cast<Eigen::Index>(k);
  Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> d(squared.data(), n, n);
  const Eigen::VectorXd column_mean = d.colwise().mean().transpose();
  const double grand_mean = column_mean.mean();
  // B = -½·J·D·J, element by element: -½·(dᵢⱼ − d̄ᵢ − d̄ⱼ + d̄).
  Eigen::MatrixXd b(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      b(i, j) = -0.5 * (0.5 * (d(i, j) + d(j, i)) - column_mean(i) - column_mean(j) + grand_mean);
    }
  }
  for (std::size_t i = 0; i < k; ++i) mean_[i] = column_mean(static_cast<Eigen::Index>(i));
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(b);
  if (solver.info() != Eigen::Success) return;
  // Eigenvalues come in increasing order. One that is a rounding error of
  // the largest spans no axis.
  const double largest = solver.eigenvalues()(n - 1);
  for (Eigen::Index a = 0; a < std::min<Eigen::Index>(2, n); ++a) {
    const double lambda = solver.eigenvalues()(n - 1 - a);
    if (!(lambda > 1e-9 * largest) || !(lambda > 0.0)) continue;
    Eigen::VectorXd v = solver.eigenvectors().col(n - 1 - a);
    Eigen::Index at = 0;
    v.cwiseAbs().maxCoeff(&at);
    if (v(at) < 0) v = -v;
    for (std::size_t i = 0; i < k; ++i) axes_[a][i] = -0.5 * v(static_cast<Eigen::Index>(i)) / std::sqrt(lambda);
  }
}

std::array<float, 2> LandmarkPlane::place(std::span<const float> squared) const {
  std::array<double, 2> at{};
  for (std::size_t i = 0; i < mean_.size(); ++i) {
    const double off = static_cast<double>(squared[i]) - mean_[i];
    at[0] += axes_[0][i] * off;
    at[1] += axes_[1][i] * off;
  }
  return {static_cast<float>(at[0]), static_cast<float>(at[1])};
}

Result<std::size_t> place_by_timbre(const TimbreSource& source, const PlaceSong& place, std::size_t landmarks,
                                    std::size_t threads) {
  // The landmarks: a reservoir sample (Vitter's algorithm R) of the models
  // in one read.
  std::vector<velmo::PackedTimbre> drawn;
  std::size_t songs = 0;
  std::mt19937_64 random(kLandmarkSeed);
  auto sampled = source([&](velmo::StoredTimbre&& stored) {
    ++songs;
    if (drawn.size() < landmarks) {
      drawn.push_back(stored.model);
    } else if (const std::uint64_t at = random() % songs; at < landmarks) {
      drawn[at] = stored.model;
    }
  });
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  if (songs == 0) return std::size_t{0};

  // Their layout, from their squared distances to each other.
  const velmo::TimbreSpace marks(drawn);
  const std::size_t k = marks.size();
  std::vector<double> squared(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) {
      const double d = marks.distance(i, j);
      squared[i * k + j] = squared[j * k + i] = d * d;
    }
  }
  const LandmarkPlane plane(squared, k);
  const std::size_t workers = std::max<std::size_t>(1, threads);

  // Every song, batch by batch.
  std::vector<velmo::PackedTimbre> models;
  std::vector<std::string> paths;
  std::vector<float> places;
  models.reserve(kBatch);
  paths.reserve(kBatch);
  std::size_t placed = 0;
  auto flush = [&] {
    velmo::TimbreSpace batch;
    batch.add(models);
    places.assign(2 * models.size(), 0.0f);
    auto place_range = [&](std::size_t from, std::size_t to) {
      std::vector<float> distances(k);
      for (std::size_t s = from; s < to; ++s) {
        marks.distances(batch, s, distances);
        for (float& d : distances) d *= d;
        const auto [x, y] = plane.place(distances);
        places[2 * s] = x;
        places[2 * s + 1] = y;
      }
    };
    const std::size_t count = models.size();
    const std::size_t used = std::min(workers, std::max<std::size_t>(1, count / 256));
    if (used == 1) {
      place_range(0, count);
    } else {
      std::vector<std::jthread> running;
      for (std::size_t t = 0; t < used; ++t)
        running.emplace_back(place_range, count * t / used, count * (t + 1) / used);
    }
    for (std::size_t s = 0; s < count; ++s) place(paths[s], places[2 * s], places[2 * s + 1]);
    placed += count;
    models.clear();
    paths.clear();
  };
  auto read = source([&](velmo::StoredTimbre&& stored) {
    models.push_back(stored.model);
    paths.push_back(std::move(stored.path));
    if (models.size() == kBatch) flush();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!models.empty()) flush();
  return placed;
}

}  // namespace velmix::serve
