// Ratings, likes and radio seeds end to end: the velmix binary, a real mpd
// with a sticker database whose stickers the tests set through the
// protocol, and a database of songs with known tags and features.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::RunResult;
using velmix_test::TempDir;
using Files = std::vector<std::string>;

// The library: s0 .. s9 on a line (component 0 at i); the album "Tri" as an
// equilateral triangle (side 10) around "mid", which is closer to all three
// on average than any of them; r1 (genres "Jazz; Rock") with r2 beside it;
// "solo", whose album artist alone is Solo, with "solo2" beside it.
struct Entry {
  std::string name;  // the file is name + ".flac"
  float x;
  float y;
  std::string artist;
  std::optional<std::string> album_artist{};
  std::optional<std::string> album{};
  std::optional<std::string> genre{};
};

std::vector<Entry> entries() {
  std::vector<Entry> e;
  for (int i = 0; i < 10; ++i) e.push_back({"s" + std::to_string(i), static_cast<float>(i), 0.0f, "S"});
  e.push_back({"q1", 100.0f, 0.0f, "Q1", {}, "Tri"});
  e.push_back({"q2", 110.0f, 0.0f, "Q2", {}, "Tri"});
  e.push_back({"q3", 105.0f, 8.660254f, "Q3", {}, "Tri"});
  e.push_back({"mid", 105.0f, 2.886751f, "M"});
  e.push_back({"r1", 200.0f, 0.0f, "R", {}, {}, "Jazz; Rock"});
  e.push_back({"r2", 201.0f, 0.0f, "R", {}, {}, "Jazz"});
  e.push_back({"solo", 300.0f, 0.0f, "Guest", "Solo"});
  e.push_back({"solo2", 302.0f, 0.0f, "Other"});
  return e;
}

std::string file(const std::string& name) { return name + ".flac"; }

class Ratings : public ::testing::Test {
 protected:
  explicit Ratings(bool stickers = true) : server_(options(stickers)) {}

  static MpdServerOptions options(bool stickers) {
    MpdServerOptions out;
    out.stickers = stickers;
    return out;
  }

  void SetUp() override {
    const fs::path silence = dir_ / "silence.flac";
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
    for (const Entry& e : entries()) fs::copy_file(silence, server_.music_dir() / file(e.name));
    server_.update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (const Entry& e : entries()) {
      velmo::LibrarySong s;
      s.song.path = server_.music_dir() / file(e.name);
      s.song.title = e.name;
      s.song.artist = e.artist;
      s.song.album_artist = e.album_artist;
      s.song.album = e.album;
      s.song.genre = e.genre;
      s.song.duration = std::chrono::seconds(600);
      s.song.analysis.at(0) = e.x;
      s.song.analysis.at(1) = e.y;
      ASSERT_TRUE(library->store_song(s)) << e.name;
    }
  }

  void set_queue(const Files& names, unsigned playing) {
    server_.clear_queue();
    for (const auto& name : names) server_.add(file(name));
    server_.play(playing);
  }

  Files queue() const {
    Files out;
    for (const auto& e : server_.queue()) out.push_back(e.file.substr(0, e.file.size() - 5));
    return out;
  }

  RunResult velmix(std::vector<std::string> args) { return integration::run_velmix(dir_, args, server_.env_socket()); }

  // The names a dry run prints, in order.
  Files printed(const std::string& out) const {
    Files names;
    std::istringstream in(out);
    const std::string prefix = server_.music_dir().string() + "/";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) line = line.substr(prefix.size());
      names.push_back(line.ends_with(".flac") ? line.substr(0, line.size() - 5) : line);
    }
    return names;
  }

  TempDir dir_;
  MpdServer server_;
};

TEST_F(Ratings, RadioSeedsMixFromEverySongOfTheirTagAndStayCandidates) {
  struct Case {
    std::vector<std::string> args;
    Files expected;
    bool sorted = false;  // compare as sets: the seeds tie among themselves
  };
  const std::vector<Case> cases = {
      // The triangle's middle is closer to the album than its own songs,
      // which are not queued first, yet come next.
      {{"1", "--from-album", "tri"}, {"mid"}},
      {{"4", "--from-album", "Tri"}, {"mid", "q1", "q2", "q3"}, true},
      // A genre among several of a tag, letter case aside.
      {{"2", "--from-genre", "ROCK"}, {"r1", "r2"}},
      // The album artist counts for an artist.
      {{"2", "--from-artist", "solo"}, {"solo", "solo2"}},
      // Repeated and combined: every named song is a seed.
      {{"5", "--from-album", "Tri", "--from-artist", "Nobody at all", "--from-genre", "Rock"}, {}},
      {{"6", "--from-album", "Tri", "--from-genre", "Rock"}, {"mid", "q1", "q2", "q3", "r1", "r2"}, true},
  };
  set_queue({"s0", "s1"}, 0);
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args{"playlist"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--dry-run");
    auto r = velmix(args);
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("No analysed song has the artist 'Nobody at all' given with --from-artist"),
                std::string::npos)
          << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    Files got = printed(r.out);
    Files expected = c.expected;
    if (c.sorted) {
      std::ranges::sort(got);
      std::ranges::sort(expected);
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(queue(), (Files{"s0", "s1"}));

  // Queued as a mix is: after the current song, in place of the rest.
  auto r = velmix({"playlist", "1", "--from-album", "Tri"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queue(), (Files{"s0", "mid"}));
}

TEST_F(Ratings, RadioSeedsThatMatchNothingOrMakeNoSenseChangeNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--from-genre", "Polka"}, "No analysed song has the genre 'Polka' given with --from-genre"},
      {{"--from-album", "Tri", "--from-album", "Tr"}, "No analysed song has the album 'Tr' given with --from-album"},
      {{"--from-artist", ""}, "--from-artist needs a name, not an empty text."},
      {{"--from-genre", "Rock", "--to", file("s9")}, "they cannot be combined with --to or --album-playlist."},
      {{"--from-artist", "Solo", "--album-playlist"}, "they cannot be combined with --to or --album-playlist."},
  };
  set_queue({"s0", "s1"}, 0);
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> args{"playlist", "3"};
    args.insert(args.end(), options.begin(), options.end());
    auto r = velmix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(queue(), (Files{"s0", "s1"}));
  }
}

}  // namespace
