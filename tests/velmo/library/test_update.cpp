// The library update, driven by a decoder of the test's own that hands back
// scripted results, against a real database file.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "library_test.h"
#include "velmo/library/update_impl.h"

namespace {

namespace fs = std::filesystem;
using library_test::Db;
using library_test::make_config;
using library_test::make_song;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmix_test::LogCapture;
using velmix_test::TempDir;

// What the scripted decoder returns per path (as given), in order, and
// what it was asked.
struct Script {
  // One path maps to a list because a cue sheet yields one result per track. A path with no entry
  // is answered with a "no such file" decoding error.
  std::map<std::string, std::vector<velmo::Result<velmo::Song>>> results;
  std::vector<std::vector<fs::path>> calls;
  std::vector<std::size_t> cores;
};
// Global because ScriptedDecoder is handed to the library as a type with static functions, so no
// instance could carry state. SetUp resets it before each test.
Script script;

struct ScriptedDecoder {
  // The single-file entry points answer with an error, so a run that took them instead of the
  // batch call would show up as failed songs.
  static velmo::Result<velmo::PreAnalyzedSong> decode(const fs::path&) { return velmo::decoding_error("unused"); }
  static velmo::Result<velmo::Song> analyze_path(const fs::path&) { return velmo::decoding_error("unused"); }
  // Every result is queued before the receiver is returned, on the caller's own thread. That makes
  // the order of arrival exactly the order of the paths, and it relies on send not waiting for a
  // reader.
  static velmo::AnalysisStream analyze_paths_with_cores(std::vector<fs::path> paths, std::size_t cores) {
    script.calls.push_back(paths);
    script.cores.push_back(cores);
    auto [sender, receiver] = velmo::Channel<velmo::AnalysisResult>::make();
    for (const auto& path : paths) {
      auto it = script.results.find(path.native());
      if (it == script.results.end()) {
        sender.send({path, velmo::decoding_error("no such file")});
        continue;
      }
      for (const auto& result : it->second) sender.send({path, result});
    }
    // The move has to be spelled out: a structured binding is not moved implicitly on return.
    return std::move(receiver);
  }
};

using Library = velmo::Library<velmix::Config, ScriptedDecoder>;

velmo::Song song(const std::string& path) { return make_song(path).song; }

// Tracks of a sheet as the batch analysis gives them.
std::vector<velmo::Result<velmo::Song>> tracks(const std::string& sheet, int count) {
  std::vector<velmo::Result<velmo::Song>> out;
  for (int i = 1; i <= count; ++i) {
    // The number is padded to three digits, so track 2 becomes CUE_TRACK002 and sorts before
    // CUE_TRACK012 as text.
    velmo::Song s = song(fmt::format("{}/CUE_TRACK{:03}", sheet, i));
    s.cue_info = velmo::CueInfo{sheet, "/music/album.flac"};
    s.track_number = std::to_string(i);
    out.emplace_back(std::move(s));
  }
  return out;
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    script = {};
    velmix::Config config = make_config(dir.path());
    // An explicit count lets CountsSuccessesAndFailures check that the configured value reaches
    // the decoder.
    config.library_config.number_cores = 3;
    auto library = Library::create(config);
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
    // A version no run writes, so that a written configuration shows.
    lib->config_mut().base_mut().features_version = 5;
    ASSERT_TRUE(lib->config().write());
  }

  // Read from disk rather than from lib, so it tells whether a run wrote its configuration: 5
  // means untouched since SetUp, 1 means written. An unreadable file fails the test and gives -1.
  int written_features_version() {
    auto config = velmix::Config::read(dir / "config.json");
    EXPECT_TRUE(config);
    return config ? config->library_config.features_version : -1;
  }

  // path -> "analyzed" or the error text.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    for (auto& row : Db(dir / "songs.db").rows("select path, analyzed, error from song")) {
      out[row[0]] = row[1] == "1" ? "analyzed" : row[2];
    }
    return out;
  }

  // Passing another version, such as 2, makes a row that counts as analysed but not by the current
  // features.
  void store(const std::string& path, uint16_t version = velmo::FEATURES_VERSION) {
    auto s = make_song(path);
    s.song.features_version = version;
    ASSERT_TRUE(lib->store_song(s));
  }

  // Declared before lib, so the library is destroyed first, while its directory still exists.
  TempDir dir;
  std::optional<Library> lib;
};

TEST_F(Update, CountsSuccessesAndFailures) {
  script.results["/music/a.flac"] = {song("/music/a.flac")};
  script.results["/music/b.flac"] = {velmo::decoding_error("boom")};
  script.results["/music/c.flac"] = {song("/music/c.flac")};
  LogCapture log("velmo_audio::library", spdlog::level::info);

  auto r = lib->update_library({"/music/a.flac", "/music/b.flac", "/music/c.flac"}, false, false);
  ASSERT_TRUE(r) << r.error().to_string();

  EXPECT_THAT(log.records(),
              ElementsAre("velmo_audio::library|info|Analyzing 3 songs, this might take some time\u2026",
                          "velmo_audio::library|error|Analysis of song '/music/b.flac' failed: error happened while "
                          "decoding file \u2013 boom The error has been stored.",
                          "velmo_audio::library|info|Analyzed 2 song(s) successfully. 1 Failure(s)."));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"/music/a.flac", "analyzed"},
                        {"/music/b.flac", "error happened while decoding file \u2013 boom"},
                        {"/music/c.flac", "analyzed"},
                    }));
  // One batch call was made, with the core count from SetUp.
  EXPECT_EQ(script.cores, std::vector<std::size_t>{3});
  EXPECT_EQ(written_features_version(), 1);
  // Songs stored by an update carry no extra info, hence the null pointer.
  auto stored = lib->song_from_path("/music/a.flac");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (velmo::LibrarySong{song("/music/a.flac"), nullptr}));
}

TEST_F(Update, NothingToAnalyseWritesNoConfiguration) {
  store("/music/a.flac");
  store("/music/b.flac");
  struct Case {
    std::vector<fs::path> paths;
    bool delete_everything_else;
  };
  // The last case spells the stored paths with a doubled slash, a "." and a trailing slash. If
  // these counted as different paths, both rows would be deleted and the files analysed again, and
  // the decoder would have been called.
  for (const Case& c : {Case{{"/music/a.flac", "/music/b.flac"}, true}, Case{{}, false},
                        Case{{"/music//a.flac", "/music/./b.flac/"}, true}}) {
    LogCapture log("velmo_audio::library", spdlog::level::info);
    ASSERT_TRUE(lib->update_library(c.paths, c.delete_everything_else, true));
    EXPECT_THAT(log.records(), ElementsAre("velmo_audio::library|info|No (new) songs found."));
  }
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(written_features_version(), 5);
}

TEST_F(Update, DeletesOnlyAnalysedSongsOfTheCurrentVersion) {
  store("/music/current.flac");
  store("/music/newer.flac", 2);
  ASSERT_TRUE(lib->store_failed_song("/music/failed.flac", velmo::VelmoError::decoding("x")));

  // With no paths given, everything is a candidate for deletion, yet only current.flac goes. The
  // failed row and the one of version 2 stay.
  ASSERT_TRUE(lib->update_library({}, true, false));

  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"/music/failed.flac", "error happened while decoding file \u2013 x"},
                        {"/music/newer.flac", "analyzed"},
                    }));
  // These rows belong to newer.flac; the count would be higher if deleting current.flac had left
  // its features behind.
  EXPECT_EQ(Db(dir / "songs.db").scalar("select count(*) from feature"), "20");
  // Deleting alone, with nothing to analyse, does not write the configuration.
  EXPECT_EQ(written_features_version(), 5);
}

TEST_F(Update, AnalysesNewFailedAndOtherVersionSongsOnly) {
  store("/music/done.flac");
  store("/music/newer.flac", 2);
  ASSERT_TRUE(lib->store_failed_song("/music/failed.flac", velmo::VelmoError::decoding("x")));
  for (const char* p : {"/music/newer.flac", "/music/failed.flac", "/music/new.flac"}) script.results[p] = {song(p)};

  ASSERT_TRUE(lib->update_library(
      {"/music/new.flac", "/music/done.flac", "/music/failed.flac", "/music/newer.flac", "/music/new.flac"}, true,
      false));

  // The order given is kept, the second new.flac is dropped and done.flac is skipped because it is
  // analysed at the current version.
  EXPECT_THAT(script.calls,
              ElementsAre(std::vector<fs::path>{"/music/new.flac", "/music/failed.flac", "/music/newer.flac"}));
  EXPECT_EQ(rows().size(), 4u);
  for (const auto& [path, state] : rows()) EXPECT_EQ(state, "analyzed") << path;
}

TEST_F(Update, AnalyzePathsTakesEverything) {
  store("/music/done.flac");
  script.results["/music/done.flac"] = {song("/music/done.flac")};
  ASSERT_TRUE(lib->analyze_paths({"/music/done.flac", "/music/new.flac"}, false));
  // Unlike update_library, analyze_paths does not look at what is stored, so done.flac goes to the
  // decoder again.
  EXPECT_THAT(script.calls, ElementsAre(std::vector<fs::path>{"/music/done.flac", "/music/new.flac"}));
  EXPECT_EQ(rows()["/music/new.flac"], "error happened while decoding file \u2013 no such file");
  // The configuration is written although one of the two songs failed.
  EXPECT_EQ(written_features_version(), 1);
}

// Redirects standard error to a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    // Text still buffered must go to the old target before the descriptor changes.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 now keeps the file open by itself, so fd can be closed.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() {
    // Flushed before the original descriptor is put back, otherwise buffered text would miss the
    // file.
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST_F(Update, CueTracksArriveUnderTheSheet) {
  const std::string sheet = "/music/album.cue";
  script.results[sheet] = tracks(sheet, 12);
  {
    // The inner block ends the capture before the file is read; until then some output may still
    // be buffered.
    StderrToFile capture(dir / "stderr.txt");
    ASSERT_TRUE(lib->update_library({sheet}, true, true));
  }
  // The bar is one path long and counts every track; off a terminal it
  // writes its final line only.
  std::string err = velmix_test::read_file(dir / "stderr.txt");
  // Twelve results against a length of one give "12/1", and the bar is drawn full at 40 characters
  // instead of running over.
  EXPECT_THAT(err, HasSubstr("] " + std::string(40, '#') +
                             "      12/1       Analyzed 12 song(s) successfully. 0 "
                             "Failure(s).\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Analyzing /music")));

  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 12u);
  EXPECT_EQ((*listed)[11].song.path, "/music/album.cue/CUE_TRACK012");
  EXPECT_EQ((*listed)[11].song.cue_info, (velmo::CueInfo{sheet, "/music/album.flac"}));
  EXPECT_EQ((*listed)[11].extra_info, nullptr);

  // The track paths never equal the sheet's, so the next update deletes the
  // tracks and analyses the sheet again.
  script.results[sheet] = tracks(sheet, 2);
  ASSERT_TRUE(lib->update_library({sheet}, true, false));
  EXPECT_EQ(script.calls.size(), 2u);
  // Two rows and not twelve: tracks 3 to 12 of the first run were deleted, while 1 and 2 were
  // stored anew.
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"/music/album.cue/CUE_TRACK001", "analyzed"},
                                                        {"/music/album.cue/CUE_TRACK002", "analyzed"}}));
}

TEST_F(Update, FailedCueTrackIsRecordedUnderTheSheet) {
  const std::string sheet = "/music/album.cue";
  auto good = tracks(sheet, 1);
  // Neither error carries a track path, so both are recorded under the sheet's own. The second
  // replaces the first, which leaves one error row although two failures are counted.
  script.results[sheet] = {velmo::analysis_error("first"), good[0], velmo::analysis_error("second")};
  LogCapture log("velmo_audio::library", spdlog::level::info);
  ASSERT_TRUE(lib->update_library({sheet}, false, false));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {sheet, "error happened while analyzing file \u2013 second"},
                        {"/music/album.cue/CUE_TRACK001", "analyzed"},
                    }));
  EXPECT_EQ(log.records().back(), "velmo_audio::library|info|Analyzed 1 song(s) successfully. 2 Failure(s).");
}

TEST_F(Update, StoreErrorEndsTheRun) {
  script.results["/music/a.flac"] = {song("/music/a.flac")};
  script.results["/music/b\xff.flac"] = {song("/music/b\xff.flac")};  // stored as a NULL path: refused
  script.results["/music/c.flac"] = {song("/music/c.flac")};
  // A sheet track must belong to a sheet that was asked for.
  velmo::Song stray = song("/music/x.cue/CUE_TRACK001");
  // The decoder answers for d.flac with a track whose sheet, x.cue, is not among the requested
  // paths, which ends the run with an internal error.
  stray.cue_info = velmo::CueInfo{"/music/x.cue", "/music/x.flac"};
  script.results["/music/d.flac"] = {stray};

  struct Case {
    std::string first_bad;
    std::string error;
  };
  for (const Case& c :
       {Case{"/music/b\xff.flac", "NOT NULL constraint failed: song.path"}, Case{"/music/d.flac", "internal error"}}) {
    // Each case starts from an empty table, so a.flac is analysed again and its row comes from
    // this run.
    ASSERT_TRUE(lib->delete_all());
    auto r = lib->update_library({"/music/a.flac", c.first_bad, "/music/c.flac"}, false, false);
    ASSERT_FALSE(r) << c.first_bad;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    // Songs stored before the error are kept. The result for c.flac was already queued behind the
    // bad one, but is never stored.
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"/music/a.flac", "analyzed"}})) << c.first_bad;
    // A run that ends early leaves the configuration as it was, so the file does not claim the new
    // features version.
    EXPECT_EQ(written_features_version(), 5);
  }
}

}  // namespace
