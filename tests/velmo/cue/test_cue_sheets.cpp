// CUE sheets end to end: sheets written in a temporary folder next to audio
// files made with the ffmpeg command line, through VelmoCue::songs_from_sheet.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "velmo/analysis/cue_songs.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/cue/cue.h"
#include "velmo/descriptors/mfcc.h"

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One expected result of a sheet, in order.
struct Outcome {
  std::size_t number = 0;                           // CUE_TRACK number: the track's position in the sheet
  std::string audio = {};                           // audio file name in the folder
  // Counted at 22050 samples per second, the rate the test divides by: a start at 3 s is sample
  // 66'150.
  std::size_t start = 0;                            // first sample of the track
  std::optional<Duration> duration = std::nullopt;  // absent: the track runs to the end of its audio
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> artist = std::nullopt;
  std::optional<std::string> genre = std::nullopt;
  // When this is set, the test compares nothing else of the outcome, so the other fields can stay
  // at their defaults.
  std::string error = {};  // non-empty: an error whose text starts with this
};

// The name serves twice, as the file name of the sheet and as the name of the test. It must
// therefore be unique and hold only letters, digits and underscores, as GoogleTest requires.
struct SheetCase {
  std::string name;
  std::string sheet;  // "{dir}" stands for the folder
  std::vector<Outcome> expected;
};

// GoogleTest finds this overload by argument type and prints the case name instead of a dump of
// the object's bytes.
void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.name; }

// The 5 is the length of "{dir}". The search restarts at the inserted text rather than after it,
// so the folder's path must not contain "{dir}" itself.
std::string substitute(std::string text, const std::string& dir) {
  for (std::size_t at = 0; (at = text.find("{dir}", at)) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// The cases wrap this in std::string before adding to it, because a pointer and a literal cannot
// be joined with +.
const char* kDecodeError = "error happened while decoding file \u2013 ";

std::vector<SheetCase> cases() {
  // 00:06:30 is 6 s and 30 frames of 1/75 s, so 6.4 s or sample 141'120. Track 2 thus has 141'120
  // - 66'150 = 74'970 samples, or 3.4 s. The expected 3'400'000'095 ns is no slip: the length
  // passes through a 32-bit float, and the nearest one to 3.4 is about 3.400000095.
  const std::string three_tracks =
      "REM GENRE Rock\n"
      "PERFORMER \"Sheet Band\"\n"
      "TITLE \"Sheet Album\"\n"
      "FILE \"album.flac\" WAVE\n"
      "  TRACK 01 AUDIO\n    TITLE \"First\"\n    PERFORMER \"Singer A\"\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    TITLE \"Second\"\n    INDEX 01 00:03:00\n"
      "  TRACK 03 AUDIO\n    INDEX 01 00:06:30\n";
  // A failed track keeps its place in the results, so outcomes are matched by order. In the pregap
  // case INDEX 00 at 2 s both ends track 1 and starts track 2, at sample 44'100. A track without
  // an index also fails the one before it, whose end is unknown, while the one after it is still
  // cut.
  return {
      {"three_tracks",
       three_tracks,
       // The audio file's own tags (title, artist, album, genre Jazz) are not used.
       {{1, "album.flac", 0, 3s, "First", "Singer A", "Rock"},
        {2, "album.flac", 66'150, 3'400'000'095ns, "Second", std::nullopt, "Rock"},
        {3, "album.flac", 141'120, std::nullopt, std::nullopt, std::nullopt, "Rock"}}},
      {"pregap_index_00_starts_the_track",
       "FILE album.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
       "TRACK 02 AUDIO\nINDEX 00 00:02:00\nINDEX 01 00:03:00\n",
       {{1, "album.flac", 0, 2s}, {2, "album.flac", 44'100, std::nullopt}}},
      {"middle_track_without_index",
       "FILE album.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
       "TRACK 03 AUDIO\nINDEX 01 00:06:30\n",
       {{.error = "error happened while analyzing file \u2013 CUE track 01 cannot be cut: the track after it (02) "
                  "has no INDEX line that can be read."},
        {.error = "error happened while analyzing file \u2013 CUE track 02 has no INDEX line that can be read."},
        {3, "album.flac", 141'120, std::nullopt}}},
      // Numbered through the whole sheet, as MPD numbers them: the tracks of
      // the second file never overwrite those of the first.
      {"two_files_numbered_through_the_sheet_and_a_missing_one",
       "FILE album.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:03:00\n"
       "FILE missing.flac WAVE\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n"
       "FILE \"{dir}/second.flac\" WAVE\nTRACK 04 AUDIO\nINDEX 01 00:00:00\n",
       {{1, "album.flac", 0, 3s},
        {2, "album.flac", 66'150, std::nullopt},
        {.error = std::string(kDecodeError) + "while opening format for file '{dir}/missing.flac': "},
        {4, "second.flac", 0, std::nullopt}}},
      {"genre_key_is_case_sensitive",
       "REM genre Rock\nFILE second.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
       {{1, "second.flac", 0, std::nullopt}}},
      {"first_genre_wins",
       "REM GENRE Pop\nREM GENRE Rock\nFILE second.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
       {{1, "second.flac", 0, std::nullopt, std::nullopt, std::nullopt, "Pop"}}},
      // A sheet without tracks, and tracks without audio, leave a failure.
      {"no_file_entries",
       "TITLE \"Nothing\"\nREM GENRE Rock\n",
       {{.error = "error happened while analyzing file \u2013 CUE sheet holds no track that can be read."}}},
      {"file_entries_without_tracks",
       "FILE album.flac WAVE\nFILE second.flac WAVE\n",
       {{.error = "error happened while analyzing file \u2013 CUE sheet holds no track that can be read."}}},
      {"track_before_any_file",
       "TRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE second.flac WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
       {{.error = "error happened while analyzing file \u2013 CUE track 01 has no FILE line that can be read."},
        {2, "second.flac", 0, std::nullopt}}},
      {"empty_audio_file",
       "FILE empty.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
       {{.error = std::string(kDecodeError) + "empty audio file associated to CUE sheet"}}},
  };
}

// The fixture serves both TEST_P and TEST_F. GoogleTest treats these as two suites, so the shared
// folder is set up and torn down once for each. Tests written with TEST_F have no parameter and
// must not call GetParam().
class CueSheets : public testing::TestWithParam<SheetCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmix_test::TempDir;
    // The tags differ from the texts in the sheets, so a tag of the audio file that leaked into a
    // track would show up in the comparison.
    velmix_test::make_tone(*dir_ / "album.flac", 9.0, 440.0,
                           {"-metadata", "title=File Title", "-metadata", "artist=File Artist", "-metadata",
                            "album=File Album", "-metadata", "genre=Jazz"});
    velmix_test::make_tone(*dir_ / "second.flac", 2.0, 660.0);
    // A duration of 0 gives a WAV file that exists but holds no samples, which must fail
    // differently from a file that is missing.
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "0", (*dir_ / "empty.wav").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Clearing the pointer keeps a stale address from being used between the two suites that share
    // this member.
    dir_ = nullptr;
  }
  static std::size_t decoded_length(const std::string& audio) {
    auto decoded = FFmpeg::decode(*dir_ / audio);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(decoded.has_value());
    return decoded ? decoded->sample_array.size() : 0;
  }
  static velmix_test::TempDir* dir_;
};
velmix_test::TempDir* CueSheets::dir_ = nullptr;

TEST_P(CueSheets, GiveTheirTracksInOrder) {
  const auto& c = GetParam();
  const std::string dir = dir_->path().string();
  // The sheet is written beside the audio, so a relative FILE name such as album.flac is found in
  // the sheet's own folder.
  const fs::path sheet = *dir_ / (c.name + ".cue");
  velmix_test::write_file(sheet, substitute(c.sheet, dir));

  auto results = VelmoCue::songs_from_sheet(sheet);
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  // Must stop the test on a mismatch, since the loop indexes the results by the number of expected
  // outcomes.
  ASSERT_EQ(results->size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& want = c.expected[i];
    const auto& got = (*results)[i];
    if (!want.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // Only the beginning is compared, so a case can leave out the reason that follows, as the
      // one for missing.flac does after its last colon.
      EXPECT_TRUE(got.error().to_string().starts_with(substitute(want.error, dir))) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The track's path treats the sheet as a folder and pads the position to three digits:
    // position 2 of a.cue becomes a.cue/CUE_TRACK002.
    EXPECT_EQ(got->path.string(), sheet.string() + fmt::format("/CUE_TRACK{:03}", want.number));
    // Without an expected duration the track runs to the end of its audio: 198'450 decoded samples
    // and a start at 141'120 leave 57'330, or 2.6 s. The division is done in float so that it
    // rounds as the tested code does. The argument of value_or is evaluated in any case, so the
    // audio is decoded even when a duration is given.
    auto duration = want.duration.value_or(
        duration_from_secs_f32(static_cast<float>(decoded_length(want.audio) - want.start) / 22050.0f));
    EXPECT_EQ(got->duration, duration);
    EXPECT_EQ(got->title, want.title);
    EXPECT_EQ(got->artist, want.artist);
    EXPECT_EQ(got->genre, want.genre);
    // The audio path is the same whether the sheet names the file relatively or, as with
    // "{dir}/second.flac", by its full path.
    EXPECT_EQ(got->cue_info, (CueInfo{sheet, *dir_ / want.audio}));
    EXPECT_EQ(got->features_version, FEATURES_VERSION);
  }
}

// The cases are built before the fixture has created its folder, which is why the sheets carry
// "{dir}" and the test fills it in.
INSTANTIATE_TEST_SUITE_P(Sheets, CueSheets, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<SheetCase>& info) { return info.param.name; });

TEST_F(CueSheets, SheetLevelTextsBecomeAlbumTags) {
  const fs::path sheet = *dir_ / "texts.cue";
  velmix_test::write_file(sheet,
                          "PERFORMER \"Sheet Band\"\nTITLE \"Sheet Album\"\nFILE second.flac WAVE\n"
                          "TRACK 7 AUDIO\nTITLE \"Seven\"\nINDEX 01 00:00:00\n");
  auto results = VelmoCue::songs_from_sheet(sheet);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  ASSERT_TRUE(results->front().has_value());
  const Song& song = *results->front();
  EXPECT_EQ(song.album, "Sheet Album");
  EXPECT_EQ(song.album_artist, "Sheet Band");
  // The number written in the sheet is kept as text here, while the path below uses the position:
  // TRACK 7 is the first track, hence CUE_TRACK001.
  EXPECT_EQ(song.track_number, "7");
  EXPECT_EQ(song.title, "Seven");
  EXPECT_EQ(song.path.filename(), "CUE_TRACK001");
}

// Each track's timbre model is computed from its own samples, beside its
// features: a track that is the whole of a file has that file's model.
TEST_F(CueSheets, EachTrackHasTheTimbreModelOfItsOwnSamples) {
  const fs::path sheet = *dir_ / "models.cue";
  velmix_test::write_file(sheet,
                          "FILE album.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                          "FILE second.flac WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
  auto results = VelmoCue::songs_from_sheet(sheet);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  for (const auto& song : *results) {
    ASSERT_TRUE(song.has_value());
    ASSERT_TRUE(song->timbre.has_value()) << song->path;
  }
  auto second = FFmpeg::decode(*dir_ / "second.flac");
  ASSERT_TRUE(second.has_value());
  // Track 02 starts at 0 and has no track after it in its file, so its samples are those of the
  // whole decoded file and the models can be compared for equality.
  auto model = timbre_model(second->sample_array);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*(*results)[1]->timbre, *model);
  // The two files hold different tones, so equal models would mean that one was computed from the
  // wrong samples.
  EXPECT_NE(*(*results)[0]->timbre, *model);
}

// A sheet that cannot be opened fails the call as a whole, unlike a bad track, which is an error
// inside the list. The quotes in the file name check that the message shows the path in quotes
// with its inner quotes escaped.
TEST_F(CueSheets, AnUnreadableSheetIsOneDecodingError) {
  const fs::path missing = *dir_ / "say \"no\".cue";
  auto results = VelmoCue::songs_from_sheet(missing);
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error(), VelmoError::decoding("when opening CUE file '\"" + dir_->path().string() +
                                                  "/say \\\"no\\\".cue\"': No such file or directory (os error 2)"));
}

}  // namespace
