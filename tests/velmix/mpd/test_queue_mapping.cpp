// velmo_song_to_mpd: library songs back to the paths MPD knows them by.

#include <gtest/gtest.h>

#include "velmix/mpd/mapping.h"

namespace {

// Runs a table of library songs through velmo_song_to_mpd and checks the file it returns or a part
// of its error message. library_song turns each row into a LibrarySong, and one loop then takes
// the success or the failure branch, depending on whether expected_error is empty. The rows cover
// how the base path is taken off and how a CUE track's file is put together from its sheet and its
// number.
struct Case {
  std::string name;
  std::string base;
  std::string path;
  std::optional<std::string> cue_sheet;  // set for a CUE track
  std::optional<std::string> track_number;
  std::string expected_file;   // when it maps
  std::string expected_error;  // when it fails (a part of the message)
};

velmo::LibrarySong library_song(const Case& c) {
  velmo::LibrarySong s;
  s.song.path = c.path;
  s.song.track_number = c.track_number;
  // The audio path is the same for each CUE row, even where the sheet lies in another folder, so
  // no expected file can come from it.
  if (c.cue_sheet) s.song.cue_info = velmo::CueInfo{*c.cue_sheet, "/music/x.flac"};
  return s;
}

// The text /music2/a.flac starts with /music, but its first component is music2, so it is refused.
// For a CUE track the folder comes from the sheet and the number from the song's path: sheet
// /music/d/x.cue with CUE_TRACK12345 gives d/x.cue/track12345. Four digits are a minimum width,
// not a limit.
TEST(VelmoSongToMpd, MapsUnderTheBasePathByWholeComponents) {
  const std::vector<Case> cases = {
      {"plain file", "/music", "/music/a/b.flac", {}, {}, "a/b.flac", ""},
      {"base with a trailing separator", "/music/", "/music/a/b.flac", {}, {}, "a/b.flac", ""},
      {"doubled separators in the path", "/music", "/music//a//b.flac", {}, {}, "a/b.flac", ""},
      {"track number ignored without CUE", "/music", "/music/b.flac", {}, "3/12", "b.flac", ""},
      {"CUE track padded to four digits", "/music", "/music/x.cue/CUE_TRACK007", "/music/x.cue", "7", "x.cue/track0007",
       ""},
      {"CUE track with five digits", "/music", "/music/x.cue/CUE_TRACK12345", "/music/d/x.cue", "12345",
       "d/x.cue/track12345", ""},
      // The position in the sheet, from the made-up path, never the TRACK text.
      {"CUE track numbered from 05", "/music", "/music/x.cue/CUE_TRACK001", "/music/x.cue", "05", "x.cue/track0001",
       ""},
      {"CUE track number repeated", "/music", "/music/x.cue/CUE_TRACK003", "/music/x.cue", "02", "x.cue/track0003", ""},
      {"CUE track number of 20 digits", "/music", "/music/x.cue/CUE_TRACK004", "/music/x.cue", "99999999999999999999",
       "x.cue/track0004", ""},
      {"CUE track without a number text",
       "/music",
       "/music/x.cue/CUE_TRACK002",
       "/music/x.cue",
       {},
       "x.cue/track0002",
       ""},
      {"track of an audio file with its own sheet", "/music", "/music/a/z.flac/CUE_TRACK010", "/music/a/z.flac", "10",
       "a/z.flac/track0010", ""},
      {"invalid UTF-8 replaced", "/music", "/music/\xff.flac", {}, {}, "\xEF\xBF\xBD.flac", ""},
      {"prefix of a component only", "/music", "/music2/a.flac", {}, {}, "", "is not under the MPD base path /music"},
      {"outside the base", "/music", "/other/a.flac", {}, {}, "", "/other/a.flac is not under the MPD base path"},
      {"the base itself", "/music", "/music", {}, {}, "", "is not under the MPD base path"},
      {"relative song path", "/music", "music/a.flac", {}, {}, "", "is not under the MPD base path"},
      {"CUE track whose path carries no number", "/music", "/music/x.cue/track 1", "/music/x.cue", "1", "",
       "CUE track /music/x.cue/track 1 has an invalid track number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = velmix::velmo_song_to_mpd(library_song(c), c.base);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(mapped) << mapped.error().message;
      EXPECT_EQ(mapped->file, c.expected_file);
      // The mapping names a file and nothing more: a queue position or tags would have to come
      // from MPD itself.
      EXPECT_EQ(mapped->pos, std::nullopt);
      EXPECT_TRUE(mapped->tags.empty());
    } else {
      ASSERT_FALSE(mapped) << mapped->file;
      EXPECT_NE(mapped.error().message.find(c.expected_error), std::string::npos) << mapped.error().message;
    }
  }
}

}  // namespace
