#pragma once
// The values passed around once a file is decoded and analysed.

#include <Eigen/Core>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/timbre.h"

namespace velmo {

inline constexpr uint32_t SAMPLE_RATE = 22050;
inline constexpr std::size_t NUMBER_FEATURES = 20;
inline constexpr uint16_t FEATURES_VERSION = 1;
// The smallest sample array that is analysed (about 0.37 s).
inline constexpr std::size_t MIN_SAMPLES = 8192;

using Duration = std::chrono::nanoseconds;

enum class AnalysisIndex : std::size_t {
  Tempo,
  Zcr,
  MeanSpectralCentroid,
  StdDeviationSpectralCentroid,
  MeanSpectralRolloff,
  StdDeviationSpectralRolloff,
  MeanSpectralFlatness,
  StdDeviationSpectralFlatness,
  MeanLoudness,
  StdDeviationLoudness,
  Chroma1,
  Chroma2,
  Chroma3,
  Chroma4,
  Chroma5,
  Chroma6,
  Chroma7,
  Chroma8,
  Chroma9,
  Chroma10,
};

// The name the text form prints for a position ("Tempo", "Chroma10", ...).
const char* analysis_index_name(AnalysisIndex index);

using FeatureVector = Eigen::Matrix<float, Eigen::Dynamic, 1>;

// Exactly NUMBER_FEATURES values in AnalysisIndex order.
class Analysis {
 public:
  Analysis() { values_.fill(0.0f); }
  explicit Analysis(const std::array<float, NUMBER_FEATURES>& values) : values_(values) {}
  // Refuses any other count than NUMBER_FEATURES.
  static std::optional<Analysis> from_values(std::span<const float> values);

  float operator[](AnalysisIndex index) const { return values_[static_cast<std::size_t>(index)]; }
  float& operator[](AnalysisIndex index) { return values_[static_cast<std::size_t>(index)]; }
  float at(std::size_t i) const { return values_.at(i); }
  float& at(std::size_t i) { return values_.at(i); }
  const std::array<float, NUMBER_FEATURES>& values() const { return values_; }

  // An owned copy of the values, in AnalysisIndex order.
  FeatureVector as_arr1() const;

  // "Analysis { Tempo: 0.5, ... } /* [0.5, ...] */"
  std::string to_string() const;

  bool operator==(const Analysis&) const = default;

 private:
  std::array<float, NUMBER_FEATURES> values_;
};

// Shortest text that reads back as the same float; whole values keep ".0",
// magnitudes below 1e-4 or from 1e16 on use exponent form.
std::string format_feature(float value);

struct CueInfo {
  std::filesystem::path cue_path;
  std::filesystem::path audio_file_path;
  bool operator==(const CueInfo&) const = default;
};

struct Song {
  std::filesystem::path path;
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::string> track_number;
  std::optional<std::string> genre;
  Duration duration{0};
  Analysis analysis;
  uint16_t features_version = FEATURES_VERSION;
  std::optional<CueInfo> cue_info;
  // The timbre model of TIMBRE_VERSION, computed in the same analysis as
  // the features; none for a song analysed without it.
  std::optional<TimbreModel> timbre;

  bool operator==(const Song&) const = default;

  // Runs the five descriptors side by side over the samples.
  static Result<Analysis> analyze(std::span<const float> samples);
  // Analyses a decoded song; consumes it.
  static Result<Song> try_from(struct PreAnalyzedSong&& pre);
};

// A decoded song before analysis.
struct PreAnalyzedSong {
  std::filesystem::path path;
  std::optional<std::string> artist;
  std::optional<std::string> album_artist;
  std::optional<std::string> title;
  std::optional<std::string> album;
  std::optional<std::string> track_number;
  std::optional<std::string> genre;
  Duration duration{0};
  std::vector<float> sample_array;
};

}  // namespace velmo
