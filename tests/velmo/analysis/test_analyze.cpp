// The analysis driver: five descriptor threads over one sample array, their
// results put together in feature order, and the conversion of decoded songs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/support.h"
#include "velmo/analysis/analyze.h"
#include "velmo/analysis/batch.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/song.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/stats.h"

namespace {

using velmo::AnalysisIndex;
using velmo::DescriptorSet;
using velmo::Result;
using velmo::VelmoError;

class Analyze : public ::testing::Test {
 protected:
  void SetUp() override { velmo::init_fft_threads(); }
};

TEST_F(Analyze, TooShortSongsAreRefused) {
  struct Case {
    const char* name;
    std::size_t samples;
    bool analysed;
  };
  // 8191 and 8192 lie on either side of the shortest accepted length, so a limit that is off by
  // one in either direction fails one of the two cases.
  for (const Case c : {Case{"empty", 0, false}, Case{"one short", 8191, false}, Case{"shortest", 8192, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(c.samples);
    // A sine of 0.07 radians per sample, about 90 samples a period, so the shortest case analyses
    // a real signal of some 91 periods rather than silence.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * i);
    auto analysis = velmo::Song::analyze(samples);
    if (c.analysed) {
      ASSERT_TRUE(analysis) << analysis.error().to_string();
      for (float v : analysis->values()) EXPECT_TRUE(std::isfinite(v));
    } else {
      ASSERT_FALSE(analysis);
      EXPECT_EQ(analysis.error(), VelmoError::analysis("empty or too short song."));
    }
  }
}

// Silence has a closed-form analysis, which pins every value to its position.
TEST_F(Analyze, SilenceGivesTheKnownVector) {
  auto analysis = velmo::Song::analyze(std::vector<float>(2 * velmo::SAMPLE_RATE, 0.0f));
  ASSERT_TRUE(analysis) << analysis.error().to_string();
  // The first ten positions hold tempo, zero crossings, the six spectral values and the two
  // loudness values. Silence puts each exactly at the bottom of the normalised range, hence
  // EXPECT_EQ without a tolerance.
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(analysis->at(i), -1.0f) << velmo::analysis_index_name(AnalysisIndex(i));
  // The ten chroma values follow in two groups, six at one value and four at another, so a chroma
  // value that slips from one group into the other is noticed.
  for (std::size_t i = 10; i < 16; ++i) EXPECT_NEAR(analysis->at(i), 0.3888890f, 1e-6f) << i;
  for (std::size_t i = 16; i < 20; ++i) EXPECT_NEAR(analysis->at(i), -0.8842592f, 1e-6f) << i;
}

// Stand-in descriptors whose values are their feature positions, and which
// fail on request with their own name as the message.
struct StandIns {
  // The lambdas made by set() read these flags when they are called, so a flag may be changed
  // after set(), but not while an analysis is running.
  bool fail_tempo = false, fail_chroma = false, fail_spectral = false, fail_zcr = false, fail_loudness = false;
  // Atomic because the five descriptor threads raise it at the same time.
  std::atomic<int> finished{0};

  template <class T>
  Result<T> give(bool fail, const char* name, T value) {
    // Some work before finishing, so that a driver that did not wait for
    // every thread would be seen returning early.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    // Counted before the failure check, so a descriptor that fails counts as finished too and a
    // full run gives 5 whatever the flags say.
    ++finished;
    if (fail) return std::unexpected(VelmoError::analysis(name));
    return value;
  }

  // Each value is its own position in the analysis: tempo 0, zcr 1, spectral 2 to 7, loudness 8
  // and 9, chroma 10 to 19. The lambdas hold `this`, so the StandIns object must outlive every
  // analysis that uses the set.
  DescriptorSet set() {
    return DescriptorSet{
        .tempo = [this](auto) { return give<float>(fail_tempo, "tempo", 0.0f); },
        .chroma =
            [this](auto) {
              return give<std::vector<float>>(fail_chroma, "chroma", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
            },
        .spectral =
            [this](auto) {
              return give<std::array<std::vector<float>, 3>>(fail_spectral, "spectral", {{{2, 3}, {4, 5}, {6, 7}}});
            },
        .zcr = [this](auto) { return give<float>(fail_zcr, "zcr", 1.0f); },
        .loudness =
            [this](auto) {
              return give<std::vector<float>>(fail_loudness, "loudness", {8, 9});
            },
    };
  }
};

const std::vector<float> SIGNAL(velmo::MIN_SAMPLES, 0.0f);

TEST(AnalyzeDriver, ValuesArePutTogetherInFeatureOrder) {
  StandIns d;
  velmo::DescriptorCrew crew;
  auto analysis = velmo::analyze_with(SIGNAL, d.set(), crew);
  ASSERT_TRUE(analysis) << analysis.error().to_string();
  // A group put in the wrong place shows up as a wrong number: with loudness ahead of spectral,
  // position 2 would hold 8.
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) EXPECT_EQ(analysis->at(i), static_cast<float>(i));
  EXPECT_EQ(d.finished, 5);
}

// The cases together fix the order tempo, chroma, spectral, loudness, zcr. It is not the feature
// order, where zcr comes second, so which error is reported must not be derived from the
// positions.
TEST(AnalyzeDriver, EarliestFailureInWaitingOrderWins) {
  struct Case {
    const char* failing;
    const char* expected;
  };
  const Case cases[] = {
      {"chroma spectral", "chroma"},
      {"tempo chroma spectral", "tempo"},
      {"spectral loudness zcr", "spectral"},
      {"loudness zcr", "loudness"},
      {"zcr", "zcr"},
      {"tempo chroma spectral zcr loudness", "tempo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // The spaces at both ends let the first and last names match as whole words, like those in the
    // middle: "zcr" becomes " zcr " and is found by the search for " zcr ".
    const std::string failing = std::string(" ") + c.failing + " ";
    StandIns d;
    d.fail_tempo = failing.find(" tempo ") != std::string::npos;
    d.fail_chroma = failing.find(" chroma ") != std::string::npos;
    d.fail_spectral = failing.find(" spectral ") != std::string::npos;
    d.fail_zcr = failing.find(" zcr ") != std::string::npos;
    d.fail_loudness = failing.find(" loudness ") != std::string::npos;
    velmo::DescriptorCrew crew;
    auto analysis = velmo::analyze_with(SIGNAL, d.set(), crew);
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), VelmoError::analysis(c.expected));
    EXPECT_EQ(d.finished, 5);  // every thread ran to its end before the return
  }
}

TEST(AnalyzeDriver, EachCrewKeepsItsDescriptorThreadsFromSongToSong) {
  // The five computations run side by side on five threads of their own,
  // the same five for every song of one crew; another crew has its own five.
  static std::mutex mutex;
  static std::vector<std::thread::id> ids;
  static std::atomic<int> inside{0};
  static std::atomic<int> most{0};
  auto note = [] {
    int now = ++inside;
    int seen = most.load();
    // Raises `most` to `now` unless another thread got further. A failed exchange reloads `seen`:
    // with now 3 and seen 2, if another thread has stored 4, seen becomes 4 and the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each computation inside long enough for the other four to arrive; without the pause a
    // quick one could leave before the next begins, and `most` would stay below 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard lock(mutex);
      ids.push_back(std::this_thread::get_id());
    }
    --inside;
  };
  // The comma operator runs note() first and then yields the value. The sizes must still add up to
  // NUMBER_FEATURES, or the analysis would be refused: chroma fills what the other ten values
  // leave.
  DescriptorSet set{
      .tempo = [&](std::span<const float>) -> Result<float> { return note(), 0.0f; },
      .chroma = [&](std::span<const float>) -> Result<std::vector<float>> {
        return note(), std::vector<float>(velmo::NUMBER_FEATURES - 10, 0.0f);
      },
      .spectral = [&](std::span<const float>) -> Result<std::array<std::vector<float>, 3>> {
        note();
        return std::array<std::vector<float>, 3>{std::vector<float>(2), std::vector<float>(2), std::vector<float>(2)};
      },
      .zcr = [&](std::span<const float>) -> Result<float> { return note(), 0.0f; },
      .loudness = [&](std::span<const float>) -> Result<std::vector<float>> { return note(), std::vector<float>(2); },
  };
  auto three_songs = [&](velmo::DescriptorCrew& crew) -> std::set<std::thread::id> {
    std::set<std::thread::id> seen;
    for (int song = 0; song < 3; ++song) {
      // No lock is taken here or when reading the ids below, since analyze_with returns only after
      // its five computations have ended.
      ids.clear();
      EXPECT_TRUE(velmo::analyze_with(SIGNAL, set, crew));
      EXPECT_EQ(ids.size(), 5u);
      // The union over three songs stays at five ids only if the crew used the same threads each
      // time; new threads for a song would add to it.
      seen.insert(ids.begin(), ids.end());
    }
    return seen;
  };
  // The first caller keeps its crew while the second one runs, so that no
  // thread id can be reused between the two.
  std::set<std::thread::id> here, there;
  {
    velmo::DescriptorCrew first;
    here = three_songs(first);
    velmo::DescriptorCrew second;
    there = three_songs(second);
  }
  EXPECT_EQ(here.size(), 5u);
  // The two crews work one after the other, so five is both the least and the most that may
  // overlap.
  EXPECT_EQ(most.load(), 5);
  EXPECT_EQ(there.size(), 5u);
  for (const auto& id : there) EXPECT_FALSE(here.contains(id));
}

TEST(AnalyzeDriver, WrongNumberOfFeaturesIsRefused) {
  // The line break and the run of spaces belong to the message, because the errors are compared
  // for equality.
  const std::string message =
      "Too many or too little features were provided at the end of\n"
      "                        the analysis.";
  struct Case {
    const char* name;
    std::function<void(DescriptorSet&)> change;
  };
  // One case on each side of the right total of 20: nine chroma values make 19, three loudness
  // values make 21.
  const Case cases[] = {
      {"nine chroma values",
       [](DescriptorSet& s) { s.chroma = [](auto) { return Result<std::vector<float>>(std::vector<float>(9)); }; }},
      {"three loudness values",
       [](DescriptorSet& s) { s.loudness = [](auto) { return Result<std::vector<float>>(std::vector<float>(3)); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns d;
    auto set = d.set();
    c.change(set);
    velmo::DescriptorCrew crew;
    auto analysis = velmo::analyze_with(SIGNAL, set, crew);
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), VelmoError::analysis(message));
  }
}

TEST(AnalyzeDriver, ThrowingDescriptorBecomesAnAnalysisError) {
  StandIns d;
  auto set = d.set();
  // An exception that left a thread's function would end the whole process, so the driver has to
  // catch it and turn it into an error.
  set.spectral = [](auto) -> Result<std::array<std::vector<float>, 3>> { throw std::runtime_error("boom"); };
  velmo::DescriptorCrew crew;
  auto analysis = velmo::analyze_with(SIGNAL, set, crew);
  ASSERT_FALSE(analysis);
  EXPECT_EQ(analysis.error().kind(), VelmoError::Kind::AnalysisError);
  EXPECT_NE(analysis.error().message().find("boom"), std::string::npos) << analysis.error().message();
  EXPECT_EQ(d.finished, 4);
}

velmo::PreAnalyzedSong decoded_song(std::size_t samples) {
  velmo::PreAnalyzedSong pre;
  pre.path = "/music/a.flac";
  pre.artist = "Artist";
  pre.album_artist = "Album Artist";
  pre.title = "Title";
  pre.album = "Album";
  pre.track_number = "3/12";
  pre.genre = std::nullopt;
  pre.duration = std::chrono::milliseconds(1500);
  pre.sample_array.assign(samples, 0.0f);
  return pre;
}

TEST_F(Analyze, TryFromKeepsTagsAndSetsTheVersion) {
  // One second of samples goes with a stated duration of 1500 ms, which shows that the duration is
  // carried over and not worked out from the samples.
  auto song = velmo::Song::try_from(decoded_song(velmo::SAMPLE_RATE));
  ASSERT_TRUE(song) << song.error().to_string();
  EXPECT_EQ(song->path, "/music/a.flac");
  EXPECT_EQ(song->artist, "Artist");
  EXPECT_EQ(song->album_artist, "Album Artist");
  EXPECT_EQ(song->title, "Title");
  EXPECT_EQ(song->album, "Album");
  EXPECT_EQ(song->track_number, "3/12");
  EXPECT_EQ(song->genre, std::nullopt);
  EXPECT_EQ(song->duration, std::chrono::milliseconds(1500));
  EXPECT_EQ(song->features_version, 1);
  EXPECT_FALSE(song->cue_info.has_value());
  // Mean loudness of silence is -1, so this shows that the samples were analysed and not just the
  // tags copied.
  EXPECT_EQ(song->analysis[AnalysisIndex::MeanLoudness], -1.0f);

  auto short_song = velmo::Song::try_from(decoded_song(100));
  ASSERT_FALSE(short_song);
  EXPECT_EQ(short_song.error().to_string(), "error happened while analyzing file – empty or too short song.");
}

// A warning about a song names it: a file by its path, a CUE track by the
// track's; samples analysed alone have no name to give.
TEST_F(Analyze, TheNoBeatWarningNamesTheSong) {
  velmix_test::TempDir dir;
  const auto file = dir / "quiet.flac";
  velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "3", file.string()});
  // The sheet names the audio file relative to its own folder. Its single track starts at zero and
  // so covers the whole silent file, which brings about the same warning.
  velmix_test::write_file(dir / "album.cue", "FILE \"quiet.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  const std::string prefix = "velmo_audio::temporal|warning|Set tempo value to zero because no beats were found";
  const struct {
    const char* name;
    std::function<void()> analyse;
    std::string record;
  } cases[] = {
      {"a file", [&] { EXPECT_TRUE(velmo::FFmpeg::analyze_path(file)); }, prefix + " in file '" + file.string() + "'."},
      {"a CUE track",
       [&] {
         auto songs = velmo::analyze_one_path(dir / "album.cue");
         ASSERT_EQ(songs.size(), 1u);
         EXPECT_TRUE(songs[0]);
       },
       prefix + " in file '" + (dir / "album.cue").string() + "/CUE_TRACK001'."},
      {"samples alone", [] { EXPECT_TRUE(velmo::Song::analyze(std::vector<float>(2 * velmo::SAMPLE_RATE, 0.0f))); },
       prefix + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the comparison below sees this case's records alone; a
    // warning given twice fails it as well.
    velmix_test::LogCapture log("velmo_audio::temporal");
    c.analyse();
    EXPECT_EQ(log.records(), std::vector<std::string>{c.record});
  }
}

// From a file on disk: a click track at 120 BPM made by ffmpeg, decoded and
// analysed; aubio's estimate is allowed its usual small deviation.
TEST_F(Analyze, ClickTrackFileHasItsTempo) {
  velmix_test::TempDir dir;
  const auto file = dir / "clicks.flac";
  // A 20 ms burst of 1500 Hz starts every 0.5 s, which makes 120 a minute. The doubled backslashes
  // leave one for ffmpeg, where it keeps a comma inside the expression from ending the filter.
  velmix_test::ffmpeg({"-f", "lavfi", "-i",
                       "aevalsrc=0.8*sin(2*PI*1500*t)*exp(-200*mod(t\\,0.5))*lt(mod(t\\,0.5)\\,0.02):s=44100:d=20",
                       file.string()});
  auto song = velmo::FFmpeg::analyze_path(file);
  ASSERT_TRUE(song) << song.error().to_string();
  EXPECT_EQ(song->path, file);
  // The normalisation takes 120 BPM to 240 / 206 - 1, about 0.165; the tolerance of 0.03 is about
  // 3 BPM either way.
  EXPECT_NEAR(song->analysis[AnalysisIndex::Tempo], 2 * 120 / 206.0f - 1, 0.03f);

  auto missing = velmo::FFmpeg::analyze_path(dir / "missing.flac");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VelmoError::Kind::DecodingError);
}

}  // namespace
