/*
 * Turns short specs into library songs and songs back into their paths, so a test can state its
 * input and the expected order as plain lists. Lists keep the order they are given in. A bare
 * feature vector of full length can be made without a song, and a counting metric builder shows
 * how much distance work a caller caused.
 */
#pragma once
// Songs made up for the playlist tests: a path, a few leading feature values
// (the rest zero) and the tags the playlists read.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmix/config/library.h"
#include "velmo/playlist/distance.h"

namespace velmix_test {

struct SongSpec {
  std::string path;
  std::vector<float> features;  // leading values; the others are 0
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> artist = std::nullopt;
  std::optional<std::string> album = std::nullopt;
  std::optional<std::string> track_number = std::nullopt;
};

inline velmo::LibrarySong make_song(const SongSpec& spec) {
  velmo::LibrarySong song;
  song.song.path = spec.path;
  song.song.title = spec.title;
  song.song.artist = spec.artist;
  song.song.album = spec.album;
  song.song.track_number = spec.track_number;
  song.song.duration = std::chrono::seconds(30);
  // at() throws when a spec lists more values than the analysis holds, instead of writing past its
  // end.
  for (std::size_t i = 0; i < spec.features.size(); ++i) song.song.analysis.at(i) = spec.features[i];
  return song;
}

inline std::vector<velmo::LibrarySong> make_songs(std::initializer_list<SongSpec> specs) {
  std::vector<velmo::LibrarySong> songs;
  for (const SongSpec& spec : specs) songs.push_back(make_song(spec));
  return songs;
}

inline std::vector<std::string> paths_of(const std::vector<velmo::LibrarySong>& songs) {
  std::vector<std::string> paths;
  for (const auto& song : songs) paths.push_back(song.song.path.string());
  return paths;
}

inline velmo::FeatureVector vec(std::initializer_list<float> leading) {
  velmo::FeatureVector v = velmo::FeatureVector::Zero(static_cast<Eigen::Index>(velmo::NUMBER_FEATURES));
  Eigen::Index i = 0;
  // Callers must give at most NUMBER_FEATURES values, since the index is not checked here.
  for (float x : leading) v[i++] = x;
  return v;
}

// Euclidean, but counts the metrics it builds and the distances they measure.
class CountingBuilder final : public velmo::DistanceMetricBuilder {
 public:
  std::unique_ptr<velmo::DistanceMetric> build(std::span<const velmo::FeatureVector> vectors) const override {
    ++builds;
    return std::make_unique<Counted>(velmo::euclidean_builder().build(vectors), distances);
  }
  // Mutable because build is const; tests read both counters directly.
  mutable std::size_t builds = 0;
  mutable std::size_t distances = 0;

 private:
  struct Counted final : velmo::DistanceMetric {
    Counted(std::unique_ptr<velmo::DistanceMetric> inner, std::size_t& count) : inner(std::move(inner)), count(count) {}
    float distance(const velmo::FeatureVector& v) const override {
      ++count;
      return inner->distance(v);
    }
    std::unique_ptr<velmo::DistanceMetric> inner;
    // Refers to the builder's own counter, so the builder must outlive its metrics. Two metrics
    // measuring three vectors each leave builds at 2 and distances at 6.
    std::size_t& count;
  };
};

}  // namespace velmix_test
