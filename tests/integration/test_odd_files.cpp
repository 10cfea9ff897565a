// Files and sheets that once cost analyses or gave wrong results: audio
// whose features are not finite, CUE sheets of every shape, audio files with
// a sheet of their own, folders named like sheets. Each fixture is made at
// test time under a real mpd, analysed by the velmix binary, and must leave
// exactly its rows in the database.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "integration.h"
#include "velmix/mpd/mapping.h"
#include "velmo/cue/cue.h"
#include "velmo/library/library_test.h"

namespace {

namespace fs = std::filesystem;
using library_test::Db;
using velmix_test::TempDir;

struct Fixture {
  std::string name;  // its folder under the music folder
  // Writes the files (paths relative to the fixture's folder).
  std::function<void(const fs::path& folder)> make;
  // Path (relative to the folder) to "analyzed" or a part of its error.
  std::map<std::string, std::string> rows;
  // Runs after mpd's update: damage that mpd must not see.
  std::function<void(const fs::path& folder)> after_update = nullptr;
};

void tone(const fs::path& file, double seconds, double frequency = 440.0) {
  fs::create_directories(file.parent_path());
  velmix_test::make_tone(file, seconds, frequency);
}

void float_wav(const fs::path& file, const std::string& expression) {
  fs::create_directories(file.parent_path());
  velmix_test::ffmpeg(
      {"-f", "lavfi", "-i", "aevalsrc=" + expression + ":s=44100:d=2", "-c:a", "pcm_f32le", file.string()});
}

// A sheet over the given FILE entries, each "name|TRACK text@start seconds,...".
std::string sheet(const std::string& album,
                  const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  std::string text = "TITLE \"" + album + "\"\n";
  int n = 0;
  for (const auto& [name, tracks] : files) {
    text += "FILE \"" + name + "\" WAVE\n";
    for (const auto& track : tracks) {
      auto at = track.find('@');
      text += "  TRACK " + track.substr(0, at) + " AUDIO\n    TITLE \"Title " + std::to_string(++n) + "\"\n";
      if (at != std::string::npos) {
        int start = std::stoi(track.substr(at + 1));
        text += fmt::format("    INDEX 01 {:02}:{:02}:00\n", start / 60, start % 60);
      }
    }
  }
  return text;
}

// A sheet of three tracks, three seconds apart, for a CUESHEET tag.
const std::string kOwnSheet =
    "TITLE \"Own\"\nFILE \"album.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    INDEX 01 00:03:00\n  TRACK 03 AUDIO\n    INDEX 01 00:06:00\n";

void tone_with_own_sheet(const fs::path& file, double frequency) {
  fs::create_directories(file.parent_path());
  velmix_test::make_tone(file, 9.0, frequency, {"-metadata", "CUESHEET=" + kOwnSheet});
}

const std::string kNotFinite = "error happened while analyzing file \u2013 the feature ";

std::vector<Fixture> fixtures() {
  return {
      {"nan", [](const fs::path& f) { float_wav(f / "nan.wav", "0/0"); }, {{"nan.wav", kNotFinite}}},
      {"infinite", [](const fs::path& f) { float_wav(f / "inf.wav", "-1/0"); }, {{"inf.wav", kNotFinite}}},
      {"good_beside_them", [](const fs::path& f) { tone(f / "good.flac", 1.5); }, {{"good.flac", "analyzed"}}},
      // Tracks numbered through the whole sheet: the second file's tracks
      // no longer overwrite the first's.
      {"two_files",
       [](const fs::path& f) {
         tone(f / "a.flac", 4.0, 330);
         tone(f / "b.flac", 4.0, 550);
         velmix_test::write_file(f / "album.cue",
                                 sheet("Two", {{"a.flac", {"01@0", "02@2"}}, {"b.flac", {"03@0", "04@2"}}}));
       },
       {{"album.cue/CUE_TRACK001", "analyzed"},
        {"album.cue/CUE_TRACK002", "analyzed"},
        {"album.cue/CUE_TRACK003", "analyzed"},
        {"album.cue/CUE_TRACK004", "analyzed"}}},
      {"from_05",
       [](const fs::path& f) {
         tone(f / "a.flac", 6.0, 440);
         velmix_test::write_file(f / "album.cue",
                                 sheet("Five", {{"a.flac", {"05@0", "05@2", "99999999999999999999@4"}}}));
       },
       {{"album.cue/CUE_TRACK001", "analyzed"},
        {"album.cue/CUE_TRACK002", "analyzed"},
        {"album.cue/CUE_TRACK003", "analyzed"}}},
      // A track without INDEX, and the one before it, cannot be cut: the
      // sheet keeps a failed row naming the track (the last failure).
      {"no_index",
       [](const fs::path& f) {
         tone(f / "a.flac", 6.0, 660);
         velmix_test::write_file(f / "album.cue", sheet("Gap", {{"a.flac", {"01@0", "02", "03@4"}}}));
       },
       {{"album.cue", "CUE track 02 has no INDEX line that can be read."}, {"album.cue/CUE_TRACK003", "analyzed"}}},
      // Sheets that are no longer sheets once mpd has listed their tracks.
      {"no_tracks",
       [](const fs::path& f) {
         tone(f / "a.flac", 2.0, 770);
         velmix_test::write_file(f / "album.cue", sheet("None", {{"a.flac", {"01@0"}}}));
       },
       {{"album.cue", "CUE sheet holds no track that can be read."}},
       [](const fs::path& f) { velmix_test::write_file(f / "album.cue", "TITLE \"Nothing left\"\n"); }},
      {"binary_without_nul",
       [](const fs::path& f) {
         tone(f / "a.flac", 2.0, 880);
         velmix_test::write_file(f / "album.cue", sheet("Binary", {{"a.flac", {"01@0"}}}));
       },
       {{"album.cue", "CUE sheet holds no track that can be read."}},
       [](const fs::path& f) { velmix_test::write_file(f / "album.cue", "\x89PNG\r\n\x1a\n\x01\x02\x03\xff\xfe"); }},
      // This mpd lists an audio file with a sheet of its own (a CUESHEET tag
      // or a FLAC cue sheet block) as one file, its tracks nowhere: it stays
      // one song, which mpd can queue.
      {"own_sheet",
       [](const fs::path& f) {
         tone_with_own_sheet(f / "album.flac", 330);
         velmix_test::make_tone(f / "block.flac", 9.0, 550);
         velmix_test::add_flac_cue_sheet_block(f / "block.flac", {0, 3 * 44100, 6 * 44100}, 9 * 44100);
       },
       {{"album.flac", "analyzed"}, {"block.flac", "analyzed"}}},
      // A folder named like a sheet holds plain files.
      {"folder_named_like_a_sheet",
       [](const fs::path& f) { tone(f / "x.cue" / "track0001.flac", 1.5, 990); },
       {{"x.cue/track0001.flac", "analyzed"}}},
  };
}

class OddFiles : public ::testing::Test {
 protected:
  fs::path music() const { return server_.music_dir(); }

  velmix_test::RunResult velmix(const std::vector<std::string>& args) {
    return integration::run_velmix(dir_, args, server_.env_socket());
  }

  velmix_test::RunResult init() {
    return velmix({"init", "-d", (dir_ / "songs.db").string(), "--number-cores", "2", music().string()});
  }

  // Path relative to the music folder to "analyzed" or the error text.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    for (auto& row : Db(dir_ / "songs.db").rows("select path, analyzed, error from song")) {
      out[fs::path(row[0]).lexically_relative(music()).string()] = row[1] == "1" ? "analyzed" : row[2];
    }
    return out;
  }

  std::vector<std::vector<std::string>> ids() {
    return Db(dir_ / "songs.db").rows("select id, path, stamp from song where analyzed = 1 order by id");
  }

  TempDir dir_;
  velmix_test::MpdServer server_;
};

TEST_F(OddFiles, EachFixtureLeavesItsRows) {
  const auto all = fixtures();
  for (const auto& f : all) f.make(music() / f.name);
  server_.update();
  for (const auto& f : all) {
    if (f.after_update) f.after_update(music() / f.name);
  }
  auto r = init();
  ASSERT_EQ(r.status, 0) << r.err;

  auto stored = rows();
  std::size_t expected_rows = 0;
  for (const auto& f : all) {
    SCOPED_TRACE(f.name);
    for (const auto& [path, want] : f.rows) {
      auto it = stored.find(f.name + "/" + path);
      ASSERT_NE(it, stored.end()) << path;
      if (want == "analyzed") {
        EXPECT_EQ(it->second, "analyzed") << path;
      } else {
        EXPECT_NE(it->second.find(want), std::string::npos) << path << ": " << it->second;
      }
    }
    expected_rows += f.rows.size();
  }
  EXPECT_EQ(stored.size(), expected_rows);
  EXPECT_EQ(Db(dir_ / "songs.db")
                .scalar("select count(*) from song where analyzed = 1 and "
                        "(select count(*) from feature where song_id = song.id) != 20"),
            "0");
}

TEST_F(OddFiles, UpdateKeepsTheTracksOfAnalysedSheetsAndRetriesTheFailedOnes) {
  for (const auto& f : fixtures()) {
    if (f.name == "two_files" || f.name == "from_05" || f.name == "no_index") f.make(music() / f.name);
  }
  server_.update();
  ASSERT_EQ(init().status, 0);
  // Every row keeps its id and its stamp, the tracks of the sheet analysed
  // again for its failed track too: nothing changed on disk.
  auto before = ids();
  ASSERT_EQ(before.size(), 8u);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Stamps count seconds: each update runs in a second after the rows were
    // stamped, so that a stamp moved to the update's time shows.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()));
    auto r = velmix({"update"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the sheet with a failed track is analysed again. Its track that
    // was analysed comes out as it was: a retry is no change, as for a
    // failed file tried again.
    EXPECT_NE(r.err.find("3/3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Analyzed 1 song(s) successfully. 2 Failure(s)."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0 new, 0 changed, 0 removed, 2 failed"), std::string::npos) << r.err;
    EXPECT_EQ(ids(), before);
  }
}

TEST_F(OddFiles, ALatin1SheetKeepsItsAccents) {
  tone(music() / "latin1" / "a.flac", 2.0);
  velmix_test::write_file(music() / "latin1" / "album.cue",
                          "TITLE \"Caf\xE9 \x93"
                          "cr\xE8me\x94\"\nFILE \"a.flac\" WAVE\n  TRACK 01 AUDIO\n"
                          "    PERFORMER \"Bj\xF6rk\"\n    INDEX 01 00:00:00\n");
  server_.update();
  ASSERT_EQ(init().status, 0);
  EXPECT_EQ(Db(dir_ / "songs.db").rows("select album, artist from song"),
            (std::vector<std::vector<std::string>>{{"Caf\u00E9 \u201Ccr\u00E8me\u201D", "Bj\u00F6rk"}}));
}

TEST_F(OddFiles, QueueingASheetNumberedFrom05QueuesItsTracks) {
  for (const auto& f : fixtures()) {
    if (f.name == "from_05") f.make(music() / f.name);
  }
  server_.update();
  ASSERT_EQ(init().status, 0);
  const std::vector<std::string> tracks = {"from_05/album.cue/track0001", "from_05/album.cue/track0002",
                                           "from_05/album.cue/track0003"};
  server_.add(tracks[1]);
  server_.play(0);

  // The tracks cut from one tone sound the same: no deduplication.
  auto r = velmix({"playlist", "5", "--no-deduplication"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto queue = server_.queue();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].file, tracks[1]);
  std::set<std::string> queued;
  for (const auto& entry : queue) queued.insert(entry.file);
  EXPECT_EQ(queued, std::set<std::string>(tracks.begin(), tracks.end()));
}

// Where mpd shows a file's own sheet as the folder of its tracks
// ("album.flac/track0002"; this mpd lists the file alone), the scan asks
// for the file as that folder: it is analysed once, by its sheet, its
// tracks map to mpd's paths both ways, and the next update keeps them.
TEST_F(OddFiles, AFileAskedForItsTracksIsAnalysedOnceByItsOwnSheet) {
  tone(music() / "plain" / "a.flac", 1.5);
  server_.update();
  ASSERT_EQ(init().status, 0);
  const fs::path file = music() / "own" / "album.flac";
  tone_with_own_sheet(file, 440);
  const std::string asked = velmix::mpd_scan_path(music(), "own/album.flac/track0002");
  ASSERT_EQ(asked, velmo::own_sheet_request(file).native());

  auto library = velmix::VelmoLibrary::from_config_path(dir_ / "config.json");
  ASSERT_TRUE(library) << library.error().to_string();
  ASSERT_TRUE(library->update_library({asked}, false, false));
  const std::map<std::string, std::string> expected = {{"plain/a.flac", "analyzed"},
                                                       {"own/album.flac/CUE_TRACK001", "analyzed"},
                                                       {"own/album.flac/CUE_TRACK002", "analyzed"},
                                                       {"own/album.flac/CUE_TRACK003", "analyzed"}};
  EXPECT_EQ(rows(), expected);
  auto before = ids();
  ASSERT_TRUE(library->update_library({music() / "plain" / "a.flac", asked}, true, false));
  EXPECT_EQ(ids(), before);

  for (int n = 1; n <= 3; ++n) {
    const std::string mpd_path = fmt::format("own/album.flac/track{:04}", n);
    SCOPED_TRACE(mpd_path);
    auto path = velmix::mpd_library_path(music(), mpd_path);
    ASSERT_TRUE(path);
    auto song = library->find_song_from_path(path->native());
    ASSERT_TRUE(song);
    ASSERT_TRUE(song->has_value());
    EXPECT_EQ((*song)->song.cue_info, (velmo::CueInfo{file, file}));
    auto back = velmix::velmo_song_to_mpd(**song, music());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->file, mpd_path);
  }

  // Without a readable sheet the file asked so is one song under its own path.
  const fs::path plain = music() / "own" / "plain.flac";
  velmix_test::make_tone(plain, 2.0, 660);
  ASSERT_TRUE(library->update_library({velmo::own_sheet_request(plain)}, false, false));
  EXPECT_EQ(rows()["own/plain.flac"], "analyzed");
}

// An MP3 with most of its frames overwritten makes the decoder warn about
// nearly every packet: one line for the file at the default level, every
// warning at debug level.
TEST_F(OddFiles, ADamagedMp3GivesOneWarningLineAtTheDefaultLevel) {
  const fs::path file = music() / "damaged.mp3";
  velmix_test::make_tone(file, 20.0, 440);
  server_.update();
  // Damaged once mpd has listed it, as a disk may do.
  std::string bytes = velmix_test::read_file(file);
  ASSERT_GT(bytes.size(), 20000u);
  for (std::size_t at = bytes.size() / 5; at < bytes.size() * 4 / 5; at += 7) bytes[at] = static_cast<char>(at * 31);
  velmix_test::write_file(file, bytes);

  auto lines_naming = [&](const std::string& text) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      if (text.substr(start, end - start).find("damaged.mp3") != std::string::npos) ++count;
      start = end + 1;
    }
    return count;
  };
  auto r = init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_naming(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("more warning(s) for file '" + file.string() + "'"), std::string::npos) << r.err;

  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  options.env["VELMIX_LOG"] = "debug";
  auto debug = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "rescan"}, options);
  ASSERT_EQ(debug.status, 0) << debug.err;
  EXPECT_GT(lines_naming(debug.err), 10u) << debug.err;
}

}  // namespace
