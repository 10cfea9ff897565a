// Candidates made from stored texts: the songs they make, and the lists of
// songs that go where candidates do.

#include <gtest/gtest.h>

#include <string>

#include "velmo/core/song_candidates.h"

using namespace velmo;
using Texts = SongCandidates::Texts;

namespace {

// Marks the first and last slots with opposite signs, so that a shifted, cut or swapped array of
// features does not compare equal.
Analysis analysis_of(float first) {
  std::array<float, NUMBER_FEATURES> values{};
  values[0] = first;
  values[NUMBER_FEATURES - 1] = -first;
  return Analysis(values);
}

TEST(SongCandidates, StoredTextsMakeTheSongTheLibraryWouldMake) {
  const std::string long_title(300, 't');             // a length of two bytes
  const std::string huge_album(3 << 20, 'a');         // more than a block
  const std::string broken_path = "/m/caf\xe9.flac";  // kept as stored
  struct Case {
    Texts texts;
    LibrarySong expected;
  };
  LibrarySong plain;
  plain.song.path = "/m/a.flac";
  plain.song.artist = "Artist";
  plain.song.title = long_title;
  plain.song.album = huge_album;
  plain.song.album_artist = "";  // empty, not absent
  plain.song.duration = std::chrono::milliseconds(1500);
  LibrarySong cue;
  cue.song.path = broken_path;
  cue.song.genre = "Rock \xef\xbf\xbd";  // the invalid byte replaced
  cue.song.track_number = "07";
  cue.song.cue_info = CueInfo{"/m/x.cue", "/m/x.flac"};
  cue.song.features_version = 3;
  // The stored JSON text is expected back as a parsed value, so spacing in the text plays no part
  // in the comparison.
  cue.extra_info = nlohmann::json{{"key", {1, 2.5, "three"}}};
  const Case cases[] = {
      {Texts{"/m/a.flac", "Artist", long_title, huge_album, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             std::nullopt},
       plain},
      {Texts{broken_path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "07", "Rock \xff", "/m/x.cue",
             "/m/x.flac", R"({"key": [1, 2.5, "three"]})"},
       cue},
  };

  SongCandidates candidates;
  candidates.reserve(2 * std::size(cases));
  // Twice over, so that later songs go to blocks after the large one.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      candidates.append(c.texts, c.expected.song.duration, c.expected.song.features_version);
      // The size has already grown by the append, so song i is marked i + 1: the first song of the
      // second round sits at index 2 and holds 3.
      candidates.analysis(candidates.size() - 1) = analysis_of(static_cast<float>(candidates.size()));
    }
  }
  ASSERT_EQ(candidates.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    LibrarySong expected = cases[i % std::size(cases)].expected;
    expected.song.analysis = analysis_of(static_cast<float>(i + 1));
    // The path is compared as raw bytes, because the invalid byte in it must stay, unlike the one
    // in the genre.
    EXPECT_EQ(candidates.path(i), expected.song.path.native()) << i;
    EXPECT_EQ(candidates.song(i), expected) << i;
    EXPECT_EQ(candidates.take(i), expected) << i;  // making a stored song leaves it there
    EXPECT_EQ(candidates.song(i), expected) << i;
  }
  // Converting the expiring candidates makes the whole list of songs at once. Index 3 is the
  // second case of the second round, hence the broken path below.
  std::vector<LibrarySong> all = std::move(candidates);
  ASSERT_EQ(all.size(), 2 * std::size(cases));
  EXPECT_EQ(all[3].song.path, broken_path);
}

TEST(SongCandidates, AListOfSongsIsHandedOutAsItIs) {
  std::vector<LibrarySong> songs(2);
  songs[0].song.path = "/m/one.flac";
  songs[0].song.analysis = analysis_of(1.0f);
  songs[1].song.path = "/m/two.flac";
  songs[1].extra_info = 42;
  // The expected values are kept apart from the list the candidates are made from, so no call on
  // the candidates can change them.
  const std::vector<LibrarySong> copy = songs;

  SongCandidates candidates = songs;
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates.analysis(0), analysis_of(1.0f));
  EXPECT_EQ(candidates.path(1), "/m/two.flac");
  EXPECT_EQ(candidates.song(1), copy[1]);
  EXPECT_EQ(candidates.take(0), copy[0]);
  // Song 0 was taken one step earlier, so the list is checked at index 1, which has only been read
  // so far.
  EXPECT_EQ(std::move(candidates).to_songs()[1], copy[1]);
  EXPECT_TRUE(SongCandidates().empty());
}

}  // namespace
