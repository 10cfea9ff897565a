// The playlist subcommand end to end: the velmix binary, a real mpd playing
// real (silent, ten-minute) audio files, and a database whose songs are
// stored directly with feature vectors chosen to make every order certain.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::MpdServer;
using velmix_test::RunResult;
using velmix_test::TempDir;

// Looked for as a substring of standard error, so it must match the tool's wording to the letter.
// One test demands it with random mode on, another demands its absence with random mode off.
const std::string kRandomWarning =
    "Random mode is enabled for MPD, you might want to turn it off to get the most out of your playlist.";

// A feature vector that is zero but for the given components.
velmo::Analysis features(std::initializer_list<std::pair<std::size_t, float>> values) {
  // The loop zeroes the vector by hand, so the result does not rest on what a default-made
  // Analysis holds. The given pairs are written afterwards; if an index came twice, the later
  // value would win.
  velmo::Analysis a;
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) a.at(i) = 0.0f;
  for (auto [i, v] : values) a.at(i) = v;
  return a;
}

// 7 gives "07" and 12 gives "12". Callers stay within 0 to 39; from 100 on the result would have
// three digits.
std::string two_digits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// The library's songs and the MPD files, by file name relative to the music
// folder. Clusters lie far apart in feature space:
// - r00..r39 on a line (component 0), r_i at 0.1 i from r00;
// - b0..b3 (component 1) at +1, -1.5 and +2.6 from b0: closest-first gives
//   b1 b2 b3, song to song b1 b3 b2;
// - d0..d2 (components 5, 6): by Euclid d2 before d1, by cosine d1 before d2;
// - e0..e2 (components 8, 9): e1 a near-duplicate of e0 (0.01 away);
// - the albums Numbers (tracks 1, 2, 10), Sides (A1, A2, B1), Trio (1 to 5)
//   and Far (component 15; album means 0.1, 1.1, 5.2 and 20);
// - the CUE track 7 of x.cue.
// q00..q29 are in MPD only.
struct Entry {
  // Relative to the music folder, as MPD names it. path() makes the absolute name that the
  // database and the printed output use.
  std::string file;
  velmo::Analysis analysis;
  // Empty for the r, b, d and e songs, which belong to no album and so serve the song playlists
  // alone.
  std::optional<std::string> album;
  std::optional<std::string> track;
};

// trio_track3 becomes the track tag of t3.flac and touches nothing else, so the file names are the
// same whatever is passed.
std::vector<Entry> library_entries(const std::string& trio_track3) {
  std::vector<Entry> e;
  for (int i = 0; i < 40; ++i) {
    // r00 sits at 10.0 and r20 at 12.0. The nearest song of another cluster is about 100 away from
    // r00, so the 20 songs closest to r00 can be none but r01 to r20.
    e.push_back({"r" + two_digits(i) + ".flac", features({{0, 10.0f + 0.1f * static_cast<float>(i)}}), {}, {}});
  }
  // From b0 at 100 the distances are 1, 1.5 and 2.6, which gives b1 b2 b3. Going song to song, b1
  // at 101 has b3 at 1.6 and b2 at 2.5, so b3 comes before b2. Changing one value can make the two
  // orders agree, and then the cases could not tell the modes apart.
  const float b[] = {100.0f, 101.0f, 98.5f, 102.6f};
  for (int i = 0; i < 4; ++i) e.push_back({"b" + std::to_string(i) + ".flac", features({{1, b[i]}}), {}, {}});
  // From d0 the Euclidean distance is 30 to d1 and 20 to d2. By cosine d1 points the same way as
  // d0, so its distance is 0, while d2 is at about 0.02. The two measures therefore disagree on
  // which song comes first.
  e.push_back({"d0.flac", features({{5, 100.0f}}), {}, {}});
  e.push_back({"d1.flac", features({{5, 130.0f}}), {}, {}});
  e.push_back({"d2.flac", features({{5, 100.0f}, {6, 20.0f}}), {}, {}});
  // e1 is the closest to e0 at 0.01 and e2 comes next at 1.0. Asking for two songs from e0 thus
  // yields e2 with deduplication and e1 without it.
  e.push_back({"e0.flac", features({{8, 50.0f}}), {}, {}});
  e.push_back({"e1.flac", features({{8, 50.0f}, {9, 0.01f}}), {}, {}});
  e.push_back({"e2.flac", features({{8, 50.0f}, {9, 1.0f}}), {}, {}});
  // Component 16 is 200 for every album track, which holds them far from the single songs.
  // Component 15 alone sets the albums apart. From Numbers, with mean 0.1, Sides is 1.0 away, Trio
  // 5.1 and Far 19.9; from Trio, Sides is 4.1 away and Numbers 5.1.
  auto album = [&](const std::string& file, const std::string& title, const std::string& track, float x) {
    e.push_back({file, features({{15, x}, {16, 200.0f}}), title, track});
  };
  // Stored out of track order: the playlist orders them, not the ids.
  album("n10.flac", "Numbers", "10", 0.2f);
  album("n1.flac", "Numbers", "1", 0.0f);
  album("n2.flac", "Numbers", "2", 0.1f);
  album("sB1.flac", "Sides", "B1", 1.2f);
  album("sA2.flac", "Sides", "A2", 1.1f);
  album("sA1.flac", "Sides", "A1", 1.0f);
  for (int i = 1; i <= 5; ++i) {
    // Tracks lie at 5.0 to 5.4, mean 5.2. The position of t3 stays the same when its tag changes,
    // so the order of the albums does not depend on trio_track3.
    album("t" + std::to_string(i) + ".flac", "Trio", i == 3 ? trio_track3 : std::to_string(i),
          5.0f + 0.1f * static_cast<float>(i - 1));
  }
  album("f1.flac", "Far", "1", 20.0f);
  return e;
}

// Fixture for runs of the playlist subcommand. SetUp makes the audio files and has MPD scan them,
// but leaves the database to store(), so that a test can also run without a configuration. A test
// then calls store(), set_queue() and playlist(), and reads the outcome from the result,
// queue_files() and playing_pos(). The configuration, the database and the MPD server are shared
// by the runs of one test, so a queue changed by one case must be set again before the next.
class Playlist : public ::testing::Test {
 protected:
  // A fatal assertion in a helper returns from that helper alone. The wrapper passes the failure
  // on, and GoogleTest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_music()); }

  // Ten minutes of silence, copied under every name MPD should know; the
  // tracks of Numbers carry their album tag (the queue's tags are read with
  // keep-current-queue), and x.cue cuts x.flac into eight tracks.
  void make_music() {
    fs::path music = server_.music_dir();
    // Kept outside the music folder, so MPD does not list the template itself.
    fs::path silence = dir_ / "silence.flac";
    // 600 seconds is the duration store() records, and long enough that playback does not move on
    // to the next song while a test is checking positions.
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
    // These files get their tag from ffmpeg, which copies the audio stream as it is. The names
    // must be the ones library_entries() gives to the tracks of Numbers.
    const std::set<std::string> tagged{"n1.flac", "n2.flac", "n10.flac"};
    for (const auto& name : tagged) {
      velmix_test::ffmpeg(
          {"-i", silence.string(), "-c", "copy", "-metadata", "album=Numbers", (music / name).string()});
    }
    std::vector<std::string> names{"x.flac"};
    for (const auto& e : library_entries("3")) {
      // The tagged files exist already, and copy_file without options throws when its target
      // exists, so they must be left out here.
      if (!tagged.contains(e.file)) names.push_back(e.file);
    }
    // Stored nowhere in the database. They fill the queue with songs that velmix cannot propose,
    // and serve as a current song it does not know.
    for (int i = 0; i < 30; ++i) names.push_back("q" + two_digits(i) + ".flac");
    for (const auto& name : names) fs::copy_file(silence, music / name);
    // Track 7 runs from 60 to 70, which fits the 10 seconds that store() records for it.
    velmix_test::write_cue_sheet(music / "x.cue", "x.flac", {0, 10, 20, 30, 40, 50, 60, 70});
    // Comes last, because MPD can queue by name just the files its scan has found.
    server_.update();
  }

  // A fresh configuration and database holding the library's songs.
  void store(const std::string& trio_track3 = "3") {
    // The error code form does not throw. Removing the old database lets one test call store()
    // repeatedly with another tag for t3.
    std::error_code ignored;
    fs::remove(dir_ / "songs.db", ignored);
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    // The assertions here end store() and not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(library) << library.error().to_string();
    for (const auto& e : library_entries(trio_track3)) {
      velmo::LibrarySong s;
      // The database holds absolute paths while MPD's queue holds relative ones, so each run of
      // velmix has to translate between the two.
      s.song.path = path(e.file);
      s.song.title = "Title " + e.file;
      s.song.artist = "Artist";
      s.song.album = e.album;
      s.song.track_number = e.track;
      s.song.duration = std::chrono::seconds(600);
      s.song.analysis = e.analysis;
      ASSERT_TRUE(library->store_song(s)) << e.file;
    }
    velmo::LibrarySong track;
    track.song.path = path("x.cue/CUE_TRACK007");
    track.song.title = "Track 7";
    track.song.track_number = "7";
    track.song.duration = std::chrono::seconds(10);
    // The sheet comes first, then the audio file it cuts. The track's own path is the sheet's path
    // with CUE_TRACK007 after it, whereas MPD lists the same track as x.cue/track0007.
    track.song.cue_info = velmo::CueInfo{path("x.cue"), path("x.flac")};
    // About 300 from r00 and farther than the r songs from the other seeds, so this track turns up
    // just where a case names it.
    track.song.analysis = features({{18, 300.0f}});
    ASSERT_TRUE(library->store_song(track));
  }

  std::string path(const std::string& file) const { return (server_.music_dir() / file).string(); }

  // The queue holds these files and plays the one at `playing`.
  void set_queue(const std::vector<std::string>& files, std::optional<unsigned> playing) {
    server_.clear_queue();
    // One command list sends the additions in a single exchange. MPD stops such a list at the
    // first command that fails.
    std::string list = "command_list_begin";
    for (const auto& f : files) list += "\nadd " + MpdServer::quote(f);
    server_.command(list + "\ncommand_list_end");
    // A position counted from 0. With no value the player stays stopped, since clearing the queue
    // stops MPD, and velmix then finds no current song.
    if (playing) server_.play(*playing);
  }

  std::vector<std::string> queue_files() const {
    std::vector<std::string> out;
    for (const auto& e : server_.queue()) out.push_back(e.file);
    return out;
  }

  // The position of the current song while MPD plays; none otherwise.
  std::optional<unsigned> playing_pos() const {
    std::map<std::string, std::string> status;
    for (const auto& line : server_.command("status")) {
      // Status lines read "key: value" and are cut at the first ": ", so a value may itself
      // contain a colon.
      auto colon = line.find(": ");
      if (colon != std::string::npos) status[line.substr(0, colon)] = line.substr(colon + 2);
    }
    // A paused or stopped player may still report a song, so the state is checked first. A missing
    // state reads as empty and also gives none.
    if (status["state"] != "play" || !status.contains("song")) return std::nullopt;
    return static_cast<unsigned>(std::stoul(status["song"]));
  }

  // Runs against this test's own server and configuration folder; the arguments are taken by value
  // so the case's list stays unchanged.
  RunResult playlist(std::vector<std::string> args) {
    args.insert(args.begin(), "playlist");
    return integration::run_velmix(dir_, args, server_.env_socket());
  }

  // The expected standard output: one absolute path per line, and the empty string for no files.
  std::string lines(const std::vector<std::string>& files) const {
    std::string out;
    for (const auto& f : files) out += path(f) + "\n";
    return out;
  }

  TempDir dir_;
  MpdServer server_;
};

// Both ends are included: r_files(0, 20) holds 21 names, the seed and its 20 closest.
std::vector<std::string> r_files(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("r" + two_digits(i) + ".flac");
  return out;
}

// q00..q29 with r00 in the place of q05.
std::vector<std::string> thirty_with_r00_at_5() {
  std::vector<std::string> out;
  for (int i = 0; i < 30; ++i) out.push_back(i == 5 ? "r00.flac" : "q" + two_digits(i) + ".flac");
  return out;
}

// Joins the lists in the order given and drops no repeats.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Without --keep-current-queue the current song moves from position 5 to 0 and the rest of the old
// queue goes. A current song used as the seed is not counted, so 20 gives 21 entries; a song given
// by --from-song is counted, so 3 gives b0, b1 and b2.
TEST_F(Playlist, SongPlaylistsChangeTheQueueInEveryMode) {
  ASSERT_NO_FATAL_FAILURE(store());
  const auto old = thirty_with_r00_at_5();
  // Six files, ending with the current r00; `after` holds the other 24. Songs inserted between the
  // two leave the current position at 5.
  const std::vector<std::string> before(old.begin(), old.begin() + 6);
  const std::vector<std::string> after(old.begin() + 6, old.end());
  const std::string b0 = path("b0.flac");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> queue;
    unsigned current;
  };
  const std::vector<Case> cases = {
      {"the current song and the 20 closest", {"20"}, r_files(0, 20), 0},
      {"inserted after the current song", {"20", "--keep-current-queue"}, concat({before, r_files(1, 20), after}), 5},
      {"nothing but the current song", {"0"}, {"r00.flac"}, 0},
      {"nothing inserted, the queue kept", {"+0", "--keep-current-queue"}, old, 5},
      {"from a song, right after the current one",
       {"3", "--from-song", b0},
       {"r00.flac", "b0.flac", "b1.flac", "b2.flac"},
       0},
      {"from a song, at the end of the kept queue",
       {"3", "--from-song", b0, "--keep-current-queue"},
       concat({old, {"b0.flac", "b1.flac", "b2.flac"}}),
       5},
      {"from a song, song to song",
       {"3", "--from-song", b0, "--seed-song"},
       {"r00.flac", "b0.flac", "b1.flac", "b3.flac"},
       0},
      {"a CUE track, from a path under the base",
       {"1", "--from-song", "x.cue/CUE_TRACK007"},
       {"r00.flac", "x.cue/track0007"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case changed the queue, so it is built anew. The database is left alone by
    // these runs and is stored once.
    set_queue(old, 5);
    auto r = playlist(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(kRandomWarning), std::string::npos) << r.err;
    EXPECT_EQ(queue_files(), c.queue);
    // An optional is compared with a number, so a stopped player fails the check and is not
    // mistaken for position 0.
    EXPECT_EQ(playing_pos(), c.current) << "the current song keeps playing, in front of the new songs";
  }
}

// The queue is set once for the whole table: each case checks that it is still unchanged, which is
// also what the next case starts from.
TEST_F(Playlist, DryRunsPrintTheSongsAndLeaveTheQueue) {
  ASSERT_NO_FATAL_FAILURE(store());
  const auto old = thirty_with_r00_at_5();
  set_queue(old, 5);
  server_.set_random(true);
  auto from = [&](const std::string& f) { return path(f); };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> printed;
  };
  // With the current song as seed, 5 prints six lines, r00 to r05. With --from-song, 4 prints
  // four. On the r line both orders agree, since the song closest to r_i that is not yet taken is
  // the following one.
  const std::vector<Case> cases = {
      {"the current song first", {"5"}, r_files(0, 5)},
      {"song to song along a line", {"5", "--seed-song"}, r_files(0, 5)},
      {"from a song, which counts",
       {"4", "--from-song", from("b0.flac")},
       {"b0.flac", "b1.flac", "b2.flac", "b3.flac"}},
      {"song to song",
       {"4", "--from-song", from("b0.flac"), "--seed-song"},
       {"b0.flac", "b1.flac", "b3.flac", "b2.flac"}},
      {"Euclidean", {"3", "--from-song", from("d0.flac"), "--no-deduplication"}, {"d0.flac", "d2.flac", "d1.flac"}},
      {"cosine",
       {"3", "--from-song", from("d0.flac"), "--no-deduplication", "--distance", "cosine"},
       {"d0.flac", "d1.flac", "d2.flac"}},
      {"near-duplicate dropped", {"2", "--from-song", from("e0.flac")}, {"e0.flac", "e2.flac"}},
      {"near-duplicate kept", {"2", "--from-song", from("e0.flac"), "--no-deduplication"}, {"e0.flac", "e1.flac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back("--dry-run");
    auto r = playlist(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines(c.printed));
    auto warning = r.err.find(kRandomWarning);
    ASSERT_NE(warning, std::string::npos) << r.err;
    auto line_start = r.err.rfind('\n', warning);
    // Takes the line from its start to the first letter of the warning. With a newline at 9 and
    // the warning at 20 it reads 11 characters from 10 on. With no newline, npos wraps round in
    // the subtraction and the count is the warning's position plus one, which gives the same
    // piece.
    std::string line = r.err.substr(line_start == std::string::npos ? 0 : line_start + 1, warning - line_start);
    EXPECT_NE(line.find("velmix"), std::string::npos) << "the record carries the tool's target: " << line;
    EXPECT_EQ(queue_files(), old);
    EXPECT_EQ(playing_pos(), 5u);
  }
  EXPECT_TRUE(server_.random()) << "random mode is only warned about";
}

TEST_F(Playlist, NoCurrentSongFailsBeforeAnyPlaylistIsMade) {
  ASSERT_NO_FATAL_FAILURE(store());
  const std::vector<std::string> queued{"r00.flac", "r01.flac"};
  // Songs are queued but none plays, so a queue with entries does not count as having a current
  // song.
  set_queue(queued, std::nullopt);
  // The current song is needed as the seed, the album or the start of a
  // path; an explicit seed needs nothing playing.
  const std::string no_song = "Error: No song is currently playing. Add a song to start the playlist from, and try again.";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"5"}, no_song},
      {{"5", "--album-playlist"}, no_song},
      {{"5", "--dry-run"}, no_song},
      {{"5", "--to", path("r01.flac")},
       "Error: Nothing is playing to start the path from: give its first song with --from-song."},
  };
  for (const auto& [args, message] : cases) {
    // The last argument differs from case to case and so names the one that failed.
    SCOPED_TRACE(args.back());
    auto r = playlist(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(queue_files(), queued);
  }
}

// The order matters: store() creates the configuration, so the first run must come before it.
// Calling store() earlier would turn that run into a second test of the distance error.
TEST_F(Playlist, TheDistanceIsCheckedOnceTheConfigurationIsLoaded) {
  set_queue({"n1.flac", "q00.flac"}, 0);
  // No configuration yet: its error comes first.
  auto unloaded = playlist({"10", "--distance", "Cosine"});
  EXPECT_EQ(unloaded.status, 1);
  EXPECT_EQ(unloaded.err.find("Please choose a distance name"), std::string::npos) << unloaded.err;

  ASSERT_NO_FATAL_FAILURE(store());
  // The same arguments as before, now with a configuration: the capital letter alone makes the
  // name unacceptable.
  auto refused = playlist({"10", "--distance", "Cosine"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: Please choose a distance name, between 'euclidean' and 'cosine'."),
            std::string::npos)
      << refused.err;
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(queue_files(), (std::vector<std::string>{"n1.flac", "q00.flac"}));

  // An album playlist accepts even an unknown distance name and gives its usual result.
  auto album = playlist({"1", "--album-playlist", "--distance", "foo"});
  EXPECT_EQ(album.status, 0) << album.err;
  EXPECT_EQ(queue_files(),
            (std::vector<std::string>{"n1.flac", "n2.flac", "n10.flac", "sA1.flac", "sA2.flac", "sB1.flac"}));
  EXPECT_EQ(playing_pos(), 0u);
}

TEST_F(Playlist, AlbumPlaylistsInEveryMode) {
  ASSERT_NO_FATAL_FAILURE(store());
  // n1 plays and n2 follows it, so the queued run of Numbers ends at position 2. With the queue
  // kept, new albums go in right after it and n10 is not added.
  const std::vector<std::string> kept{"q00.flac", "n1.flac", "n2.flac", "q01.flac"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> queue;
    unsigned current;
    std::string printed;
  };
  // The number counts further albums, not songs: 2 adds Sides and then Trio. Tracks 1, 2, 10 come
  // in numeric order, where sorting as text would put 10 before 2. Unlike a dry run for songs, an
  // album dry run does not print the current track.
  const std::vector<Case> cases = {
      {"the album from the next track, then the closest album",
       {"1"},
       {"n1.flac", "n2.flac", "n10.flac", "sA1.flac", "sA2.flac", "sB1.flac"},
       0,
       ""},
      {"two further albums",
       {"2"},
       {"n1.flac", "n2.flac", "n10.flac", "sA1.flac", "sA2.flac", "sB1.flac", "t1.flac", "t2.flac", "t3.flac",
        "t4.flac", "t5.flac"},
       0,
       ""},
      {"no further album", {"0"}, {"n1.flac", "n2.flac", "n10.flac"}, 0, ""},
      {"the next albums after the queued run of the album",
       {"1", "--keep-current-queue"},
       {"q00.flac", "n1.flac", "n2.flac", "sA1.flac", "sA2.flac", "sB1.flac", "q01.flac"},
       1,
       ""},
      {"dry run", {"1", "--dry-run"}, kept, 1, lines({"n2.flac", "n10.flac", "sA1.flac", "sA2.flac", "sB1.flac"})},
      {"dry run keeping the queue",
       {"1", "--dry-run", "--keep-current-queue"},
       kept,
       1,
       lines({"sA1.flac", "sA2.flac", "sB1.flac"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_queue(kept, 1);
    auto args = c.args;
    args.push_back("--album-playlist");
    auto r = playlist(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Empty for the runs that change the queue, so those must print nothing on standard output.
    EXPECT_EQ(r.out, c.printed);
    EXPECT_EQ(queue_files(), c.queue);
    EXPECT_EQ(playing_pos(), c.current);
  }
}

TEST_F(Playlist, AnAlbumPlaylistStartsAtTheCurrentTrackNumber) {
  struct Case {
    std::string name;
    // The tag stored for t3.flac, the song that plays in these cases.
    std::string track3;
    std::vector<std::string> queue;
    bool warned;
  };
  // The number tells how many songs of the list to skip: 3 skips t1 to t3 and starts at t4. "3/12"
  // counts like 1, so t3 is queued a second time after t2. The list has eight songs, five of Trio
  // and three of Sides, so 30 leaves nothing to queue; the run still exits with 0.
  const std::vector<Case> cases = {
      {"track 3: from the fourth song",
       "3",
       {"t3.flac", "t4.flac", "t5.flac", "sA1.flac", "sA2.flac", "sB1.flac"},
       false},
      {"track 3/12 reads as no number: from the second song",
       "3/12",
       {"t3.flac", "t2.flac", "t3.flac", "t4.flac", "t5.flac", "sA1.flac", "sA2.flac", "sB1.flac"},
       false},
      {"a track number past the end queues nothing", "30", {"t3.flac"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag lives in the database alone, so renewing that is enough and the audio files stay as
    // they are.
    ASSERT_NO_FATAL_FAILURE(store(c.track3));
    set_queue({"q00.flac", "q01.flac", "t3.flac", "q02.flac"}, 2);
    auto r = playlist({"1", "--album-playlist"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(queue_files(), c.queue);
    EXPECT_EQ(playing_pos(), 0u);
    // Compares two truths, so a warning that appears when it should not fails as well as one that
    // is missing.
    EXPECT_EQ(r.err.find("past the end of the album playlist") != std::string::npos, c.warned) << r.err;
  }
}

// Three ways to fail: the current song is unknown, it has no album, or no song is left to insert.
// The queue must come through each of them untouched.
TEST_F(Playlist, AlbumPlaylistFailures) {
  ASSERT_NO_FATAL_FAILURE(store());
  struct Case {
    std::string name;
    std::string playing;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"current song not in the library",
       "q00.flac",
       {"1"},
       "Error: The song playing, 'q00.flac', is not in velmix's database. Run `velmix update` to analyse it, and try "
       "again."},
      {"current song without an album",
       "r00.flac",
       {"1"},
       "Error: error happened with the music library provider - The current song does not have any album information."},
      {"nothing but the album to insert after its run",
       "n1.flac",
       {"0", "--keep-current-queue"},
       "Error: error happened with the music library provider - Could not find current album in playlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The song under test plays at position 1 between two others, so trimming on either side would
    // show.
    const std::vector<std::string> queued{"q01.flac", c.playing, "q02.flac"};
    set_queue(queued, 1);
    auto args = c.args;
    args.push_back("--album-playlist");
    auto r = playlist(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(queue_files(), queued);
  }
}

}  // namespace
