// init, update and rescan end to end: the velmix binary, a real mpd with
// the CUE plugin, audio files made with ffmpeg, and the database they leave.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "integration.h"
#include "velmo/library/library_test.h"

namespace {

using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::TempDir;

class ScanCommands : public ::testing::Test {
 protected:
  ScanCommands() : server_(MpdServerOptions{.password = "pass", .connection_timeout = {}}) {}

  void SetUp() override {
    tone("a/one.mp3", 1.5, 330,
         {"-metadata", "artist=Artist One", "-metadata", "title=One", "-metadata", "album=First"});
    tone("a/two.ogg", 1.5, 550, {"-metadata", "title=Two"});
    tone("b/three.wav", 1.5, 770);
    // One album: a single FLAC and a sheet cutting it into three tracks.
    tone("c/album.flac", 6.0, 220, {"-metadata", "album=Whole"});
    velmix_test::write_cue_sheet(music() / "c" / "album.cue", "album.flac", {0, 2, 4});
    server_.update();
  }

  std::filesystem::path music() const { return server_.music_dir(); }
  std::string in_music(const std::string& name) const { return (music() / name).string(); }

  void tone(const std::string& name, double seconds, double frequency, const std::vector<std::string>& extra = {}) {
    std::filesystem::create_directories((music() / name).parent_path());
    velmix_test::make_tone(music() / name, seconds, frequency, extra);
  }

  velmix_test::RunResult velmix(const std::vector<std::string>& args, std::optional<Env> env = {}) {
    return integration::run_velmix(dir_, args, env.value_or(server_.env_socket()));
  }

  velmix_test::RunResult init(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"init", "-d", (dir_ / "songs.db").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(music().string());
    return velmix(args);
  }

  // What list-db prints: one line per analysed song.
  std::string listing() {
    auto r = velmix({"list-db"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string lines(const std::vector<std::string>& names) const {
    std::string out;
    for (const auto& n : names) out += in_music(n) + "\n";
    return out;
  }

  nlohmann::json config() const { return nlohmann::json::parse(velmix_test::read_file(dir_ / "config.json")); }

  // The server's address without its password: connecting works, listing is refused.
  Env anonymous() const { return {{"MPD_HOST", server_.socket_path().string()}, {"MPD_PORT", std::nullopt}}; }

  TempDir dir_;
  MpdServer server_;
};

const std::vector<std::string> kInitial = {"a/one.mp3",
                                           "a/two.ogg",
                                           "b/three.wav",
                                           "c/album.cue/CUE_TRACK001",
                                           "c/album.cue/CUE_TRACK002",
                                           "c/album.cue/CUE_TRACK003"};

TEST_F(ScanCommands, InitAnalysesEverySongMpdKnows) {
  auto r = init({"--number-cores", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(), lines(kInitial));

  auto c = config();
  EXPECT_EQ(c["database_path"], (dir_ / "songs.db").string());
  EXPECT_EQ(c["number_cores"], 2);
  EXPECT_EQ(c["features_version"], 1);
  EXPECT_EQ(c["mpd_base_path"], music().string());

  // Tags come from the files and from the sheet.
  auto library = velmix::VelmoLibrary::from_config_path(dir_ / "config.json");
  ASSERT_TRUE(library) << library.error().to_string();
  auto one = library->song_from_path(in_music("a/one.mp3"));
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->song.artist, "Artist One");
  EXPECT_EQ(one->song.album, "First");
  auto track = library->song_from_path(in_music("c/album.cue/CUE_TRACK002"));
  ASSERT_TRUE(track) << track.error().to_string();
  EXPECT_EQ(track->song.title, "Track 2");
  EXPECT_EQ(track->song.album, "Sheet Album");
  ASSERT_TRUE(track->song.cue_info);
  EXPECT_EQ(track->song.cue_info->cue_path, music() / "c" / "album.cue");
}

TEST_F(ScanCommands, InitWritesTheConfigurationBeforeAskingMpd) {
  server_.stop();
  auto r = init({"--number-cores", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  auto c = config();
  EXPECT_EQ(c["database_path"], (dir_ / "songs.db").string());
  EXPECT_EQ(c["number_cores"], 2);
}

// Without a folder, init asks MPD for its music_directory, which MPD tells
// only over a local socket; over TCP init stops before writing anything and
// asks for the folder.
TEST_F(ScanCommands, InitWithoutAFolderAsksMpdOverItsLocalSocket) {
  const std::string refused = "Error: The MPD at localhost:" + std::to_string(server_.port()) +
                              " tells its music folder only over its local socket (MPD_HOST=/run/mpd/socket, as "
                              "its bind_to_address says); give MPD's music_directory: `velmix init "
                              "/path/to/music`.\n";
  struct Case {
    std::string name;
    Env env;
    bool told;
  };
  const std::vector<Case> cases = {
      {"socket path", server_.env_socket(), true},
      {"abstract socket", server_.env_abstract(), true},
      {"TCP", server_.env_tcp(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "config.json");
    std::filesystem::remove(dir_ / "songs.db");
    auto r = velmix({"init", "-d", (dir_ / "songs.db").string()}, c.env);
    if (!c.told) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, refused);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json")) << "nothing is written";
      EXPECT_FALSE(std::filesystem::exists(dir_ / "songs.db")) << "nothing is written";
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(config()["mpd_base_path"], music().string());
    EXPECT_EQ(velmix({"list-db"}, c.env).out, lines(kInitial));
  }
}

TEST_F(ScanCommands, UpdateFollowsFilesAddedAndRemoved) {
  ASSERT_EQ(init().status, 0);
  std::filesystem::remove(music() / "a" / "two.ogg");
  tone("d/four.flac", 1.5, 880);
  server_.update();

  auto r = velmix({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(), lines({"a/one.mp3", "b/three.wav", "c/album.cue/CUE_TRACK001", "c/album.cue/CUE_TRACK002",
                              "c/album.cue/CUE_TRACK003", "d/four.flac"}));
}

// A sheet edited after init: a track added is analysed by the next update,
// a track removed loses its row (so no playlist proposes it), and the
// tracks it keeps keep their ids.
TEST_F(ScanCommands, UpdateFollowsTracksAddedToASheetAndRemovedFromIt) {
  ASSERT_EQ(init().status, 0);
  const std::string tracks = "select id, path from song where path like '%album.cue/CUE_TRACK%' order by id";
  const auto before = library_test::Db(dir_ / "songs.db").rows(tracks);
  ASSERT_EQ(before.size(), 3u);
  auto edit = [&](const std::vector<int>& starts, int seconds_later) {
    const auto sheet = music() / "c" / "album.cue";
    velmix_test::write_cue_sheet(sheet, "album.flac", starts);
    // MPD reads a sheet again only when its time stamp, in whole seconds, moved.
    std::filesystem::last_write_time(sheet,
                                     std::filesystem::last_write_time(sheet) + std::chrono::seconds(seconds_later));
    server_.update();
  };
  struct Step {
    std::string name;
    std::vector<int> starts;
    std::string said;
  };
  const std::vector<Step> steps = {
      {"a track added", {0, 2, 3, 4}, "0 new, 4 changed, 0 removed, 0 failed\n"},
      {"two tracks removed", {0, 2}, "0 new, 2 changed, 2 removed, 0 failed\n"},
  };
  int later = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    edit(step.starts, later += 10);
    auto r = velmix({"update"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(step.said), std::string::npos) << r.err;
    auto now = library_test::Db(dir_ / "songs.db").rows(tracks);
    ASSERT_EQ(now.size(), step.starts.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i][1], in_music("c/album.cue/CUE_TRACK00" + std::to_string(i + 1)));
      if (i < 2) {
        EXPECT_EQ(now[i][0], before[i][0]) << "a track kept keeps its id";
      }
    }
    auto again = velmix({"update"});
    EXPECT_NE(again.err.find("No (new) songs found.\n"), std::string::npos) << again.err;
  }
}

// A sheet whose audio file changed, or which was edited in place (same
// tracks, other titles), is analysed again once, and then counts as up to
// date.
TEST_F(ScanCommands, UpdateAnalysesAgainASheetOrItsAudioFileThatChanged) {
  ASSERT_EQ(init().status, 0);
  library_test::Db db(dir_ / "songs.db");
  const std::string tracks = "select id, title from song where path like '%album.cue/CUE_TRACK%' order by id";
  const std::string first =
      "select group_concat(feature, ' ') from (select feature from feature join song on "
      "song.id = song_id where path like '%CUE_TRACK001' order by feature_index)";
  const auto ids = db.rows(tracks);
  const auto analysis = db.scalar(first);
  int later = 0;
  auto later_stamp = [&](const std::filesystem::path& file) {
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(later += 10));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string title;
  };
  const std::vector<Step> steps = {
      {"the audio file replaced",
       [&] {
         tone("c/album.flac", 6.0, 660, {"-metadata", "album=Whole"});
         later_stamp(music() / "c" / "album.flac");
       },
       "Track 1"},
      {"the sheet edited in place",
       [&] {
         velmix_test::write_cue_sheet(music() / "c" / "album.cue", "album.flac", {0, 2, 4}, "Renamed Album");
         std::string text = velmix_test::read_file(music() / "c" / "album.cue");
         for (std::size_t at; (at = text.find("Track ")) != std::string::npos;) text.replace(at, 6, "Piece ");
         velmix_test::write_file(music() / "c" / "album.cue", text);
         later_stamp(music() / "c" / "album.cue");
       },
       "Piece 1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    server_.update();
    auto r = velmix({"update"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("0 new, 3 changed, 0 removed, 0 failed\n"), std::string::npos) << r.err;
    auto now = db.rows(tracks);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], (std::vector<std::string>{ids[0][0], step.title}));
    auto again = velmix({"update"});
    EXPECT_NE(again.err.find("No (new) songs found.\n"), std::string::npos) << again.err;
  }
  EXPECT_NE(db.scalar(first), analysis) << "the new audio was analysed";
}

// A file retagged after init (MPD's Last-Modified moves): update takes its
// new tags without decoding it, so its analysis stays, even where its audio
// changed within a second of its length; a length that changed by more is
// new audio, analysed again.
TEST_F(ScanCommands, UpdateTakesTheTagsOfARetaggedFileAndKeepsItsAnalysis) {
  ASSERT_EQ(init().status, 0);
  library_test::Db db(dir_ / "songs.db");
  const std::string song = "select id, artist, title, genre from song where path = '" + in_music("a/one.mp3") + "'";
  const std::string features =
      "select group_concat(feature, ' ') from (select feature from feature join song on "
      "song.id = song_id where path = '" +
      in_music("a/one.mp3") + "' order by feature_index)";
  const auto id = db.rows(song)[0][0];
  const auto analysis = db.scalar(features);
  int later = 0;
  auto replace = [&](double seconds, double frequency, const std::vector<std::string>& tags) {
    tone("a/one.mp3", seconds, frequency, tags);
    const auto file = music() / "a" / "one.mp3";
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(later += 10));
    server_.update();
  };

  // Other tags, and other audio of the same length: the tags alone are read.
  replace(1.5, 990, {"-metadata", "artist=Artist Two", "-metadata", "title=One", "-metadata", "genre=Christmas"});
  auto r = velmix({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("0 new, 1 changed, 0 removed, 0 failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Analyzing"), std::string::npos) << "nothing is decoded:\n" << r.err;
  EXPECT_EQ(db.rows(song), (std::vector<std::vector<std::string>>{{id, "Artist Two", "One", "Christmas"}}));
  EXPECT_EQ(db.scalar(features), analysis);
  auto excluded =
      velmix({"playlist", "9", "--dry-run", "--from-song", in_music("b/three.wav"), "--exclude-genre", "christmas"});
  ASSERT_EQ(excluded.status, 0) << excluded.err;
  EXPECT_EQ(excluded.out.find("one.mp3"), std::string::npos) << excluded.out;
  auto again = velmix({"update"});
  EXPECT_NE(again.err.find("No (new) songs found.\n"), std::string::npos) << again.err;

  // Touched only: its tags are read, nothing changed.
  replace(1.5, 990, {"-metadata", "artist=Artist Two", "-metadata", "title=One", "-metadata", "genre=Christmas"});
  auto touched = velmix({"update"});
  EXPECT_NE(touched.err.find("No (new) songs found.\n"), std::string::npos) << touched.err;

  // Four seconds long now: new audio, analysed again under the same id.
  replace(4.0, 990, {"-metadata", "artist=Artist Three"});
  auto longer = velmix({"update"});
  ASSERT_EQ(longer.status, 0) << longer.err;
  EXPECT_NE(longer.err.find("0 new, 1 changed, 0 removed, 0 failed\n"), std::string::npos) << longer.err;
  EXPECT_EQ(db.rows(song), (std::vector<std::vector<std::string>>{{id, "Artist Three", "NULL", "NULL"}}));
  EXPECT_NE(db.scalar(features), analysis);
}

TEST_F(ScanCommands, RescanWritesTheCoresFirstAndKeepsTheLibraryWhenListingFails) {
  ASSERT_EQ(init({"--number-cores", "2"}).status, 0);

  // Connected but without the password: the listing is refused.
  auto refused = velmix({"rescan", "--number-cores", "3"}, anonymous());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: error happened with the music library provider - you don't have permission"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(config()["number_cores"], 3) << "written before the scan";
  EXPECT_EQ(listing(), lines(kInitial)) << "nothing was deleted";

  auto zero = velmix({"rescan", "--number-cores", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("Error: --number-cores must be a whole number from 1 to 1024, not '0'."), std::string::npos)
      << zero.err;
  EXPECT_EQ(config()["number_cores"], 3);

  auto r = velmix({"rescan", "--number-cores", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config()["number_cores"], 1);
  EXPECT_EQ(listing(), lines(kInitial));
}

TEST_F(ScanCommands, TheMemoryBudgetIsKeptLikeTheCores) {
  ASSERT_EQ(init({"--number-cores", "2", "--max-memory", "1G"}).status, 0);
  EXPECT_EQ(config()["max_memory"], 1 << 30);
  EXPECT_EQ(listing(), lines(kInitial));

  auto bad = velmix({"update", "--number-cores", "3", "--max-memory", "lots"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Memory size must be a positive number of bytes"), std::string::npos) << bad.err;
  EXPECT_EQ(config()["number_cores"], 2) << "nothing written when one value is wrong";
  EXPECT_EQ(config()["max_memory"], 1 << 30);

  // A budget smaller than any one song: every file runs alone, none is lost.
  auto r = velmix({"rescan", "--max-memory", "1M"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config()["max_memory"], 1 << 20);
  EXPECT_EQ(listing(), lines(kInitial));
}

TEST_F(ScanCommands, AStoppedMpdEndsTheRunAndKeepsTheLibrary) {
  ASSERT_EQ(init().status, 0);
  server_.stop();
  for (const std::string command : {"update", "rescan"}) {
    SCOPED_TRACE(command);
    auto r = velmix({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  }
  server_.start();
  EXPECT_EQ(listing(), lines(kInitial));
}

TEST_F(ScanCommands, InitStoresAbsolutePaths) {
  // Run from the music folder's parent, with every path relative.
  auto r =
      integration::run_velmix(dir_, {"init", "-d", "rel.db", "music"}, server_.env_socket(), music().parent_path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto c = config();
  EXPECT_EQ(c["database_path"], (music().parent_path() / "rel.db").string());
  EXPECT_EQ(c["mpd_base_path"], music().string());
  // So the configuration works from anywhere.
  EXPECT_EQ(listing(), lines(kInitial));
}

TEST_F(ScanCommands, AnEmptyMpdOrAnUnreadableMusicFolderCostsNoAnalysis) {
  ASSERT_EQ(init().status, 0);
  // A fresh server, whose database lists nothing: the wrong instance.
  MpdServer empty;
  struct Case {
    std::string name;
    Env env;
    std::string warning;
  };
  const std::string moved = music().string() + ".unmounted";
  const std::vector<Case> cases = {
      {"empty MPD", empty.env_socket(), "MPD lists no songs; nothing was deleted."},
      // mpd still lists the songs it knew; the folder is gone, as an
      // unmounted disk is.
      {"unreadable music folder", server_.env_socket(),
       "The music folder '" + music().string() + "' (mpd_base_path) is not a readable directory: "},
  };
  for (const auto& c : cases) {
    if (c.name == "unreadable music folder") std::filesystem::rename(music(), moved);
    for (const std::string command : {"update", "rescan"}) {
      SCOPED_TRACE(c.name + ", " + command);
      auto r = velmix({command}, c.env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Analyzing"), std::string::npos) << r.err;
      EXPECT_EQ(listing(), lines(kInitial));
    }
  }
  std::filesystem::rename(moved, music());

  // The right server again: nothing to do, and no warning.
  auto r = velmix({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("nothing was deleted"), std::string::npos) << r.err;
  EXPECT_EQ(listing(), lines(kInitial));
}

}  // namespace
