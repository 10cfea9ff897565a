// Playlists from several seeds, paths between songs, and their output as
// JSON lines, M3U and stored playlists: the velmix binary against a real
// mpd, over a database whose feature vectors are chosen by hand.
//
// x00 .. x10 lie on a line (component 0, x_i at 10 i), so a path from x00
// to x10 and the mean distances to seeds on it are known exactly; w1, w2
// and w lead on from x10 at a right angle (component 1) for a waypoint.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration.h"
#include "song_library.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::RunResult;
using velmix_test::TempDir;
using Files = std::vector<std::string>;

std::vector<integration::SongEntry> entries() {
  std::vector<integration::SongEntry> e;
  for (int i = 0; i <= 10; ++i) {
    std::string name = (i < 10 ? "x0" : "x") + std::to_string(i);
    std::optional<std::string> title = "Title " + name;
    std::optional<std::string> artist = "Artist " + name;
    if (i == 7) title = artist = std::nullopt;
    if (i == 5) title = "Bad \xff title";
    e.push_back({name, 10.0f * static_cast<float>(i), 0.0f, title, artist, {}, "Line"});
  }
  e.push_back({"w1", 100.0f, 17.0f, "W1", "Band", {}, "Line"});
  e.push_back({"w2", 100.0f, 33.0f, "W2", "Band", {}, "Line"});
  e.push_back({"w", 100.0f, 50.0f, "W", "Band", {}, "Line"});
  e.push_back({"far", -500.0f, 500.0f, "Far", "Band", {}, "Line"});
  return e;
}

std::string file(const std::string& name) { return integration::song_file(name); }

// Each line of the output, parsed as JSON.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

class Shapes : public ::testing::Test {
 protected:
  explicit Shapes(MpdServerOptions options = {}) : server_(options) {}

  void SetUp() override {
    integration::make_song_library(dir_, server_, entries(), std::chrono::milliseconds(600'400), {"unknown.flac"});
  }

  std::string path(const std::string& name) const { return (server_.music_dir() / file(name)).string(); }

  void set_queue(const Files& names, unsigned playing) {
    server_.clear_queue();
    for (const auto& n : names) server_.add(file(n));
    server_.play(playing);
  }

  Files queue() const {
    Files out;
    for (const auto& e : server_.queue()) out.push_back(fs::path(e.file).stem().string());
    return out;
  }

  Files stored(const std::string& name) const {
    Files out;
    for (const auto& line : server_.command("listplaylist " + MpdServer::quote(name))) {
      out.push_back(fs::path(line.substr(line.find(": ") + 2)).stem().string());
    }
    return out;
  }

  RunResult playlist(std::vector<std::string> args) {
    args.insert(args.begin(), "playlist");
    return integration::run_velmix(dir_, args, server_.env_socket());
  }

  // The names a dry run printed, one library path per line.
  Files printed(const std::string& out) const {
    Files names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) names.push_back(fs::path(line).stem().string());
    return names;
  }

  // A dry run of the playlist each case's arguments ask for prints its
  // songs and leaves the queue as it was.
  struct DryRun {
    std::string name;
    std::vector<std::string> args;
    Files songs;
  };
  void expect_dry_runs(const std::vector<DryRun>& cases) {
    const Files before = queue();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto args = c.args;
      args.push_back("--dry-run");
      auto r = playlist(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(printed(r.out), c.songs);
      EXPECT_EQ(queue(), before);
    }
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Shapes, PathsWalkTheLineThroughWaypointsToTheEnd) {
  set_queue({"x00", "far"}, 0);
  expect_dry_runs({
      {"every song of the line",
       {"9", "--from-song", path("x00"), "--to", path("x10")},
       {"x00", "x01", "x02", "x03", "x04", "x05", "x06", "x07", "x08", "x09", "x10"}},
      {"four steps",
       {"4", "--from-song", path("x00"), "--to", path("x10")},
       {"x00", "x02", "x04", "x06", "x08", "x10"}},
      {"from the current song, by a path under the base", {"1", "--to", file("x10")}, {"x00", "x05", "x10"}},
      {"a waypoint: legs of 100 and 50 share six steps as four and two",
       {"6", "--to", path("x10"), "--to", path("w")},
       {"x00", "x02", "x04", "x06", "x08", "x10", "w1", "w2", "w"}},
      {"backwards", {"3", "--from-song", path("x08"), "--to", path("x00")}, {"x08", "x06", "x04", "x02", "x00"}},
      {"cosine", {"0", "--from-song", path("x01"), "--to", path("w"), "--distance", "cosine"}, {"x01", "w"}},
  });
  EXPECT_EQ(queue(), (Files{"x00", "far"}));

  // Queued: the current song stays first and playing, the path follows it.
  auto r = playlist({"4", "--to", path("x10")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(queue(), (Files{"x00", "x02", "x04", "x06", "x08", "x10"}));
  // From a song: appended after the kept queue, whose songs still to come
  // are no candidates (x05 is queued already: x04 takes its step).
  set_queue({"far", "x05"}, 0);
  r = playlist({"1", "--from-song", path("x00"), "--to", path("x10"), "--keep-current-queue"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queue(), (Files{"far", "x05", "x00", "x04", "x10"}));
}

TEST_F(Shapes, SeveralSeedsMixByTheMeanDistanceWithoutRepeatingSeeds) {
  set_queue({"x02", "x04"}, 0);
  // From x02 and x04: x03 at a mean of 10, then x01 and x05 at 20 (in
  // library order), x00 and x06 at 30.
  expect_dry_runs({
      {"the first seed first, as with one",
       {"3", "--from-song", path("x02"), "--from-song", path("x04")},
       {"x02", "x03", "x01"}},
      {"a seed given twice counts once", {"2", "--from-song", path("x02"), "--from-song", path("x02")}, {"x02", "x01"}},
      {"the queue", {"4", "--from-queue"}, {"x03", "x01", "x05", "x00"}},
      {"the queue, song to song from the set", {"3", "--from-queue", "--seed-song"}, {"x03", "x01", "x00"}},
  });
  // The mean distance to the set, as the JSON lines give it.
  auto r = playlist({"2", "--from-song", path("x02"), "--from-song", path("x04"), "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<double> distances;
  for (const auto& line : json_lines(r.out)) distances.push_back(line["distance"]);
  EXPECT_EQ(distances, (std::vector<double>{10.0, 10.0}));
}

TEST_F(Shapes, TheRulesShapePathsAndMixes) {
  set_queue({"x00"}, 0);
  expect_dry_runs({
      {"a path steps past an excluded song, the stops stay",
       {"9", "--to", path("x10"), "--exclude-artist", "artist x05", "--exclude-artist", "Artist x10"},
       {"x00", "x01", "x02", "x03", "x04", "x06", "x07", "x08", "x09", "w1", "x10"}},
      {"a mix leaves it out",
       {"3", "--from-song", path("x02"), "--from-song", path("x04"), "--exclude-artist", "Artist x03"},
       {"x02", "x01", "x05"}},
      {"song to song from the set never sees it",
       {"2", "--from-queue", "--seed-song", "--exclude-artist", "Artist x01"},
       {"x02", "x03"}},
  });
}

TEST_F(Shapes, ASeedOrStopMissingFromTheLibraryIsNamedBeforeTheQueueChanges) {
  const Files queued{"x03", "far"};
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"5", "--from-song", path("x02"), "--from-song", "unknown.flac", "--from-song", "gone.flac"}, "unknown.flac"},
      {{"5", "--to", path("x09"), "--to", "gone.flac"}, "gone.flac"},
      {{"5", "--from-playlist", "holes"}, "unknown.flac"},
  };
  server_.command("playlistadd \"holes\" \"x01.flac\"");
  server_.command("playlistadd \"holes\" \"unknown.flac\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    set_queue(queued, 0);
    auto r = playlist(c.args);
    EXPECT_EQ(r.status, 1);
    const std::string message = "Error: The song \"" + (server_.music_dir() / c.named).string() +
                                "\" could not be found in velmix's library. Please analyze it, and try again.";
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(queue(), queued);
  }
}

TEST_F(Shapes, CombinationsThatMakeNoSenseAreRefusedBeforeAnythingIsLoaded) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--to", "a", "--seed-song"}, "--to makes a path of its own: it cannot be combined with --seed-song."},
      {{"--to", "a", "--album-playlist"}, "it cannot be combined with --album-playlist."},
      {{"--to", "a", "--from-queue"}, "A path starts from one song"},
      {{"--replace"}, "--replace overwrites the stored playlist --save names: give --save too."},
      {{"--json", "--m3u", "-"}, "would both write to standard output"},
  };
  // No configuration at this path: a refusal comes before loading it.
  const std::string config = (dir_ / "none.json").string();
  const auto unloaded = velmix_test::run_velmix({"-c", config, "playlist", "3"});
  ASSERT_EQ(unloaded.status, 1);
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> full{"-c", config, "playlist", "3"};
    full.insert(full.end(), args.begin(), args.end());
    auto refused = velmix_test::run_velmix(full);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
    EXPECT_NE(refused.err, unloaded.err);
  }
  // A repeatable option takes one value each time: the length after it is
  // still the length (here not a number).
  for (const std::string option : {"--from-song", "--to"}) {
    auto r = velmix_test::run_velmix({"-c", config, "playlist", option, "a.flac", "abc", option, "b.flac"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: PLAYLIST_LENGTH must be a whole number, not 'abc'."), std::string::npos)
        << option << r.err;
  }
}

TEST_F(Shapes, JsonLinesParseBackWithEverySongsData) {
  set_queue({"x00"}, 0);
  auto r = playlist({"3", "--to", path("x08"), "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  const nlohmann::json& first = lines[0];
  EXPECT_EQ(first["file"], "x00.flac");
  EXPECT_EQ(first["path"], path("x00"));
  EXPECT_EQ(first["title"], "Title x00");
  EXPECT_EQ(first["artist"], "Artist x00");
  EXPECT_EQ(first["album"], "Line");
  EXPECT_NEAR(first["duration"].get<double>(), 600.4, 1e-6);
  EXPECT_DOUBLE_EQ(first["distance"].get<double>(), 0.0);
  std::vector<std::string> order;
  for (const auto& line : lines) order.push_back(line["file"]);
  EXPECT_EQ(order, (std::vector<std::string>{"x00.flac", "x02.flac", "x04.flac", "x06.flac", "x08.flac"}));
  // Aims at 20, 40 and 60: every step on its point.
  for (const auto& line : lines) EXPECT_NEAR(line["distance"].get<double>(), 0.0, 1e-4) << line.dump();

  // Invalid UTF-8 replaced, a missing tag null; without a dry run, the
  // lines of what was queued (not the current song, queued already).
  r = playlist({"3", "--to", path("x10"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["file"], "x02.flac");
  EXPECT_EQ(lines[1]["title"], "Bad \xEF\xBF\xBD title");
  EXPECT_TRUE(lines[2]["title"].is_null());
  EXPECT_TRUE(lines[2]["artist"].is_null());
  EXPECT_EQ(lines[3]["file"], "x10.flac");
  EXPECT_EQ(queue(), (Files{"x00", "x02", "x05", "x07", "x10"}));
}

TEST_F(Shapes, M3uFilesAreWrittenWholeByteForByte) {
  set_queue({"far"}, 0);
  const fs::path out = dir_ / "lists" / "path.m3u";
  fs::create_directories(out.parent_path());
  velmix_test::write_file(out, "old content");
  auto r = playlist({"2", "--from-song", path("x00"), "--to", path("x10"), "--m3u", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string music = server_.music_dir().string();
  const std::string expected = "#EXTM3U\n#EXTINF:600,Artist x00 - Title x00\n" + music +
                               "/x00.flac\n#EXTINF:600,Artist x03 - Title x03\n" + music +
                               "/x03.flac\n#EXTINF:600,x07.flac\n" + music +
                               "/x07.flac\n#EXTINF:600,Artist x10 - Title x10\n" + music + "/x10.flac\n";
  EXPECT_EQ(velmix_test::read_file(out), expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
  EXPECT_EQ(queue(), (Files{"far"})) << "the M3U is written instead of changing the queue";

  r = playlist({"2", "--from-song", path("x00"), "--to", path("x10"), "--m3u", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  // A folder that does not exist: an error naming the file, nothing made.
  const fs::path nowhere = dir_ / "missing" / "path.m3u";
  r = playlist({"1", "--from-song", path("x00"), "--to", path("x10"), "--m3u", nowhere.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Could not create a temporary file beside \"" + nowhere.string() + "\""),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(Shapes, StoredPlaylistsAreSavedReplacedAndReadAsSeeds) {
  set_queue({"x02", "far"}, 1);
  auto r = playlist({"3", "--from-song", path("x00"), "--to", path("x10"), "--save", "walk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Aims at 25, 50 and 75: ties between x02 and x03, x07 and x08 go to
  // the song stored first.
  const Files walk{"x00", "x02", "x05", "x07", "x10"};
  EXPECT_EQ(stored("walk"), walk);
  EXPECT_EQ(queue(), (Files{"x02", "far"})) << "saved instead of queued";

  // An existing name: refused without --replace, changing nothing.
  r = playlist({"1", "--from-song", path("x00"), "--to", path("x10"), "--save", "walk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: MPD has a stored playlist named \"walk\" already: add --replace to overwrite it."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(stored("walk"), walk);
  r = playlist({"1", "--from-song", path("x00"), "--to", path("x10"), "--save", "walk", "--replace", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored("walk"), (Files{"x00", "x05", "x10"}));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "the lines of what was saved: " << r.out;

  // The stored playlist as seeds: x02 and x04 (mean 10 from x03); queued
  // after the current song, the rest of the queue kept.
  server_.command("playlistadd \"mix\" \"x02.flac\"");
  server_.command("playlistadd \"mix\" \"x04.flac\"");
  r = playlist({"2", "--from-playlist", "mix", "--keep-current-queue"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queue(), (Files{"x02", "far", "x03", "x01"}));
  // The queue as seeds (x02, far, x03, x01 now), the queue trimmed first.
  r = playlist({"1", "--from-queue", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto from_queue = printed(r.out);
  ASSERT_EQ(from_queue.size(), 1u);
  r = playlist({"1", "--from-queue"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queue(), (Files{"far", from_queue[0]}));

  r = playlist({"1", "--from-playlist", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: MPD has no stored playlist \"nosuch\" to make the playlist from"), std::string::npos)
      << r.err;
}

TEST_F(Shapes, TheInteractiveDialogueSpeaksJsonLinesToFrontEnds) {
  set_queue({"x05", "far"}, 0);
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  options.input = "2\nx\n\nq\n";  // the second offer, a mistake, the first offer, stop
  auto r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "interactive-playlist", "--json"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<nlohmann::json> lines = json_lines(r.out);
  std::vector<std::string> events;
  std::vector<std::string> files;
  for (const auto& line : lines) {
    events.push_back(line["event"]);
    files.push_back(line.contains("file") ? line["file"].get<std::string>() : "");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "offer", "offer", "offer", "choice", "offer", "offer", "offer",
                                              "error", "choice", "offer", "offer", "offer"}));
  EXPECT_EQ(files,
            (std::vector<std::string>{"x05.flac", "x04.flac", "x06.flac", "x03.flac", "x06.flac", "x07.flac",
                                      "x04.flac", "x08.flac", "", "x07.flac", "x08.flac", "x09.flac", "x04.flac"}));
  EXPECT_EQ(lines[4]["number"], 2);
  EXPECT_DOUBLE_EQ(lines[4]["distance"].get<double>(), 10.0);
  EXPECT_EQ(lines[9]["number"], 1);
  EXPECT_EQ(lines[1]["title"], "Title x04");
  EXPECT_EQ(queue(), (Files{"x05", "x06", "x07"}));
}

class ShapesWithoutPlaylistFolder : public Shapes {
 protected:
  ShapesWithoutPlaylistFolder() : Shapes(without_playlist_folder()) {}
  static MpdServerOptions without_playlist_folder() {
    MpdServerOptions options;
    options.stored_playlists = false;
    return options;
  }
};

TEST_F(ShapesWithoutPlaylistFolder, SavingSaysWhatMpdLacks) {
  set_queue({"x02"}, 0);
  auto r = playlist({"3", "--save", "mix"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: MPD keeps no stored playlists: its configuration names no playlist_directory."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Stored playlists are disabled"), std::string::npos) << "MPD's own words follow: " << r.err;
  EXPECT_EQ(queue(), (Files{"x02"}));
}

}  // namespace
