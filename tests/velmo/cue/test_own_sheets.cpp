// Audio files with a CUE sheet of their own (a CUESHEET tag, a FLAC cue
// sheet block), made with the ffmpeg command line, through the batch's
// analysis of one path: asked for as the folder of their tracks, they give
// the tracks of their sheet; without a readable sheet, or not asked so,
// they are one song.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "velmo/analysis/batch.h"
#include "velmo/cue/cue.h"

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kSheet =
    "TITLE \"Sheet Album\"\nPERFORMER \"Sheet Band\"\nREM GENRE Rock\nFILE \"elsewhere.wav\" WAVE\n"
    "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    PERFORMER \"Guest\"\n    INDEX 01 00:03:00\n"
    "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 01 00:06:00\n";

const std::vector<std::string> kFileTags = {"-metadata",          "album=File Album", "-metadata",
                                            "artist=File Artist", "-metadata",        "genre=Jazz"};

std::vector<std::string> with_sheet(const std::string& sheet) {
  auto args = kFileTags;
  args.insert(args.end(), {"-metadata", "CUESHEET=" + sheet});
  return args;
}

struct Track {
  std::string number;  // the TRACK text
  std::optional<std::string> title;
  std::optional<std::string> artist;
};

struct OwnSheetCase {
  std::string name;
  std::string file;  // its name in the folder
  std::function<void(const fs::path& file)> make;
  bool asked_for_tracks = true;  // analysed as own_sheet_request(file)
  // Empty: one song, the whole file.
  std::vector<Track> tracks = {};
  std::optional<std::string> album = std::nullopt;
  std::optional<std::string> genre = std::nullopt;
};

void PrintTo(const OwnSheetCase& c, std::ostream* os) { *os << c.name; }

std::vector<OwnSheetCase> cases() {
  auto tagged = [](const fs::path& file) { velmix_test::make_tone(file, 9.0, 440.0, with_sheet(kSheet)); };
  const std::vector<Track> sheet_tracks = {
      {"01", "One", "File Artist"}, {"02", "Two", "Guest"}, {"03", "Three", "File Artist"}};
  return {
      // The sheet's FILE line names another file: the audio is the file itself.
      {"cuesheet_tag_in_flac", "album.flac", tagged, true, sheet_tracks, "Sheet Album", "Rock"},
      {"cuesheet_tag_in_ogg", "album.ogg", tagged, true, sheet_tracks, "Sheet Album", "Rock"},
      // No texts in a cue sheet block: the file's tags name the tracks.
      {"flac_cue_sheet_block",
       "block.flac",
       [](const fs::path& file) {
         velmix_test::make_tone(file, 9.0, 550.0, kFileTags);
         velmix_test::add_flac_cue_sheet_block(file, {0, 3 * 44100, 6 * 44100}, 9 * 44100);
       },
       true,
       {{"01", std::nullopt, "File Artist"}, {"02", std::nullopt, "File Artist"}, {"03", std::nullopt, "File Artist"}},
       "File Album",
       "Jazz"},
      // Numbered by their place in the sheet, without a FILE line at all.
      {"sheet_without_file_line_numbered_from_05",
       "from05.flac",
       [](const fs::path& file) {
         velmix_test::make_tone(
             file, 9.0, 660.0,
             with_sheet("TRACK 05 AUDIO\n  INDEX 01 00:00:00\nTRACK 07 AUDIO\n  INDEX 01 00:03:00\n"));
       },
       true,
       {{"05", std::nullopt, "File Artist"}, {"07", std::nullopt, "File Artist"}},
       "File Album",
       "Jazz"},
      {"cuesheet_tag_without_a_track", "notracks.flac",
       [](const fs::path& file) { velmix_test::make_tone(file, 3.0, 770.0, with_sheet("REM nothing here\n")); }},
      {"no_sheet", "plain.flac", [](const fs::path& file) { velmix_test::make_tone(file, 3.0, 880.0, kFileTags); }},
      // Not asked for its tracks (MPD lists it as one file): one song, as always.
      {"not_asked_for_tracks", "unasked.flac", tagged, false},
  };
}

class OwnSheets : public testing::TestWithParam<OwnSheetCase> {
 protected:
  velmix_test::TempDir dir_;
};

TEST_P(OwnSheets, GiveTheTracksOfTheirSheetOrOneSong) {
  const auto& c = GetParam();
  const fs::path file = dir_ / c.file;
  ASSERT_NO_FATAL_FAILURE(c.make(file));
  const fs::path asked = c.asked_for_tracks ? own_sheet_request(file) : file;
  if (c.asked_for_tracks) {
    ASSERT_EQ(asked.native(), file.native() + "/");
  }

  auto results = analyze_one_path(asked);
  if (c.tracks.empty()) {
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].has_value()) << results[0].error().to_string();
    EXPECT_EQ(results[0]->path, file);
    EXPECT_EQ(results[0]->cue_info, std::nullopt);
    EXPECT_GT(results[0]->duration, 2s);
    return;
  }
  ASSERT_EQ(results.size(), c.tracks.size());
  for (std::size_t i = 0; i < c.tracks.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().to_string();
    const Song& song = *results[i];
    EXPECT_EQ(song.path.native(), file.native() + fmt::format("/CUE_TRACK{:03}", i + 1));
    EXPECT_EQ(song.cue_info, (CueInfo{file, file}));
    EXPECT_EQ(song.track_number, c.tracks[i].number);
    EXPECT_EQ(song.title, c.tracks[i].title);
    EXPECT_EQ(song.artist, c.tracks[i].artist);
    EXPECT_EQ(song.album, c.album);
    EXPECT_EQ(song.genre, c.genre);
    // Every track but the last is cut at the next one's start.
    if (i + 1 < c.tracks.size()) {
      EXPECT_EQ(song.duration, 3s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, OwnSheets, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<OwnSheetCase>& info) { return info.param.name; });

TEST(OwnSheetRequest, IsTheFileAsAFolder) {
  EXPECT_EQ(own_sheet_request("/m/a.flac").native(), "/m/a.flac/");
  EXPECT_EQ(own_sheet_request("/m/a.flac//").native(), "/m/a.flac/");
  for (const char* path : {"/m/a.flac/", "a.flac/", "/m/a.flac//"}) EXPECT_TRUE(is_own_sheet_request(path)) << path;
  for (const char* path : {"/m/a.flac", "/", "//", ""}) EXPECT_FALSE(is_own_sheet_request(path)) << path;
  EXPECT_EQ(without_trailing_separators("/m/a.flac//").native(), "/m/a.flac");
  EXPECT_EQ(without_trailing_separators("/").native(), "/");
}

TEST(OwnSheetRequest, AFileThatCannotBeDecodedIsOneErrorUnderItsPath) {
  velmix_test::TempDir dir;
  const fs::path file = dir / "broken.flac";
  velmix_test::write_file(file, "not audio at all");
  auto results = analyze_one_path(own_sheet_request(file));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_NE(results[0].error().to_string().find("broken.flac'"), std::string::npos) << results[0].error().to_string();
}

}  // namespace
