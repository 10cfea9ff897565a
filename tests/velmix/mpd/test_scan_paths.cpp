// From MPD paths to the files a scan analyses and to the paths the library
// stores songs under.

#include <gtest/gtest.h>

#include "velmix/mpd/mpd_library.h"

namespace {

TEST(ScanPath, CollapsesTracksOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/y.mp3", "/music/a/y.mp3"},
      {"b/x.cue/track0001", "/music/b/x.cue"},
      {"b/X.CUE/TRACK0003", "/music/b/X.CUE"},
      {"b/x.Cue/Track1", "/music/b/x.Cue"},
      {"a/tracks/x.cue/track0001", "/music/a/tracks/x.cue"},
      // An audio file with its own sheet is analysed once, by its sheet: it
      // is asked for as the folder of its tracks.
      {"b/z.flac/track0010", "/music/b/z.flac/"},
      {"Album.FLAC/TRACK02", "/music/Album.FLAC/"},
      // Only a last component that is a track name makes a track: folders
      // named like a sheet or an audio file hold plain files.
      {"x.cue/track0001.flac", "/music/x.cue/track0001.flac"},
      {"Album.FLAC/track 2.mp3", "/music/Album.FLAC/track 2.mp3"},
      {"x.cue/track1a", "/music/x.cue/track1a"},
      {"x.cuesheet/track1.mp3", "/music/x.cuesheet/track1.mp3"},
      {"/elsewhere/y.mp3", "/elsewhere/y.mp3"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(velmix::mpd_scan_path("/music", file), expected);
  }
}

TEST(LibraryPath, NamesTracksAsTheLibraryStoresThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/y.mp3", "/music/a/y.mp3"},
      {"b/x.cue/track0001", "/music/b/x.cue/CUE_TRACK001"},
      {"b/z.flac/track0010", "/music/b/z.flac/CUE_TRACK010"},
      {"b/z.FLAC/track0002", "/music/b/z.FLAC/CUE_TRACK002"},
      {"b/X.CUE/TRACK0003", "/music/b/X.CUE/CUE_TRACK003"},
      {"b/x.cue/track1234", "/music/b/x.cue/CUE_TRACK1234"},
      {"a/tracks/x.cue/track0001", "/music/a/tracks/x.cue/CUE_TRACK001"},
      {"a.flac/b.cue/track0001", "/music/a.flac/b.cue/CUE_TRACK001"},
      // Folders named x.cue/ or Album.FLAC/ hold plain files.
      {"x.cue/track0001.flac", "/music/x.cue/track0001.flac"},
      {"Album.FLAC/track02", "/music/Album.FLAC/CUE_TRACK002"},
      {"Album.FLAC/track 2.mp3", "/music/Album.FLAC/track 2.mp3"},
      {"b/x.cue/track", "/music/b/x.cue/track"},
      {"b/x.cue/track+7", "/music/b/x.cue/track+7"},
      {"b/x.cue/track-1", "/music/b/x.cue/track-1"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    auto path = velmix::mpd_library_path("/music", file);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->native(), expected);
  }
}

TEST(LibraryPath, RefusesTrackNumbersTooLargeForTheMachine) {
  auto path = velmix::mpd_library_path("/music", "b/x.cue/track99999999999999999999999");
  ASSERT_FALSE(path) << path->native();
  EXPECT_EQ(path.error().message, "number too large to fit in target type");
}

}  // namespace
