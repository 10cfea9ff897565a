// The library update, driven by a batch of the test's own that hands back
// scripted results, against a real database file.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "velmo/library/library_test.h"
#include "velmo/update/update.h"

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
  std::map<std::string, std::vector<velmo::Result<velmo::Song>>> results;
  std::vector<std::vector<fs::path>> calls;
  std::vector<std::size_t> cores;
};
Script script;

velmo::AnalysisStream scripted_batch(std::vector<fs::path> paths, std::vector<std::optional<double>>,
                                     const velmo::UpdateOptions& options) {
  script.calls.push_back(paths);
  script.cores.push_back(options.number_cores);
  auto [sender, receiver] = velmo::Channel<velmo::AnalysisResult>::make();
  for (const auto& path : paths) {
    auto it = script.results.find(path.native());
    if (it == script.results.end()) {
      sender.send({path, velmo::decoding_error("no such file")});
      continue;
    }
    for (const auto& result : it->second) sender.send({path, result});
  }
  return std::move(receiver);
}

using velmo::Library;

velmo::Song song(const std::string& path) { return make_song(path).song; }

// Tracks of a sheet as the batch analysis gives them.
std::vector<velmo::Result<velmo::Song>> tracks(const std::string& sheet, int count) {
  std::vector<velmo::Result<velmo::Song>> out;
  for (int i = 1; i <= count; ++i) {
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
    auto library = Library::create(make_config(dir.path()));
    ASSERT_TRUE(library) << library.error().to_string();
    lib.emplace(std::move(*library));
    // A version no run sets, so that a run that analysed shows.
    lib->set_features_version(5);
  }

  // The features version the library lists after the run.
  int written_features_version() { return lib->features_version(); }

  velmo::Result<velmo::UpdateSummary> update(std::vector<fs::path> paths, bool delete_everything_else,
                                             bool show_progress_bar,
                                             const velmo::BatchAnalysis& batch = scripted_batch) {
    return velmo::update_library(*lib, std::move(paths), delete_everything_else, {3, std::nullopt, show_progress_bar},
                                 {}, batch);
  }
  velmo::Result<velmo::UpdateSummary> analyze(std::vector<fs::path> paths) {
    return velmo::analyze_paths(*lib, std::move(paths), {3, std::nullopt, false}, {}, scripted_batch);
  }

  // path -> "analyzed" or the error text.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    for (auto& row : Db(dir / "songs.db").rows("select path, analyzed, error from song")) {
      out[row[0]] = row[1] == "1" ? "analyzed" : row[2];
    }
    return out;
  }

  void store(const std::string& path, uint16_t version = velmo::FEATURES_VERSION) {
    auto s = make_song(path);
    s.song.features_version = version;
    ASSERT_TRUE(lib->store_song(s));
  }

  TempDir dir;
  std::optional<Library> lib;
};

TEST_F(Update, CountsSuccessesAndFailures) {
  script.results["/music/a.flac"] = {song("/music/a.flac")};
  script.results["/music/b.flac"] = {velmo::decoding_error("boom")};
  script.results["/music/c.flac"] = {song("/music/c.flac")};
  LogCapture log("velmo_audio::library", spdlog::level::info);

  auto r = update({"/music/a.flac", "/music/b.flac", "/music/c.flac"}, false, false);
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
  EXPECT_EQ(script.cores, std::vector<std::size_t>{3});
  EXPECT_EQ(written_features_version(), 1);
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
  for (const Case& c : {Case{{"/music/a.flac", "/music/b.flac"}, true}, Case{{}, false},
                        Case{{"/music//a.flac", "/music/./b.flac/"}, true}}) {
    LogCapture log("velmo_audio::library", spdlog::level::info);
    ASSERT_TRUE(update(c.paths, c.delete_everything_else, true));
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

  ASSERT_TRUE(update({}, true, false));

  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"/music/failed.flac", "error happened while decoding file \u2013 x"},
                        {"/music/newer.flac", "analyzed"},
                    }));
  EXPECT_EQ(Db(dir / "songs.db").scalar("select count(*) from feature"), "20");
  EXPECT_EQ(written_features_version(), 5);
}

TEST_F(Update, AnalysesNewFailedAndOtherVersionSongsOnly) {
  store("/music/done.flac");
  store("/music/newer.flac", 2);
  ASSERT_TRUE(lib->store_failed_song("/music/failed.flac", velmo::VelmoError::decoding("x")));
  for (const char* p : {"/music/newer.flac", "/music/failed.flac", "/music/new.flac"}) script.results[p] = {song(p)};

  ASSERT_TRUE(
      update({"/music/new.flac", "/music/done.flac", "/music/failed.flac", "/music/newer.flac", "/music/new.flac"},
             true, false));

  EXPECT_THAT(script.calls,
              ElementsAre(std::vector<fs::path>{"/music/new.flac", "/music/failed.flac", "/music/newer.flac"}));
  EXPECT_EQ(rows().size(), 4u);
  for (const auto& [path, state] : rows()) EXPECT_EQ(state, "analyzed") << path;
}

TEST_F(Update, AnalyzePathsTakesEverything) {
  store("/music/done.flac");
  script.results["/music/done.flac"] = {song("/music/done.flac")};
  ASSERT_TRUE(analyze({"/music/done.flac", "/music/new.flac"}));
  EXPECT_THAT(script.calls, ElementsAre(std::vector<fs::path>{"/music/done.flac", "/music/new.flac"}));
  EXPECT_EQ(rows()["/music/new.flac"], "error happened while decoding file \u2013 no such file");
  EXPECT_EQ(written_features_version(), 1);
}

// A decoder whose results come from a thread, each once the one before it
// can be read from another connection: so a run finishes only if it commits
// while it waits for the next result.
fs::path watched_database;
std::vector<int> waits_ms;

velmo::AnalysisStream watching_batch(std::vector<fs::path> paths, std::vector<std::optional<double>>,
                                     const velmo::UpdateOptions&) {
  auto [sender, receiver] = velmo::Channel<velmo::AnalysisResult>::make();
  std::thread([paths, sender = std::move(sender)]() mutable {
    for (const auto& path : paths) {
      sender.send({path, song(path.native())});
      auto start = std::chrono::steady_clock::now();
      auto waited = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      };
      for (;;) {
        Db db(watched_database);
        db.exec("pragma busy_timeout = 2000");
        if (db.scalar(fmt::format("select count(*) from song where path = '{}'", path.native())) == "1") break;
        if (waited() > 10'000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      waits_ms.push_back(waited());
    }
  }).detach();
  return std::move(receiver);
}

TEST_F(Update, SongsAreCommittedWithinHalfASecondEvenWhileTheRunWaits) {
  watched_database = dir / "songs.db";
  waits_ms.clear();
  ASSERT_TRUE(update({"/music/a.flac", "/music/b.flac", "/music/c.flac"}, false, false, watching_batch));
  // The stream ends only once the last song is seen: it too is committed
  // by the clock, not by the end of the run.
  ASSERT_EQ(waits_ms.size(), 3u);
  for (std::size_t i = 0; i < waits_ms.size(); ++i) {
    EXPECT_GE(waits_ms[i], 300) << "song " << i << " was committed at once";
    EXPECT_LT(waits_ms[i], 2000) << "song " << i << " waited for the next result";
  }
  EXPECT_EQ(rows().size(), 3u);
}

// Redirects standard error to a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() {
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
    StderrToFile capture(dir / "stderr.txt");
    ASSERT_TRUE(update({sheet}, true, true));
  }
  // The bar grows by each track after the sheet's first; off a terminal it
  // writes its final line only.
  std::string err = velmix_test::read_file(dir / "stderr.txt");
  EXPECT_THAT(err, HasSubstr("] " + std::string(40, '#') +
                             "      12/12      Analyzed 12 song(s) successfully. 0 "
                             "Failure(s).\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Analyzing /music")));

  auto listed = lib->analyzed_songs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 12u);
  EXPECT_EQ((*listed)[11].song.path, "/music/album.cue/CUE_TRACK012");
  EXPECT_EQ((*listed)[11].song.cue_info, (velmo::CueInfo{sheet, "/music/album.flac"}));
  EXPECT_EQ((*listed)[11].extra_info, nullptr);

  // While the sheet is listed, its tracks are analysed: the next update
  // leaves them as they are, ids included.
  auto ids = Db(dir / "songs.db").rows("select id, path from song order by id");
  ASSERT_TRUE(update({sheet, "/music/./album.cue/"}, true, false));
  EXPECT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(Db(dir / "songs.db").rows("select id, path from song order by id"), ids);

  // A sheet no longer listed loses its tracks.
  ASSERT_TRUE(update({}, true, false));
  EXPECT_TRUE(rows().empty());
}

// A sheet whose stored tracks are not those the lister shows was edited: it
// is analysed again, its tracks no longer listed go, and the tracks it
// keeps keep their ids. Before the analysis starts, the sheet is marked, so
// that a run stopped there still analyses it next time.
TEST_F(Update, AnEditedSheetIsAnalysedAgainAndLosesTheTracksNoLongerListed) {
  const std::string sheet = "/music/album.cue";
  struct Case {
    std::string name;
    std::optional<std::vector<std::size_t>> listed;  // none: the lister gives no tracks
    int tracks_now;                                  // what the sheet holds now
    bool analysed;
  };
  const std::vector<Case> cases = {
      {"the same tracks", std::vector<std::size_t>{1, 2, 3}, 3, false},
      {"tracks not given", std::nullopt, 4, false},
      {"a track added", std::vector<std::size_t>{1, 2, 3, 4}, 4, true},
      {"the last track removed", std::vector<std::size_t>{1, 2}, 2, true},
      {"a track listed twice", std::vector<std::size_t>{1, 2, 3, 3}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    auto library = Library::create(make_config(own.path()));
    ASSERT_TRUE(library);
    script = {};
    script.results[sheet] = tracks(sheet, 3);
    ASSERT_TRUE(velmo::update_library(*library, {sheet}, true, {2, std::nullopt, false}, {}, scripted_batch));
    const auto ids = Db(own / "songs.db").rows("select id, path from song order by id");

    script.results[sheet] = tracks(sheet, c.tracks_now);
    std::vector<std::vector<std::string>> marked_at_start, stored_at_start;
    auto watching = [&](std::vector<fs::path> paths, std::vector<std::optional<double>> durations,
                        const velmo::UpdateOptions& options) {
      marked_at_start = Db(own / "songs.db").rows("select key from pending_analysis");
      stored_at_start = Db(own / "songs.db").rows("select path from song order by id");
      return scripted_batch(std::move(paths), std::move(durations), options);
    };
    velmo::SheetTracks listed;
    if (c.listed) listed[sheet] = *c.listed;
    auto run = velmo::update_library(*library, {sheet}, true, {2, std::nullopt, false}, {}, watching, listed);
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(script.calls.size(), c.analysed ? 2u : 1u);
    auto now = Db(own / "songs.db").rows("select id, path from song order by id");
    if (!c.analysed) {
      EXPECT_EQ(now, ids);
      continue;
    }
    EXPECT_EQ(marked_at_start, (std::vector<std::vector<std::string>>{{sheet}}));
    ASSERT_EQ(now.size(), static_cast<std::size_t>(c.tracks_now));
    EXPECT_EQ(stored_at_start.size(), std::min<std::size_t>(3, c.tracks_now)) << "the tracks no longer listed went";
    for (std::size_t i = 0; i < std::min<std::size_t>(3, now.size()); ++i) EXPECT_EQ(now[i], ids[i]);
    EXPECT_EQ(run->changed, std::min<std::size_t>(3, now.size()) + (c.tracks_now > 3 ? 1 : 0));
    EXPECT_EQ(run->removed, c.tracks_now < 3 ? 1u : 0u);
    // The run reached the sheet: nothing is left marked.
    EXPECT_TRUE(Db(own / "songs.db").rows("select name from sqlite_master where name = 'pending_analysis'").empty());
  }
}

// A stored file that changed after its row took its tags: its tags are read
// again and its analysis stays, unless its duration moved by more than a
// second or its tags cannot be read; then it is analysed again.
TEST_F(Update, AFileChangedSinceStoredHasItsTagsReadAgain) {
  const std::string path = "/music/a.flac";
  struct Case {
    std::string name;
    int64_t changed_after;             // seconds after the row's stamp
    std::optional<double> listed;      // the lister's duration
    std::optional<double> container;   // the tag reader's: none fails
    std::optional<std::string> genre;  // read
    bool analysed;
    std::size_t changed;
  };
  const std::vector<Case> cases = {
      {"unchanged", -5, 10.0, 10.0, "Genre", false, 0},
      {"retagged", 60, 10.0, 10.0, "Christmas", false, 1},
      {"touched only", 60, 10.0, 10.0, "Genre", false, 0},
      {"no listed length: the container's", 60, std::nullopt, 10.5, "Christmas", false, 1},
      {"two seconds longer", 60, 12.0, 12.0, "Christmas", true, 1},
      {"tags unreadable", 60, 10.0, std::nullopt, std::nullopt, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    auto library = Library::create(make_config(own.path()));
    ASSERT_TRUE(library);
    auto stored = make_song(path);
    stored.song.duration = std::chrono::seconds(10);
    ASSERT_TRUE(library->store_song(stored));
    Db db(own / "songs.db");
    const int64_t stamp = std::stoll(db.scalar("select strftime('%s', stamp) from song"));
    const auto features = db.rows("select feature from feature order by id");
    script = {};
    script.results[path] = {song(path)};
    std::vector<fs::path> read;
    auto tags = [&](const fs::path& p) -> velmo::Result<velmo::PreAnalyzedSong> {
      read.push_back(p);
      if (!c.container) return std::unexpected(velmo::VelmoError::decoding("unreadable"));
      velmo::PreAnalyzedSong pre;
      const velmo::Song& was = stored.song;
      pre.path = p;
      pre.artist = was.artist;
      pre.title = was.title;
      pre.album = was.album;
      pre.album_artist = was.album_artist;
      pre.track_number = was.track_number;
      pre.genre = c.genre;
      pre.duration = std::chrono::duration_cast<velmo::Duration>(std::chrono::duration<double>(*c.container));
      return pre;
    };
    auto run = velmo::update_library(*library, {path}, true, {2, std::nullopt, false}, {c.listed}, scripted_batch, {},
                                     {{path, stamp + c.changed_after}}, tags);
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(read.size(), c.changed_after > 0 ? 1u : 0u);
    EXPECT_EQ(script.calls.size(), c.analysed ? 1u : 0u);
    EXPECT_EQ(run->changed, c.changed);
    if (c.analysed) continue;
    EXPECT_EQ(db.rows("select feature from feature order by id"), features) << "the analysis stays";
    EXPECT_EQ(db.scalar("select coalesce(genre, 'none') from song"), c.genre.value_or("none"));
    // Taken: the next run with the same time reads nothing.
    read.clear();
    ASSERT_TRUE(velmo::update_library(*library, {path}, true, {2, std::nullopt, false}, {c.listed}, scripted_batch, {},
                                      {{path, stamp + c.changed_after}}, tags));
    EXPECT_TRUE(read.empty());
  }
}

TEST_F(Update, ASheetWithAFailedTrackIsAnalysedAgainUntilItHasNone) {
  const std::string sheet = "/music/album.cue";
  auto good = tracks(sheet, 2);
  script.results[sheet] = {good[0], velmo::analysis_error("too short")};
  ASSERT_TRUE(update({sheet}, true, false));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {sheet, "error happened while analyzing file \u2013 too short"},
                        {"/music/album.cue/CUE_TRACK001", "analyzed"},
                    }));
  std::string id = Db(dir / "songs.db").scalar("select id from song where path like '%CUE_TRACK001'");

  // The sheet's failed row makes the next update analyse it again; once all
  // its tracks are stored, the failed row goes and the sheet is skipped.
  // The track stored before comes out as it was, no change; the failed one
  // stored now is one, as a failed file stored at last is.
  script.results[sheet] = good;
  auto retried = update({sheet}, true, false);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->added, 0u);
  EXPECT_EQ(retried->changed, 1u);
  ASSERT_TRUE(update({sheet}, true, false));
  EXPECT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"/music/album.cue/CUE_TRACK001", "analyzed"},
                        {"/music/album.cue/CUE_TRACK002", "analyzed"},
                    }));
  EXPECT_EQ(Db(dir / "songs.db").scalar("select id from song where path like '%CUE_TRACK001'"), id);
}

TEST_F(Update, FailedCueTrackIsRecordedUnderTheSheet) {
  const std::string sheet = "/music/album.cue";
  auto good = tracks(sheet, 1);
  script.results[sheet] = {velmo::analysis_error("first"), good[0], velmo::analysis_error("second")};
  LogCapture log("velmo_audio::library", spdlog::level::info);
  ASSERT_TRUE(update({sheet}, false, false));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {sheet, "error happened while analyzing file \u2013 second"},
                        {"/music/album.cue/CUE_TRACK001", "analyzed"},
                    }));
  EXPECT_EQ(log.records().back(), "velmo_audio::library|info|Analyzed 1 song(s) successfully. 2 Failure(s).");
}

TEST_F(Update, NonFiniteFeaturesAreAFailureOfTheirSongOnly) {
  struct Case {
    std::string path;
    std::size_t index;
    float value;
    std::string error;  // empty: analysed
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"/music/nan-tempo.wav", 0, std::numeric_limits<float>::quiet_NaN(),
       "error happened while analyzing file \u2013 the feature Tempo is not a finite number (nan)."},
      {"/music/inf-chroma.wav", 19, inf,
       "error happened while analyzing file \u2013 the feature Chroma10 is not a finite number (inf)."},
      {"/music/minus-inf-loudness.wav", 8, -inf,
       "error happened while analyzing file \u2013 the feature MeanLoudness is not a finite number (-inf)."},
      {"/music/huge.wav", 3, 1e38f, ""},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    velmo::Song s = song(c.path);
    s.analysis.at(c.index) = c.value;
    script.results[c.path] = {s};
    paths.push_back(c.path);
  }
  ASSERT_TRUE(update(paths, true, false));
  auto stored = rows();
  for (const auto& c : cases) EXPECT_EQ(stored[c.path], c.error.empty() ? "analyzed" : c.error) << c.path;
  EXPECT_EQ(Db(dir / "songs.db").scalar("select count(*) from feature"), "20");

  // Direct storing refuses them too, and changes nothing.
  velmo::LibrarySong bad = make_song("/music/direct.wav");
  bad.song.analysis.at(5) = std::numeric_limits<float>::quiet_NaN();
  auto before = Db(dir / "songs.db").snapshot();
  auto r = lib->store_song(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("StdDeviationSpectralRolloff is not a finite number"));
  EXPECT_EQ(Db(dir / "songs.db").snapshot(), before);
}

// What a store error costs: a song the database refuses is recorded as
// failed and the run goes on; a failing database or a result that was not
// asked for ends the run, and every song stored before is kept.
TEST_F(Update, StoreErrors) {
  script.results["/music/a.flac"] = {song("/music/a.flac")};
  script.results["/music/b.flac"] = {song("/music/b.flac")};
  script.results["/music/b\xff.flac"] = {song("/music/b\xff.flac")};  // stored as a NULL path: refused
  script.results["/music/c.flac"] = {song("/music/c.flac")};
  // A sheet track must belong to a sheet that was asked for.
  velmo::Song stray = song("/music/x.cue/CUE_TRACK001");
  stray.cue_info = velmo::CueInfo{"/music/x.cue", "/music/x.flac"};
  script.results["/music/d.flac"] = {stray};

  struct Case {
    std::string name;
    std::string second;   // between a.flac and c.flac
    std::string trigger;  // SQL run on the test's own connection first
    std::string error;    // empty: the run succeeds
    std::map<std::string, std::string> rows;
  };
  const std::string refused = "error happened with the music library provider - ";
  const std::vector<Case> cases = {
      {"a path that is not UTF-8",
       "/music/b\xff.flac",
       "",
       "",
       {{"/music/a.flac", "analyzed"},
        {"/music/b\uFFFD.flac", refused + "NOT NULL constraint failed: song.path"},
        {"/music/c.flac", "analyzed"}}},
      // Refused after its song row was written: the savepoint takes the row back.
      {"a feature refused by the database",
       "/music/b.flac",
       "create trigger refuse before insert on feature when new.song_id = "
       "(select id from song where path = '/music/b.flac') begin select raise(abort, 'no features for b'); end",
       "",
       {{"/music/a.flac", "analyzed"},
        {"/music/b.flac", refused + "no features for b"},
        {"/music/c.flac", "analyzed"}}},
      {"a failing database",
       "/music/b.flac",
       "create trigger broken before insert on song when new.path = '/music/c.flac' begin select json('{'); end",
       "malformed JSON",
       {{"/music/a.flac", "analyzed"}, {"/music/b.flac", "analyzed"}}},
      {"a result not asked for", "/music/d.flac", "", "internal error", {{"/music/a.flac", "analyzed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lib->delete_all());
    Db db(dir / "songs.db");
    for (const char* name : {"refuse", "broken"}) db.exec(fmt::format("drop trigger if exists {}", name));
    if (!c.trigger.empty()) db.exec(c.trigger);
    lib->set_features_version(5);

    auto r = update({"/music/a.flac", c.second, "/music/c.flac"}, false, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(written_features_version(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      EXPECT_EQ(written_features_version(), 5);
    }
    EXPECT_EQ(rows(), c.rows);
    auto analysed = std::ranges::count_if(c.rows, [](const auto& row) { return row.second == "analyzed"; });
    EXPECT_EQ(db.scalar("select count(*) from feature"), std::to_string(analysed * 20));
    EXPECT_EQ(db.scalar("pragma integrity_check"), "ok");
  }
}

}  // namespace
