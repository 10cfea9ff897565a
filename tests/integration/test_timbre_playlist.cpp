// Playlists by timbre end to end: real songs analysed by `velmix init`
// against a real mpd, `--similarity timbre` choosing by their timbre
// models, songs without a model left out, and `update --timbre` giving
// models to songs analysed before they were stored; the dialogue and the
// queue service choosing by timbre through the same pool.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "integration.h"
#include "velmo/core/timbre.h"
#include "velmo/library/library_test.h"

namespace {

namespace fs = std::filesystem;
using library_test::Db;
using velmix_test::RunResult;
using velmix_test::TempDir;

// Two families of songs, three of each: low chords, and bright tones over
// noise. Each family's songs differ in pitch and level only.
const std::vector<std::pair<std::string, std::string>> kSongs = {
    {"low0.flac", "aevalsrc=0.3*sin(2*PI*196*t)+0.2*sin(2*PI*294*t)+0.1*sin(2*PI*392*t):s=22050:d=12"},
    {"low1.flac", "aevalsrc=0.25*sin(2*PI*220*t)+0.2*sin(2*PI*330*t)+0.1*sin(2*PI*440*t):s=22050:d=12"},
    {"low2.flac", "aevalsrc=0.35*sin(2*PI*175*t)+0.15*sin(2*PI*262*t)+0.1*sin(2*PI*349*t):s=22050:d=12"},
    {"bright0.flac", "aevalsrc=0.2*sin(2*PI*2637*t)+0.1*(random(0)-0.5):s=22050:d=12"},
    {"bright1.flac", "aevalsrc=0.25*sin(2*PI*2960*t)+0.12*(random(1)-0.5):s=22050:d=12"},
    {"bright2.flac", "aevalsrc=0.15*sin(2*PI*3322*t)+0.08*(random(2)-0.5):s=22050:d=12"},
};

class TimbrePlaylist : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [file, source] : kSongs) velmix_test::ffmpeg({"-f", "lavfi", "-i", source, (music() / file).string()});
    server_.update();
    RunResult init = velmix({"init", "-d", database().string(), "--number-cores", "2", music().string()});
    ASSERT_EQ(init.status, 0) << init.err;
    server_.clear_queue();
    server_.add("low0.flac");
    server_.play(0);
  }

  fs::path music() const { return server_.music_dir(); }
  fs::path database() const { return dir_ / "songs.db"; }
  std::string path(const std::string& file) const { return (music() / file).string(); }
  RunResult velmix(const std::vector<std::string>& args) {
    return integration::run_velmix(dir_, args, server_.env_socket());
  }
  // The files a dry run prints, by name.
  std::vector<std::string> names(const std::string& out) const {
    std::vector<std::string> files;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      files.push_back(fs::path(out.substr(start, end - start)).filename().string());
    return files;
  }
  std::string count(const std::string& table) { return Db(database()).scalar("select count(*) from " + table); }
  void drop_model(const std::string& file) {
    Db(database()).exec("delete from timbre where song_id = (select id from song where path like '%" + file + "')");
  }
  std::vector<std::string> queue() {
    std::vector<std::string> out;
    for (const auto& e : server_.queue()) out.push_back(e.file);
    return out;
  }

  TempDir dir_;
  velmix_test::MpdServer server_;
};

TEST_F(TimbrePlaylist, ChoosesTheSeedsFamilyAndQueuesIt) {
  EXPECT_EQ(count("timbre"), "6");
  EXPECT_EQ(Db(database()).scalar("select count(*) from timbre where spread_mean is not null"), "6");

  for (const char* seed : {"low1.flac", "bright1.flac"}) {
    RunResult r = velmix({"playlist", "3", "--dry-run", "--similarity", "timbre", "--from-song", path(seed)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = names(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    const std::string family = std::string(seed).substr(0, 3);
    for (const auto& f : got) EXPECT_EQ(f.substr(0, 3), family) << seed << ": " << r.out;
    EXPECT_EQ(r.err.find("timbre model"), std::string::npos) << r.err;
  }

  // Queued for real, song to song as well.
  RunResult queued = velmix({"playlist", "3", "--seed-song", "--similarity", "timbre", "--from-song", path("bright0.flac")});
  ASSERT_EQ(queued.status, 0) << queued.err;
  std::vector<std::string> queue;
  for (const auto& e : server_.queue()) queue.push_back(e.file);
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[0], "low0.flac");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(queue[i].substr(0, 6), "bright") << queue[i];
}

TEST_F(TimbrePlaylist, SongsWithoutAModelAreLeftOutUntilUpdateTimbre) {
  Db db(database());
  db.exec("delete from timbre where song_id = (select id from song where path like '%low2.flac')");
  RunResult r = velmix({"playlist", "3", "--dry-run", "--similarity", "timbre", "--from-song", path("low0.flac")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 song(s) without a timbre model were left out. `velmix update --timbre` adds them."),
            std::string::npos)
      << r.err;
  for (const auto& f : names(r.out)) EXPECT_NE(f, "low2.flac");

  // The features still see every song, and say nothing of models.
  RunResult features = velmix({"playlist", "6", "--dry-run", "--from-song", path("low0.flac")});
  ASSERT_EQ(features.status, 0) << features.err;
  EXPECT_EQ(names(features.out).size(), 6u);
  EXPECT_EQ(features.err.find("timbre"), std::string::npos) << features.err;

  RunResult update = velmix({"update", "--timbre"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(count("timbre"), "6");
  RunResult again = velmix({"playlist", "3", "--dry-run", "--similarity", "timbre", "--from-song", path("low0.flac")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("timbre model"), std::string::npos) << again.err;
}

TEST_F(TimbrePlaylist, ADatabaseWithoutTheTableOpensAndUpdateTimbreFillsIt) {
  Db db(database());
  db.exec("drop table timbre");
  db.exec("drop table timbre_sample");
  RunResult features = velmix({"playlist", "3", "--dry-run", "--from-song", path("low0.flac")});
  ASSERT_EQ(features.status, 0) << features.err;
  RunResult timbre = velmix({"playlist", "3", "--dry-run", "--similarity", "timbre", "--from-song", path("low0.flac")});
  ASSERT_EQ(timbre.status, 0) << timbre.err;
  EXPECT_NE(timbre.err.find("`velmix update --timbre` adds"), std::string::npos) << timbre.err;

  RunResult update = velmix({"update", "--timbre"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(count("timbre"), "6");
  EXPECT_EQ(Db(database()).scalar("select songs from timbre_sample"), "6");
}

TEST_F(TimbrePlaylist, RefusedValuesAndShapes) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--similarity", "colour"}, "Please choose a similarity, between 'features' and 'timbre'."},
      {{"--similarity", "timbre", "--to", path("bright0.flac")}, "cannot be combined with --similarity timbre"},
      {{"--similarity", "timbre", "--album-playlist"}, "cannot be combined with --similarity timbre"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"playlist", "3", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = velmix(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The dialogue by timbre, from the configuration's "similarity": the
// offers of the first turn are the seed's family, a song without a model is
// never offered, and a start without one is refused before MPD's queue
// changes.
TEST_F(TimbrePlaylist, TheDialogueProposesByTimbre) {
  const fs::path config = dir_.path() / "config.json";
  std::stringstream text;
  text << std::ifstream(config).rdbuf();
  std::string json = text.str();
  ASSERT_EQ(json.front(), '{');
  std::ofstream(config) << "{\"similarity\": \"timbre\", " << json.substr(1);
  drop_model("low2.flac");

  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  options.input = "\n\nq\n";
  auto dialogue = [&] {
    return velmix_test::run_velmix({"-c", config.string(), "interactive-playlist", "--json", "--number-choices", "2"},
                                   options);
  };
  RunResult r = dialogue();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 song(s) without a timbre model were left out"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("low2.flac"), std::string::npos) << r.out;
  const std::size_t first_offer = r.out.find("\"event\":\"offer\"");
  ASSERT_NE(first_offer, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(first_offer, r.out.find('\n', first_offer) - first_offer).find("low1.flac"),
            std::string::npos)
      << r.out;
  const auto queued = queue();
  ASSERT_EQ(queued.size(), 3u) << r.out;
  EXPECT_EQ(queued[0], "low0.flac");
  EXPECT_EQ(queued[1], "low1.flac");
  EXPECT_EQ(queued[2].substr(0, 6), "bright");

  drop_model("low0.flac");
  server_.clear_queue();
  server_.add("low0.flac");
  server_.play(0);
  r = dialogue();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The song to start from has no timbre model"), std::string::npos) << r.err;
  EXPECT_EQ(queue(), std::vector<std::string>{"low0.flac"});
}

// The service by timbre: from the queue's last song, the closest songs with
// a model; the one without is said once in the log and never queued.
TEST_F(TimbrePlaylist, TheServiceQueuesByTimbre) {
  using namespace std::chrono_literals;
  drop_model("low1.flac");
  auto service = integration::start_autoqueue(
      dir_, {"--ahead", "2", "--debounce", "0.2", "--no-analyze", "--similarity", "timbre"}, server_.env_socket());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (queue().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto queued = queue();
  service->signal(SIGTERM);
  RunResult log = service->wait();
  ASSERT_EQ(queued.size(), 3u) << log.err;
  EXPECT_EQ(queued[0], "low0.flac");
  EXPECT_EQ(queued[1], "low2.flac") << log.err;
  EXPECT_EQ(queued[2].substr(0, 6), "bright") << log.err;
  EXPECT_NE(log.err.find("1 of them without a timbre model are left out. `velmix update --timbre` adds them."),
            std::string::npos)
      << log.err;
}

// CUE tracks analysed before models were stored get theirs from `update
// --timbre`, their sheet's audio decoded once: each track the model of its
// own samples, the one its analysis gives, beside a plain song's.
TEST_F(TimbrePlaylist, UpdateTimbreGivesCueTracksTheModelsOfTheirOwnSamples) {
  velmix_test::ffmpeg({"-f", "lavfi", "-i",
                       "aevalsrc=if(lt(t\\,3)\\,0.3*sin(2*PI*220*t)\\,0.2*sin(2*PI*2637*t)+0.1*(random(3)-0.5)):s=22050:d=6",
                       (music() / "album.flac").string()});
  velmix_test::write_cue_sheet(music() / "album.cue", "album.flac", {0, 3});
  server_.update();
  RunResult update = velmix({"update"});
  ASSERT_EQ(update.status, 0) << update.err;
  const std::string models =
      "select song.path, hex(timbre.model) from timbre join song on song.id = timbre.song_id"
      " where song.path like '%CUE_TRACK%' or song.path like '%low1.flac' order by song.path";
  const auto analysed = Db(database()).rows(models);
  ASSERT_EQ(analysed.size(), 3u) << update.err;
  EXPECT_NE(analysed[1][1], analysed[2][1]) << "the two tracks' samples differ";

  Db(database()).exec("delete from timbre where song_id in (select id from song where path like '%CUE_TRACK%' or path"
                      " like '%low1.flac')");
  RunResult timbre = velmix({"update", "--timbre"});
  ASSERT_EQ(timbre.status, 0) << timbre.err;
  EXPECT_EQ(Db(database()).rows(models), analysed) << timbre.err;
  EXPECT_EQ(count("timbre"), "8");
}

// The service's analysis of a song added while it runs stores the song's
// timbre model with its features, and its spread, as `velmix update` does.
TEST_F(TimbrePlaylist, TheServiceGivesASongAddedWhileItRunsItsModel) {
  using namespace std::chrono_literals;
  auto service = integration::start_autoqueue(dir_, {"--ahead", "1", "--debounce", "0.2", "--similarity", "timbre"},
                                              server_.env_socket());
  const auto running = std::chrono::steady_clock::now() + 15s;
  while (queue().size() < 2 && std::chrono::steady_clock::now() < running) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(queue().size(), 2u);

  velmix_test::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*233*t)+0.15*sin(2*PI*349*t):s=22050:d=12",
                       (music() / "low3.flac").string()});
  server_.update();
  // Read while the service may be writing: a busy database reads as no row,
  // or fails to prepare the query (locked), and is read again.
  const std::string model_of_new =
      "select timbre.version, timbre.spread_mean is not null from timbre join song on song.id = timbre.song_id"
      " where song.path like '%low3.flac'";
  std::vector<std::vector<std::string>> rows;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      rows = Db(database()).rows(model_of_new);
    } catch (const std::runtime_error&) {
      rows.clear();
    }
    if (!rows.empty() && rows[0][1] == "1") break;
    std::this_thread::sleep_for(100ms);
  }
  service->signal(SIGTERM);
  RunResult log = service->wait();
  ASSERT_EQ(rows.size(), 1u) << log.err;
  EXPECT_EQ(rows[0][0], std::to_string(velmo::TIMBRE_VERSION));
  EXPECT_EQ(rows[0][1], "1") << log.err;
  EXPECT_EQ(count("timbre"), "7");
}

}  // namespace
