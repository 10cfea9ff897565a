// velmo_song_to_mpd: library songs back to the paths MPD knows them by.

#include <gtest/gtest.h>

#include "velmix/mpd/mapping.h"

namespace {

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
  if (c.cue_sheet) s.song.cue_info = velmo::CueInfo{*c.cue_sheet, "/music/x.flac"};
  return s;
}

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
      {"CUE track number with a plus", "/music", "/music/x.cue/CUE_TRACK002", "/music/x.cue", "+2", "x.cue/track0002",
       ""},
      {"invalid UTF-8 replaced", "/music", "/music/\xff.flac", {}, {}, "\xEF\xBF\xBD.flac", ""},
      {"prefix of a component only", "/music", "/music2/a.flac", {}, {}, "", "is not under the MPD base path /music"},
      {"outside the base", "/music", "/other/a.flac", {}, {}, "", "/other/a.flac is not under the MPD base path"},
      {"the base itself", "/music", "/music", {}, {}, "", "is not under the MPD base path"},
      {"relative song path", "/music", "music/a.flac", {}, {}, "", "is not under the MPD base path"},
      {"CUE track without a number",
       "/music",
       "/music/x.cue/CUE_TRACK001",
       "/music/x.cue",
       {},
       "",
       "CUE track /music/x.cue/CUE_TRACK001 has an invalid track number"},
      {"CUE track number 3/12", "/music", "/music/x.cue/CUE_TRACK003", "/music/x.cue", "3/12", "",
       "invalid digit found in string"},
      {"CUE track number empty", "/music", "/music/x.cue/CUE_TRACK003", "/music/x.cue", "", "",
       "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = velmix::velmo_song_to_mpd(library_song(c), c.base);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(mapped) << mapped.error().message;
      EXPECT_EQ(mapped->file, c.expected_file);
      EXPECT_EQ(mapped->pos, std::nullopt);
      EXPECT_TRUE(mapped->tags.empty());
    } else {
      ASSERT_FALSE(mapped) << mapped->file;
      EXPECT_NE(mapped.error().message.find(c.expected_error), std::string::npos) << mapped.error().message;
    }
  }
}

}  // namespace
