// The map of `velmix serve` by timbre: with the timbre similarity chosen
// (on the command line, or in the configuration under it), the map
// projects the stored timbre models and leaves out the songs without one,
// saying how many; the songs listed are every analysed song still.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "serve_fixture.h"

namespace {

using namespace serve_test;
using nlohmann::json;
namespace fs = std::filesystem;

// The songs with a model: the features put them on a line in this order,
// their models in two islands, the even songs and the odd ones.
constexpr int kWithModel = 9;

velmo::TimbreModel island_model(int i) {
  velmo::TimbreModel m;
  for (std::size_t c = 0; c < velmo::TIMBRE_COEFFICIENTS; ++c) m.covariance[velmo::triangle_index(c, c)] = 1.0f;
  m.mean[0] = i % 2 == 0 ? 0.0f : 6.0f;
  m.mean[1] = 0.05f * static_cast<float>(i);
  return m;
}

// The map's places, by file.
std::map<std::string, std::pair<float, float>> places(const std::string& packed) {
  std::map<std::string, std::pair<float, float>> out;
  if (packed.size() < 16 || packed.substr(0, 4) != "VMAP") return out;
  uint32_t header[4];
  std::memcpy(header, packed.data(), sizeof header);
  const std::size_t n = header[2];
  const json texts = json::parse(packed.substr(16 + 24 * n, header[3]));
  for (std::size_t i = 0; i < n; ++i) {
    float x = 0.0f, y = 0.0f;
    std::memcpy(&x, packed.data() + 16 + 4 * i, sizeof x);
    std::memcpy(&y, packed.data() + 16 + 4 * (n + i), sizeof y);
    out[texts["files"][i].get<std::string>()] = {x, y};
  }
  return out;
}

// Whether every song lies nearer each song of its own island than any
// song of the other.
bool two_islands(const std::map<std::string, std::pair<float, float>>& map) {
  float widest = 0.0f, gap = 1e30f;
  for (int i = 0; i < kWithModel; ++i) {
    for (int j = i + 1; j < kWithModel; ++j) {
      const auto a = map.at(song(i)), b = map.at(song(j));
      const float d = std::hypot(a.first - b.first, a.second - b.second);
      if (i % 2 == j % 2) {
        widest = std::max(widest, d);
      } else {
        gap = std::min(gap, d);
      }
    }
  }
  return widest < gap;
}

class ServeTimbre : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    auto library = velmix::open_library(dir_ / "config.json");
    ASSERT_TRUE(library) << library.error().message;
    for (int i = 0; i < kWithModel; ++i) {
      ASSERT_TRUE(library->store_timbre((server_->music_dir() / song(i)).string(), island_model(i)));
    }
  }
  void set_similarity(std::optional<std::string> name) {
    json config = json::parse(velmix_test::read_file(dir_ / "config.json"));
    if (name) {
      config["similarity"] = *name;
    } else {
      config.erase("similarity");
    }
    velmix_test::write_file(dir_ / "config.json", config.dump());
  }
  velmix_test::RunResult stop() {
    child_->signal(SIGTERM);
    return child_->wait();
  }
};

TEST_F(ServeTimbre, TheMapProjectsTheSimilarityInForce) {
  struct Case {
    std::string name;
    std::optional<std::string> configured;
    std::vector<std::string> args;
    bool by_timbre;
  };
  const std::vector<Case> cases = {
      {"the features by default", std::nullopt, {}, false},
      {"timbre on the command line", std::nullopt, {"--similarity", "timbre"}, true},
      {"timbre in the configuration", "timbre", {}, true},
      {"the command line over the configuration", "timbre", {"--similarity", "features"}, false},
  };
  const std::string left_out = std::to_string(kSongs - kWithModel) + " analysed song(s) without a timbre model";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_similarity(c.configured);
    start(c.args);
    const auto map = places(get("/api/map").raw);
    // Every analysed song is listed, placed or not.
    EXPECT_EQ(get("/api/songs").body["total"], kSongs);
    EXPECT_EQ(map.size(), static_cast<std::size_t>(c.by_timbre ? kWithModel : kSongs));
    if (map.size() >= static_cast<std::size_t>(kWithModel)) {
      EXPECT_EQ(two_islands(map), c.by_timbre);
    }
    const auto ended = stop();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err.find(left_out) != std::string::npos, c.by_timbre) << ended.err;
  }
}

TEST_F(ServeTimbre, AModelAddedShowsAfterSighupAndABadSimilarityIsRefused) {
  start({"--similarity", "timbre"});
  EXPECT_EQ(places(get("/api/map").raw).size(), static_cast<std::size_t>(kWithModel));
  {
    auto library = velmix::open_library(dir_ / "config.json");
    ASSERT_TRUE(library);
    ASSERT_TRUE(library->store_timbre((server_->music_dir() / song(kWithModel)).string(), island_model(kWithModel)));
  }
  child_->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return places(get("/api/map").raw).size() == kWithModel + 1u; }));
  EXPECT_TRUE(two_islands(places(get("/api/map").raw)));
  EXPECT_EQ(stop().status, 0);

  set_similarity("mood");
  start({}, false);
  auto refused = child_->wait();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("\"similarity\""), std::string::npos) << refused.err;
  set_similarity(std::nullopt);
  start({"--similarity", "mood"}, false);
  refused = child_->wait();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("features"), std::string::npos) << refused.err;
}

}  // namespace
