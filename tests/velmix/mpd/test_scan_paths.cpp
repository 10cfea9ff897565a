// From MPD paths to the files a scan analyses and to the paths the library
// stores songs under.

#include <gtest/gtest.h>

#include "velmix/mpd/mpd_library.h"

namespace {

TEST(ScanPath, CollapsesSheetTracksOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/y.mp3", "/music/a/y.mp3"},
      {"b/x.cue/track0001", "/music/b/x.cue"},
      {"b/X.CUE/TRACK0003", "/music/b/X.CUE"},
      {"b/x.Cue/Track1", "/music/b/x.Cue"},
      {"a/tracks/x.cue/track0001", "/music/a/tracks/x.cue"},
      {"a/x.cue/track1/y.cue/track2", "/music/a/x.cue"},
      // An audio file with its own sheet is analysed under MPD's path.
      {"b/z.flac/track0010", "/music/b/z.flac/track0010"},
      {"x.cuesheet/track1.mp3", "/music/x.cuesheet/track1.mp3"},
      {"/elsewhere/y.mp3", "/elsewhere/y.mp3"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(velmix::mpd_scan_path("/music", file), expected);
  }
}

TEST(LibraryPath, NamesCueTracksAsTheLibraryStoresThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/y.mp3", "/music/a/y.mp3"},
      {"b/x.cue/track0001", "/music/b/x.cue/CUE_TRACK001"},
      {"b/z.flac/track0010", "/music/b/z.flac/CUE_TRACK010"},
      {"b/z.FLAC/track0002", "/music/b/z.FLAC/CUE_TRACK002"},
      {"b/x.cue/track1234", "/music/b/x.cue/CUE_TRACK1234"},
      {"b/x.cue/track+7", "/music/b/x.cue/CUE_TRACK007"},
      {"a/tracks/x.cue/track0001", "/music/a/tracks/x.cue/CUE_TRACK001"},
      // The earlier of the two markers decides.
      {"a.flac/b.cue/track0001", "/music/a.flac/b.cue/CUE_TRACK001"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    auto path = velmix::mpd_library_path("/music", file);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->native(), expected);
  }
}

TEST(LibraryPath, RefusesTracksWithoutANumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b/X.CUE/TRACK0003", "CUE track b/X.CUE/TRACK0003 has an invalid track number"},
      {"b/x.cue/Track0003", "CUE track b/x.cue/Track0003 has an invalid track number"},
      {"b/x.cue/track", "cannot parse integer from empty string"},
      {"b/x.cue/track1a", "invalid digit found in string"},
      {"b/x.cue/track-1", "invalid digit found in string"},
      {"b/x.cue/track0001.flac/track0002", "invalid digit found in string"},
      {"b/x.cue/track99999999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    auto path = velmix::mpd_library_path("/music", file);
    ASSERT_FALSE(path) << path->native();
    EXPECT_EQ(path.error().message, expected);
  }
}

}  // namespace
