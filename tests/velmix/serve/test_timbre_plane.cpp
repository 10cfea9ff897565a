// The map by timbre: landmark MDS lays out points whose distances it is
// given (exactly for points of a plane, flat for points of a line), and
// placing the timbre models keeps what the timbre distance says is near.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "velmix/serve/timbre_plane.h"

namespace {

using velmix::serve::LandmarkPlane;
using Point = std::vector<double>;

double squared_distance(const Point& a, const Point& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

std::vector<std::array<float, 2>> place_all(const std::vector<Point>& points, std::size_t landmarks) {
  std::vector<double> squared(landmarks * landmarks);
  for (std::size_t i = 0; i < landmarks; ++i) {
    for (std::size_t j = 0; j < landmarks; ++j) squared[i * landmarks + j] = squared_distance(points[i], points[j]);
  }
  const LandmarkPlane plane(squared, landmarks);
  std::vector<std::array<float, 2>> out;
  for (const Point& p : points) {
    std::vector<float> to(landmarks);
    for (std::size_t i = 0; i < landmarks; ++i) to[i] = static_cast<float>(squared_distance(p, points[i]));
    out.push_back(plane.place(to));
  }
  return out;
}

struct PlaneCase {
  std::string name;
  // The first `landmarks` points are the landmarks.
  std::vector<Point> points;
  std::size_t landmarks;
  // Every pair keeps its distance on the map.
  bool keeps_distances;
  // The second axis is 0 for every point (a line, or one place).
  bool flat;
};

TEST(LandmarkPlane, LaysOutWhatItIsGiven) {
  std::vector<Point> tilted;
  // A plane through 3-D space, off the origin: a·u + b·v + c.
  for (double a : {-2.0, -0.5, 0.0, 1.0, 3.0}) {
    for (double b : {-1.0, 0.5, 2.0}) {
      tilted.push_back({1.0 + 0.6 * a + 0.48 * b, -2.0 + 0.8 * a - 0.36 * b, 5.0 + 0.8 * b});
    }
  }
  std::vector<Point> line;
  for (double t : {0.0, 4.0, -1.5, 2.5, 7.0, 0.25}) line.push_back({2.0 * t, -t + 1.0});
  const std::vector<PlaneCase> cases = {
      {"a square's corners, then points inside and outside",
       {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}, {0.5, 1.5}, {-3, 4}, {10, -7}},
       4,
       true,
       false},
      {"three landmarks span the plane", {{0, 0}, {3, 0}, {0, 4}, {1, 1}, {-2, 5}, {6, 6}}, 3, true, false},
      {"a plane tilted in three dimensions", tilted, 6, true, false},
      {"points of a line", line, 4, true, true},
      {"landmarks all in one place", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 3, true, true},
      {"a single landmark", {{5, 5}}, 1, true, true},
  };
  for (const PlaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = place_all(c.points, c.landmarks);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      if (c.flat) {
        EXPECT_NEAR(placed[i][1], 0.0f, 1e-4f) << "point " << i;
      }
      if (!c.keeps_distances) continue;
      for (std::size_t j = i + 1; j < placed.size(); ++j) {
        const double on_map = std::hypot(placed[i][0] - placed[j][0], placed[i][1] - placed[j][1]);
        const double truth = std::sqrt(squared_distance(c.points[i], c.points[j]));
        EXPECT_NEAR(on_map, truth, 1e-3 * (1.0 + truth)) << "points " << i << " and " << j;
      }
    }
  }
}

TEST(LandmarkPlane, TheSameLandmarksInAnotherOrderGiveTheSameMap) {
  // The signs are fixed by the landmarks, not by the eigensolver's order:
  // the same points come out the same way round, about the same centre.
  const std::vector<Point> points = {{0, 0}, {5, 1}, {1, 3}, {4, 4}, {2, 2}};
  const std::vector<Point> turned = {{4, 4}, {1, 3}, {5, 1}, {0, 0}, {2, 2}};
  const auto a = place_all(points, 4);
  const auto b = place_all(turned, 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(a[k][0], b[3 - k][0], 1e-4);
    EXPECT_NEAR(a[k][1], b[3 - k][1], 1e-4);
  }
  EXPECT_NEAR(a[4][0], b[4][0], 1e-4);
  EXPECT_NEAR(a[4][1], b[4][1], 1e-4);
}

// A model with identity covariance and this mean: between two such, the
// symmetrised divergence is the squared distance of the means.
velmo::TimbreModel model_at(std::array<float, 3> at) {
  velmo::TimbreModel m;
  for (std::size_t i = 0; i < 3; ++i) m.mean[i] = at[i];
  for (std::size_t i = 0; i < velmo::TIMBRE_COEFFICIENTS; ++i) m.covariance[velmo::triangle_index(i, i)] = 1.0f;
  return m;
}

struct Placed {
  std::vector<std::string> paths;
  std::map<std::string, std::array<float, 2>> at;
};

Placed place_models(const std::vector<velmo::TimbreModel>& models, std::size_t threads = 1,
                    std::size_t landmarks = velmix::serve::TIMBRE_LANDMARKS) {
  Placed out;
  auto source = [&](const std::function<void(velmo::StoredTimbre&&)>& each) -> velmix::Result<void> {
    for (std::size_t i = 0; i < models.size(); ++i) {
      velmo::StoredTimbre stored;
      stored.song_id = static_cast<uint32_t>(i + 1);
      stored.path = "song" + std::to_string(i);
      stored.model = velmo::pack(models[i]);
      each(std::move(stored));
    }
    return {};
  };
  auto placed = velmix::serve::place_by_timbre(
      source,
      [&](std::string_view path, float x, float y) {
        out.paths.emplace_back(path);
        out.at[std::string(path)] = {x, y};
      },
      landmarks, threads);
  EXPECT_TRUE(placed) << placed.error().message;
  if (placed) {
    EXPECT_EQ(*placed, models.size());
  }
  return out;
}

TEST(PlaceByTimbre, SongsAlongOneWayOfSoundingLieInOrderAlongTheMap) {
  // Means on a line, further and further apart: the timbre distance grows
  // with the gap, so the map's first axis keeps the order.
  std::vector<velmo::TimbreModel> models;
  for (int i = 0; i < 120; ++i) {
    const float t = 0.05f * static_cast<float>(i);
    models.push_back(model_at({t, 0.5f * t, 0.0f}));
  }
  for (std::size_t landmarks : {std::size_t{8}, velmix::serve::TIMBRE_LANDMARKS}) {
    SCOPED_TRACE(landmarks);
    const Placed placed = place_models(models, 1, landmarks);
    ASSERT_EQ(placed.paths.size(), models.size());
    std::vector<float> x;
    for (std::size_t i = 0; i < models.size(); ++i) {
      EXPECT_EQ(placed.paths[i], "song" + std::to_string(i));
      x.push_back(placed.at.at(placed.paths[i])[0]);
    }
    EXPECT_TRUE(std::ranges::is_sorted(x) || std::ranges::is_sorted(x, std::greater<>()));
    EXPECT_GT(std::abs(x.back() - x.front()), 1.0f);
  }
}

TEST(PlaceByTimbre, TwoWaysOfSoundingMakeTwoIslands) {
  // Two families of models, each in a small cloud, far apart: on the map
  // every song lies nearer its own family's songs than any other's.
  std::vector<velmo::TimbreModel> models;
  for (int i = 0; i < 300; ++i) {
    const float wobble = 0.02f * static_cast<float>(i % 7) - 0.06f;
    models.push_back(i % 2 == 0 ? model_at({wobble, 0.0f, 0.01f * static_cast<float>(i % 5)})
                                : model_at({4.0f + wobble, 3.0f, 0.01f * static_cast<float>(i % 3)}));
  }
  const Placed placed = place_models(models);
  float widest_island = 0.0f, narrowest_gap = 1e9f;
  for (std::size_t i = 0; i < models.size(); ++i) {
    for (std::size_t j = i + 1; j < models.size(); ++j) {
      const auto a = placed.at.at("song" + std::to_string(i)), b = placed.at.at("song" + std::to_string(j));
      const float d = std::hypot(a[0] - b[0], a[1] - b[1]);
      if (i % 2 == j % 2) {
        widest_island = std::max(widest_island, d);
      } else {
        narrowest_gap = std::min(narrowest_gap, d);
      }
    }
  }
  EXPECT_LT(widest_island * 5.0f, narrowest_gap);
}

TEST(PlaceByTimbre, ManySongsOnManyThreadsLieWhereOneThreadPutsThem) {
  // More songs than one batch, so that the last batch is a short one.
  std::vector<velmo::TimbreModel> models;
  for (int i = 0; i < 9000; ++i) {
    const float a = static_cast<float>(i % 97) * 0.03f, b = static_cast<float>(i % 89) * 0.02f;
    velmo::TimbreModel m = model_at({a, b, a * b});
    m.covariance[velmo::triangle_index(3, 3)] = 1.0f + 0.1f * static_cast<float>(i % 13);
    models.push_back(m);
  }
  const Placed one = place_models(models, 1);
  const Placed four = place_models(models, 4);
  EXPECT_EQ(one.paths, four.paths);
  EXPECT_EQ(one.at, four.at);
}

TEST(PlaceByTimbre, NoSongsOneSongAndAFailingReadEachGiveTheirAnswer) {
  EXPECT_TRUE(place_models({}).paths.empty());
  const Placed single = place_models({model_at({1, 2, 3})});
  EXPECT_EQ(single.at.at("song0"), (std::array<float, 2>{0.0f, 0.0f}));

  int reads = 0;
  auto failing = [&](const std::function<void(velmo::StoredTimbre&&)>& each) -> velmix::Result<void> {
    if (++reads == 2) return velmix::error("the store went away");
    velmo::StoredTimbre stored;
    stored.path = "a";
    stored.model = velmo::pack(model_at({0, 0, 0}));
    each(std::move(stored));
    return {};
  };
  auto placed = velmix::serve::place_by_timbre(failing, [](std::string_view, float, float) {});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, "the store went away");
}

}  // namespace
