// Cutting a decoded CUE FILE entry into tracks: start samples, durations,
// made-up paths, the song of a track, and tracks whose starts cannot be cut.
// The samples are made in code; the sheets with real audio files are in
// test_cue_sheets.cpp.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "velmo/analysis/cue_songs.h"
#include "velmo/cue/cue.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

TEST(CueTiming, DurationFromSecondsRoundsToTheNearestNanosecondTiesToEven) {
  // Negative seconds and NaN become zero, and values too large for Duration become its maximum
  // instead of overflowing. In the ties, 1/1024 s is 976562.5 ns and goes down to the even 976562,
  // while 3/1024 s is 2929687.5 ns and goes up to the even 2929688.
  const struct {
    float seconds;
    Duration expected;
  } cases[] = {
      {0.0f, 0ns},
      {-1.0f, 0ns},
      {std::nanf(""), 0ns},
      {1.0f, 1s},
      {3.4f, 3'400'000'095ns},  // 3.400000095367431640625
      {3.6f, 3'599'999'905ns},  // 3.599999904632568359375
      {1.0f / 22050.0f, 45'351ns},
      // In [8192, 16384) floats step by 1/1024 s = 976562.5 ns: exact ties.
      {8192.0f + 1.0f / 1024.0f, 8'192'000'976'562ns},
      {8192.0f + 3.0f / 1024.0f, 8'192'002'929'688ns},
      {1e30f, Duration::max()},
      {INFINITY, Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(duration_from_secs_f32(c.seconds), c.expected);
  }
}

TEST(CueTiming, StartSampleIsTruncatedInSinglePrecision) {
  // The sample is the offset in seconds times 22050, so 180 s starts at 3969000. A negative offset
  // starts at 0 rather than wrapping round in the unsigned result.
  const struct {
    Duration offset;
    std::size_t expected;
  } cases[] = {
      {0ns, 0},
      {1s, 22050},
      {180s, 3'969'000},
      {6s + 400ms, 141'120},
      {13'333'333ns, 294},  // one frame: 293.99998658 rounds up to 294.0f
      {-1s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    EXPECT_EQ(cue_start_sample(c.offset), c.expected);
  }
}

TEST(CueTiming, TrackPathsPadTheNumberToThreeDigits) {
  // Three digits are a minimum, so track 1000 keeps its four. An invalid byte in the sheet's path
  // becomes U+FFFD in the track's path.
  const struct {
    std::filesystem::path sheet;
    std::size_t number;
    std::string expected;
  } cases[] = {
      {"/music/a.cue", 1, "/music/a.cue/CUE_TRACK001"},
      {"/music/a.cue", 42, "/music/a.cue/CUE_TRACK042"},
      {"/music/a.cue", 999, "/music/a.cue/CUE_TRACK999"},
      {"/music/a.cue", 1000, "/music/a.cue/CUE_TRACK1000"},
      {"a.cue", 7, "a.cue/CUE_TRACK007"},
      {"/music/\xFF.cue", 2, "/music/\uFFFD.cue/CUE_TRACK002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(cue_track_path(c.sheet, c.number).native(), c.expected);
  }
}

// Makes a sine of half amplitude whose pitch rises, so tracks cut at different places hold
// different sound. The phase is (220 + 40t)t turns, which makes the pitch 220 + 80t Hz: 220 at the
// start and 540 after four seconds.
std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * SAMPLE_RATE));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double t = static_cast<double>(i) / SAMPLE_RATE;
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (220.0 + 40.0 * t) * t));
  }
  return samples;
}

// Builds a track from its index times; an empty list gives a track without INDEX. With the
// position left at 0, the cases below expect tracks numbered by their place in the list, while 4
// and 5 are used as they stand.
CueTrack track(std::string number, std::vector<Duration> starts, std::size_t position = 0) {
  CueTrack t;
  t.number = std::move(number);
  t.position = position;
  t.title = "Title " + t.number;
  // With two starts the first is a pregap, INDEX 00.
  unsigned index = starts.size() > 1 ? 0 : 1;
  for (auto start : starts) t.indexes.push_back({index++, start});
  return t;
}

// The texts set here belong to the album, so each song cut from the samples must carry them,
// whatever its own track says.
VelmoCueFile cue_file(double seconds, std::vector<CueTrack> tracks) {
  VelmoCueFile file;
  file.sample_array = tone(seconds);
  file.tracks = std::move(tracks);
  file.cue_path = "/music/album.cue";
  file.audio_file_path = "/music/album.flac";
  file.album = "Album";
  file.album_artist = "Band";
  file.genre = "Rock";
  return file;
}

// One expected result: a song of track `number` lasting `duration`, or an error.
struct Expected {
  std::size_t number;
  // Left at zero for an error, where neither this nor the number is read.
  Duration duration;
  std::string error;  // empty: a song
};

// One case: the tracks cut from so many seconds of tone, and one expected result for each track in
// the same order, failures included.
struct SplitCase {
  const char* name;
  double seconds;
  std::vector<CueTrack> tracks;
  std::vector<Expected> expected;
};

TEST(CueFile, CutsTracksAtTheirFirstIndex) {
  const std::string too_short = "error happened while analyzing file \u2013 empty or too short song.";
  // A track runs from its first index to the first index of the next, and its duration is the
  // sample count over 22050 in single precision. In three_tracks the second runs from sample 22050
  // to 52920: 30870 / 22050 is 1.4 as a float, hence 1399999976 ns. In the pregap case track 1
  // ends at 1.2 s, where INDEX 00 of track 2 stands. A start equal to the sample count is already
  // beyond the end: 2 s is sample 44100 of 44100.
  const SplitCase cases[] = {
      {"three_tracks",
       4.0,
       {track("01", {0s}), track("02", {1s}), track("03", {2s + 400ms})},
       {{1, 1s, ""}, {2, 1'399'999'976ns, ""}, {3, 1'600'000'024ns, ""}}},
      {"pregap_index_counts",
       3.0,
       {track("01", {0s}), track("02", {1s + 200ms, 2s})},
       {{1, 1'200'000'048ns, ""}, {2, 1'799'999'952ns, ""}}},
      // A track without INDEX cannot be cut, nor can the one before it:
      // both are failures naming the track, never dropped without a trace.
      {"middle_track_without_index",
       3.0,
       {track("01", {0s}), track("02", {}), track("03", {1s})},
       {{1, 0ns,
         "error happened while analyzing file \u2013 CUE track 01 cannot be cut: the track after it (02) has no "
         "INDEX line that can be read."},
        {2, 0ns, "error happened while analyzing file \u2013 CUE track 02 has no INDEX line that can be read."},
        {3, 2s, ""}}},
      {"last_track_without_index",
       3.0,
       {track("01", {0s}), track("02", {})},
       {{1, 0ns,
         "error happened while analyzing file \u2013 CUE track 01 cannot be cut: the track after it (02) has no "
         "INDEX line that can be read."},
        {2, 0ns, "error happened while analyzing file \u2013 CUE track 02 has no INDEX line that can be read."}}},
      {"no_tracks", 1.0, {}, {}},
      {"too_short_track_does_not_stop_the_others",
       2.0,
       {track("01", {0s}), track("02", {200ms})},
       {{1, 0ns, too_short}, {2, 1'799'999'952ns, ""}}},
      {"track_starting_before_the_previous_one",
       3.0,
       {track("1", {0s}), track("2", {2s}), track("3", {1s})},
       {{1, 2s, ""},
        {2, 0ns, "error happened while analyzing file \u2013 CUE track 2 starts after the track that follows it."},
        {3, 2s, ""}}},
      // Tracks keep the position the parser gave them in the whole sheet
      // (this entry being the sheet's second), whatever their TRACK text.
      {"positions_in_the_sheet", 2.0, {track("05", {0s}, 4), track("05", {1s}, 5)}, {{4, 1s, ""}, {5, 1s, ""}}},
      {"track_starting_beyond_the_end",
       2.0,
       {track("01", {0s}), track("02", {5s}), track("03", {2s})},
       // Track 1 runs to the end of the samples; tracks 2 and 3 cannot start.
       {{1, 2s, ""},
        {2, 0ns, "error happened while analyzing file \u2013 CUE track 02 starts beyond the end of its audio file."},
        {3, 0ns, "error happened while analyzing file \u2013 CUE track 03 starts beyond the end of its audio file."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = cue_file(c.seconds, c.tracks);
    // The analysis is handed in as a function, and the real one is used here, so the too-short
    // error comes from analysing the cut samples.
    auto results = file.get_songs(&velmo::Song::analyze);
    // Stops the test on a wrong count, since the loop uses one index for the results, the
    // expectations and the tracks.
    ASSERT_EQ(results.size(), c.expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& want = c.expected[i];
      if (!want.error.empty()) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error().to_string(), want.error);
        continue;
      }
      ASSERT_TRUE(results[i].has_value()) << results[i].error().to_string();
      const Song& song = *results[i];
      const CueTrack& source = c.tracks[i];
      // The path takes the number counted in the sheet, while track_number below keeps the TRACK
      // text: two tracks "05" at positions 4 and 5 still get different paths.
      EXPECT_EQ(song.path, cue_track_path(file.cue_path, want.number));
      EXPECT_EQ(song.duration, want.duration);
      EXPECT_EQ(song.track_number, source.number);
      EXPECT_EQ(song.title, source.title);
      EXPECT_EQ(song.album, "Album");
      EXPECT_EQ(song.album_artist, "Band");
      EXPECT_EQ(song.genre, "Rock");
      EXPECT_EQ(song.cue_info, (CueInfo{"/music/album.cue", "/music/album.flac"}));
    }
  }
}

TEST(CueFile, CreateSongTakesTheSheetsTextsOrPassesTheErrorOn) {
  VelmoCueFile file;
  file.cue_path = "/music/album.cue";
  file.audio_file_path = "/music/disc/album.wav";
  file.album = "Album";
  CueTrack source;
  source.number = "7";
  source.title = "Seventh";
  source.performer = "Singer";
  Analysis analysis;
  analysis[AnalysisIndex::Tempo] = 0.5f;

  // The duration and number are passed in, so a song can be made without any samples.
  auto song = file.create_song(analysis, source, 90s, 7);
  ASSERT_TRUE(song.has_value());
  // The song is compared whole: the performer becomes the artist, the features version is filled
  // in, and texts the sheet lacks stay absent instead of empty.
  Song expected;
  expected.path = "/music/album.cue/CUE_TRACK007";
  expected.artist = "Singer";
  expected.title = "Seventh";
  expected.album = "Album";
  expected.track_number = "7";
  expected.duration = 90s;
  expected.analysis = analysis;
  expected.features_version = FEATURES_VERSION;
  expected.cue_info = CueInfo{"/music/album.cue", "/music/disc/album.wav"};
  EXPECT_EQ(*song, expected);
  EXPECT_FALSE(song->album_artist.has_value());
  EXPECT_FALSE(song->genre.has_value());

  // A failed analysis comes back as the same error, with none of the track's texts added to it.
  auto failed = file.create_song(std::unexpected(VelmoError::analysis("empty or too short song.")), source, 0s, 7);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), VelmoError::analysis("empty or too short song."));
}

}  // namespace
