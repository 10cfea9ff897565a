// MPDLibrary's scan side against a real mpd and a real song library.

#include <gtest/gtest.h>

#include "mpd_server.h"
#include "support.h"
#include "velmix/mpd/mpd_library.h"

namespace {

using velmix::MPDLibrary;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// Runs MPDLibrary's listing, full rescan and song lookup against a running mpd and an SQLite
// database in a temporary folder. tone writes audio into the server's music folder,
// server_.update() has mpd take it in, and open connects a library to the server's socket, so a
// test that needs real files goes through them in that order. Where a database entry is enough,
// stored_song makes one up and it is stored directly. paths_of reads the stored paths back for
// comparison.
velmo::LibrarySong stored_song(const std::string& path) {
  velmo::LibrarySong s;
  s.song.path = path;
  s.song.duration = std::chrono::seconds(2);
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) s.song.analysis.at(i) = 0.01f * static_cast<float>(i);
  return s;
}

// Sorting makes the comparison independent of the order in which the database returns songs. The
// test of the analysis order must not use this, and reads analyzed_paths instead.
std::vector<std::string> paths_of(const std::vector<velmo::LibrarySong>& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.song.path.native());
  std::ranges::sort(out);
  return out;
}

// GoogleTest builds a new fixture for each test, so songs stored or files made in one are not
// there in the next.
class Scan : public ::testing::Test {
 protected:
  // A library whose MPD base path is the given one (the server's music
  // folder unless said otherwise), connected to the server over its socket.
  MPDLibrary open(std::optional<std::filesystem::path> base = {}, std::size_t cores = 2) {
    velmix::Config config;
    config.library_config.config_path = dir_ / "config.json";
    config.library_config.database_path = dir_ / "songs.db";
    config.library_config.features_version = velmo::FEATURES_VERSION;
    config.library_config.number_cores = cores;
    // The base need not exist on disk for listing and lookup, which only put paths together, so
    // those tests pass /music. A rescan that analyses files needs the real folder.
    config.mpd_base_path = base.value_or(server_.music_dir());
    auto library = velmix::VelmoLibrary::create(config);
    // An ASSERT macro cannot be used here, since it returns without a value. The exception fails
    // the test instead.
    if (!library) throw std::runtime_error(library.error().to_string());
    auto client = velmix::MpdClient::connect({server_.socket_path().string(), 0, std::nullopt});
    if (!client) throw std::runtime_error(client.error().message);
    return MPDLibrary(std::move(*library), std::move(*client));
  }

  void tone(const std::string& name, double seconds = 1.0, std::vector<std::string> extra = {}) {
    // Names may hold folders, as in a/y.mp3, so the parent has to be there before the tone is
    // written.
    std::filesystem::create_directories((server_.music_dir() / name).parent_path());
    velmix_test::make_tone(server_.music_dir() / name, seconds, 440.0, extra);
  }

  TempDir dir_;
  MpdServer server_;
};

// The sheet's three tracks must come out as one path, also when a small window spreads them over
// several requests. album.flac is not expected in the list, as its sheet stands for it.
TEST_F(Scan, ListsEachFileOnceWhateverTheWindow) {
  tone("a/y.mp3", 0.3);
  tone("c.ogg", 0.3);
  tone("b/album.flac", 3.0);
  velmix_test::write_cue_sheet(server_.music_dir() / "b" / "x.cue", "album.flac", {0, 1, 2});
  server_.update();
  auto library = open("/music");
  const std::vector<std::string> expected = {"/music/a/y.mp3", "/music/b/x.cue", "/music/c.ogg"};
  for (unsigned window : {1u, 2u, 3u, 5u, velmix::SONGS_WINDOW}) {
    SCOPED_TRACE(window);
    auto paths = library.get_songs_paths(window);
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(*paths, expected);
  }
}

TEST_F(Scan, GivesMpdsDurationsASheetLastingAsLongAsItsTracks) {
  tone("a/y.mp3", 2.0);
  tone("b/album.flac", 6.0);
  // Tracks starting at 0, 2 and 3 in a file of 6 seconds last 2, 1 and 3 seconds, and their sum is
  // the 6 expected for the sheet. The window of 2 below is smaller than the track count, so the
  // sum has to carry on from one window to the next.
  velmix_test::write_cue_sheet(server_.music_dir() / "b" / "x.cue", "album.flac", {0, 2, 3});
  server_.update();
  auto library = open("/music");
  auto list = library.get_songs_to_scan(2);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->paths, (std::vector<std::string>{"/music/a/y.mp3", "/music/b/x.cue"}));
  ASSERT_EQ(list->durations.size(), 2u);
  // Stops the test before the dereferences below if either duration is unknown.
  ASSERT_TRUE(list->durations[0] && list->durations[1]);
  // The tolerance is there because MP3 holds whole frames, so a file seldom lasts exactly as long
  // as asked.
  EXPECT_NEAR(*list->durations[0], 2.0, 0.1);
  EXPECT_NEAR(*list->durations[1], 6.0, 0.1);
}

TEST_F(Scan, AnalysesTheLongestFirstByMpdsDurations) {
  // By size the MP3 would come last: 8 kbit/s against 705.6 for the WAVs.
  tone("long.mp3", 8.0, {"-ar", "8000", "-b:a", "8k"});
  tone("middle.wav", 2.0);
  tone("short.wav", 1.0);
  server_.update();
  // A single core is needed for a fixed order: with two, a short song could be stored before a
  // longer one begun earlier.
  auto library = open(std::nullopt, 1);
  // Guards the setup. Eight seconds at 8 kbit/s take about 8 kB and one second of WAV about 88 kB;
  // if the MP3 were the larger file, sorting by size would also put it first and the test would
  // prove nothing.
  ASSERT_LT(std::filesystem::file_size(server_.music_dir() / "long.mp3"),
            std::filesystem::file_size(server_.music_dir() / "short.wav"));
  ASSERT_TRUE(library.full_rescan());
  // One worker stores the songs in the order it takes them.
  const auto music = server_.music_dir().string();
  EXPECT_EQ(library.library().analyzed_paths().value(),
            (std::vector<std::string>{music + "/long.mp3", music + "/middle.wav", music + "/short.wav"}));
}

// No songs is a valid answer: both the listing and the rescan succeed, and the library stays
// empty.
TEST_F(Scan, AnEmptyMpdLibraryListsNothing) {
  auto library = open();
  auto paths = library.get_songs_paths();
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_TRUE(paths->empty());
  ASSERT_TRUE(library.full_rescan());
  EXPECT_TRUE(library.library().analyzed_songs().value().empty());
}

TEST_F(Scan, FullRescanReplacesTheLibraryWithWhatMpdLists) {
  tone("one.flac");
  tone("sub/two.mp3");
  server_.update();
  auto library = open();
  // A library that MPD lists none of is another collection's: kept whole.
  ASSERT_TRUE(library.library().store_song(stored_song((server_.music_dir() / "gone.flac").string())));
  // The rescan reports success though it changes nothing: one.flac and two.mp3, which MPD lists,
  // are not added either.
  ASSERT_TRUE(library.full_rescan());
  EXPECT_EQ(paths_of(library.library().analyzed_songs().value()),
            (std::vector<std::string>{(server_.music_dir() / "gone.flac").string()}));
  // One song MPD lists: the rest goes, and the listed songs are analysed.
  ASSERT_TRUE(library.library().store_song(stored_song((server_.music_dir() / "one.flac").string())));
  // The single path in common, one.flac, is enough for the library to count as MPD's: gone.flac is
  // removed and sub/two.mp3 is added.
  ASSERT_TRUE(library.full_rescan());
  EXPECT_EQ(paths_of(library.library().analyzed_songs().value()),
            (std::vector<std::string>{(server_.music_dir() / "one.flac").string(),
                                      (server_.music_dir() / "sub/two.mp3").string()}));
}

// The listing has to succeed before a song is removed, or a lost connection would empty the
// library. The server is stopped only after open, which needs it to connect.
TEST_F(Scan, FullRescanKeepsTheLibraryWhenMpdGoesAway) {
  auto library = open();
  ASSERT_TRUE(library.library().store_song(stored_song("/music/a.flac")));
  ASSERT_TRUE(library.library().store_song(stored_song("/music/b.flac")));
  server_.stop();
  auto rescan = library.full_rescan();
  ASSERT_FALSE(rescan);
  EXPECT_TRUE(rescan.error().message.starts_with("error happened with the music library provider - "))
      << rescan.error().message;
  EXPECT_EQ(paths_of(library.library().analyzed_songs().value()),
            (std::vector<std::string>{"/music/a.flac", "/music/b.flac"}));
}

TEST_F(Scan, MapsMpdSongsToStoredSongs) {
  auto library = open("/music");
  ASSERT_TRUE(library.library().store_song(stored_song("/music/a/y.mp3")));
  ASSERT_TRUE(library.library().store_song(stored_song("/music/b/x.cue/CUE_TRACK002")));
  struct Case {
    std::string file;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"a/y.mp3", "/music/a/y.mp3"},
      {"b/x.cue/track0002", "/music/b/x.cue/CUE_TRACK002"},
      {"b/x.cue/track0001", std::nullopt},
      {"never/analysed.mp3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // There are three outcomes: an error, success with a song, and success with nothing for a song
    // not stored. The file is looked up by its library path, so track0002 is found as
    // CUE_TRACK002.
    auto song = library.mpd_to_velmo_song({c.file, std::nullopt, {}});
    ASSERT_TRUE(song) << song.error().message;
    if (c.found) {
      ASSERT_TRUE(*song);
      EXPECT_EQ((*song)->song.path.native(), *c.found);
    } else {
      EXPECT_FALSE(*song);
    }
  }
  // The number does not fit in 64 bits, and this must be an error and not a song that was not
  // found.
  auto bad = library.mpd_to_velmo_song({"b/x.cue/track99999999999999999999999", std::nullopt, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "number too large to fit in target type");
}

TEST_F(Scan, ADatabaseErrorIsNoMissingSong) {
  auto library = open("/music");
  ASSERT_TRUE(library.library().store_song(stored_song("/music/a.flac")));
  auto sql = velmix_test::run({"sqlite3", (dir_ / "songs.db").string(), "drop table feature; drop table song;"});
  // If the command failed, the tables would still be there and the lookup would succeed, so the
  // failure is reported here, where it arises.
  ASSERT_EQ(sql.status, 0) << sql.err;
  auto song = library.mpd_to_velmo_song({"a.flac", std::nullopt, {}});
  ASSERT_FALSE(song) << "a broken database must not read as a song never analysed";
  EXPECT_NE(song.error().message.find("no such table"), std::string::npos) << song.error().message;
}

}  // namespace
