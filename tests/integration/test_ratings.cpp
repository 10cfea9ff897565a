// Ratings, likes and radio seeds end to end: the velmix binary, a real mpd
// with a sticker database whose stickers the tests set through the
// protocol, and a database of songs with known tags and features.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "integration.h"
#include "song_library.h"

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
std::vector<integration::SongEntry> entries() {
  std::vector<integration::SongEntry> e;
  for (int i = 0; i < 10; ++i) e.push_back({"s" + std::to_string(i), static_cast<float>(i), 0.0f, {}, "S"});
  e.push_back({"q1", 100.0f, 0.0f, {}, "Q1", {}, "Tri"});
  e.push_back({"q2", 110.0f, 0.0f, {}, "Q2", {}, "Tri"});
  e.push_back({"q3", 105.0f, 8.660254f, {}, "Q3", {}, "Tri"});
  e.push_back({"mid", 105.0f, 2.886751f, {}, "M"});
  e.push_back({"r1", 200.0f, 0.0f, {}, "R", {}, {}, "Jazz; Rock"});
  e.push_back({"r2", 201.0f, 0.0f, {}, "R", {}, {}, "Jazz"});
  e.push_back({"solo", 300.0f, 0.0f, {}, "Guest", "Solo"});
  e.push_back({"solo2", 302.0f, 0.0f, {}, "Other"});
  for (auto& song : e) song.title = song.name;
  return e;
}

std::string file(const std::string& name) { return integration::song_file(name); }

class Ratings : public ::testing::Test {
 protected:
  explicit Ratings(bool stickers = true) : server_(options(stickers)) {}

  static MpdServerOptions options(bool stickers) {
    MpdServerOptions out;
    out.stickers = stickers;
    return out;
  }

  void SetUp() override { integration::make_song_library(dir_, server_, entries(), std::chrono::seconds(600)); }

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

  // Each `playlist 3` with the case's options fails with its message, and
  // the queue (s0, s1) stays as it was.
  using Refusals = std::vector<std::pair<std::vector<std::string>, std::string>>;
  void expect_refused(const Refusals& cases) {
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

  // The marks of the line's first songs, set through the protocol: from s0
  // the closest are s1 (rated 2), s2 (8), s3 (disliked), s4 (10, disliked),
  // s5 (6), then s6 .. s9 unmarked.
  void mark_line() {
    server_.set_sticker(file("s1"), "rating", "2");
    server_.set_sticker(file("s2"), "rating", "8");
    server_.set_sticker(file("s3"), "like", "0");
    server_.set_sticker(file("s4"), "rating", "10");
    server_.set_sticker(file("s4"), "like", "0");
    server_.set_sticker(file("s5"), "rating", "6");
    server_.set_sticker(file("s6"), "like", "2");
  }

  // The configuration with the given "rules" and "autoqueue" member texts.
  void configure(const std::string& members) {
    nlohmann::json text = nlohmann::json::parse(integration::make_config(dir_, server_).to_json().value());
    const nlohmann::json more = nlohmann::json::parse("{" + members + "}");
    for (const auto& [key, value] : more.items()) text[key] = value;
    velmix_test::write_file(dir_ / "config.json", text.dump(2));
  }

  TempDir dir_;
  MpdServer server_;
};

class RatingsWithoutStickers : public Ratings {
 protected:
  RatingsWithoutStickers() : Ratings(false) {}
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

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
  const Refusals cases = {
      {{"--from-genre", "Polka"}, "No analysed song has the genre 'Polka' given with --from-genre"},
      {{"--from-album", "Tri", "--from-album", "Tr"}, "No analysed song has the album 'Tr' given with --from-album"},
      {{"--from-artist", ""}, "--from-artist needs a name, not an empty text."},
      {{"--from-genre", "Rock", "--to", file("s9")}, "they cannot be combined with --to or --album-playlist."},
      {{"--from-artist", "Solo", "--album-playlist"}, "they cannot be combined with --to or --album-playlist."},
  };
  expect_refused(cases);
}

TEST_F(Ratings, TheRulesOnMarksLeaveOutWhatTheStickersSay) {
  struct Case {
    std::vector<std::string> options;
    Files expected;  // after the current song, s0
  };
  const std::vector<Case> cases = {
      {{}, {"s1", "s2", "s3"}},
      // Below 5 out; the unrated stay.
      {{"--min-rating", "5"}, {"s2", "s3", "s4"}},
      {{"--min-rating", "5", "--rated-only"}, {"s2", "s4", "s5"}},
      {{"--rated-only"}, {"s1", "s2", "s4"}},
      {{"--min-rating", "0"}, {"s1", "s2", "s3"}},
      {{"--exclude-disliked"}, {"s1", "s2", "s5"}},
      {{"--min-rating", "7", "--exclude-disliked"}, {"s2", "s6", "s7"}},
      // A playlist that follows each song from the one before obeys them too.
      {{"--min-rating", "7", "--exclude-disliked", "--seed-song"}, {"s2", "s6", "s7"}},
      // And so does a path: from s0 to s9 (steps aimed at 2.25, 4.5 and
      // 6.75), of the rated songs that are not disliked.
      {{"--exclude-disliked", "--rated-only", "--to", file("s9")}, {"s2", "s5", "s1", "s9"}},
  };
  mark_line();
  set_queue({"s0"}, 0);
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.options) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args{"playlist", "3", "--dry-run"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = velmix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Files expected{"s0"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(printed(r.out), expected);
  }

  // Fewer left than asked: the warning names the rules on marks.
  auto r = velmix({"playlist", "5", "--dry-run", "--rated-only", "--min-rating", "9", "--exclude-album", "Tri"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(printed(r.out), (Files{"s0", "s4"}));
  EXPECT_NE(r.err.find("by --min-rating"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("by --rated-only"), std::string::npos) << r.err;

  // From the configuration's rules, and set aside by --no-rules.
  configure(R"("rules": {"min_rating": 5, "exclude_disliked": true})");
  r = velmix({"playlist", "3", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(printed(r.out), (Files{"s0", "s2", "s5", "s6"}));
  r = velmix({"playlist", "3", "--dry-run", "--no-rules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(printed(r.out), (Files{"s0", "s1", "s2", "s3"}));
  r = velmix({"rules", "--prefer-rated", "--rated-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "variety: 5\nmin-rating: 5\nrated-only\nexclude-disliked\nprefer-rated\n");
}

TEST_F(Ratings, PreferRatedDrawsTheBetterRatedMoreOftenYetNotAlways) {
  // The two closest to s0 are s1 (rated 2) and s2 (rated 8): drawn alike
  // without --prefer-rated, s2 eight times in nine with it.
  mark_line();
  set_queue({"s0"}, 0);
  auto draws = [&](std::vector<std::string> options) {
    std::map<std::string, int> picked;
    for (int seed = 1; seed <= 30; ++seed) {
      std::vector<std::string> args{"playlist",          "1", "--dry-run", "--variety", "2", "--random-seed",
                                    std::to_string(seed)};
      args.insert(args.end(), options.begin(), options.end());
      auto r = velmix(args);
      EXPECT_EQ(r.status, 0) << r.err;
      const Files got = printed(r.out);
      if (got.size() == 2) ++picked[got[1]];
    }
    return picked;
  };
  const auto plain = draws({});
  const auto preferred = draws({"--prefer-rated"});
  EXPECT_GE(preferred.at("s2"), 24) << ::testing::PrintToString(preferred);
  EXPECT_GE(preferred.count("s1"), 1u) << ::testing::PrintToString(preferred);
  EXPECT_LE(plain.at("s2"), 21) << ::testing::PrintToString(plain);
  EXPECT_GE(plain.at("s1"), 9) << ::testing::PrintToString(plain);

  // Alone it draws among the 5 closest: more than the two closest come.
  std::set<std::string> seen;
  for (int seed = 1; seed <= 12; ++seed) {
    auto r = velmix({"playlist", "1", "--dry-run", "--prefer-rated", "--random-seed", std::to_string(seed)});
    ASSERT_EQ(r.status, 0) << r.err;
    seen.insert(printed(r.out).back());
  }
  EXPECT_GT(seen.size(), 2u) << ::testing::PrintToString(seen);
}

TEST_F(Ratings, TheServiceLeavesOutDislikedSongsAndFollowsStickersAsTheyChange) {
  mark_line();
  set_queue({"s0"}, 0);
  auto start = [&](std::vector<std::string> options) {
    std::vector<std::string> args{"--debounce", "0.2", "--ahead", "3", "--no-analyze", "--no-learn"};
    args.insert(args.end(), options.begin(), options.end());
    return integration::start_autoqueue(dir_, args, server_.env_socket());
  };
  // Disliked songs out by the service's own default; s5 disliked meanwhile
  // is left out from the next top-up on.
  auto service = start({});
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << service->wait().err;
  EXPECT_EQ(queue(), (Files{"s0", "s1", "s2", "s5"}));
  server_.set_sticker(file("s6"), "like", "0");
  server_.command("next");
  ASSERT_TRUE(eventually([&] { return queue().size() == 5; })) << service->wait().err;
  EXPECT_EQ(queue(), (Files{"s0", "s1", "s2", "s5", "s7"}));
  service->signal(SIGTERM);
  const auto first = service->wait();
  EXPECT_EQ(first.status, 0);
  // Its start counted only the dislikes of the songs asked so far, and says so.
  EXPECT_NE(first.err.find("of them left out by the rules so far"), std::string::npos) << first.err;

  // For one run, --include-disliked; for good, the "autoqueue" settings.
  // (The songs played so far are in the history, and come last.)
  auto queued_after_s0 = [&] {
    const Files q = queue();
    return std::set<std::string>(q.begin() + 1, q.end());
  };
  for (const auto& [options, members] :
       {std::pair{std::vector<std::string>{"--include-disliked"}, std::string("\"rules\": {}")},
        std::pair{std::vector<std::string>{}, std::string(R"("autoqueue": {"exclude_disliked": false})")}}) {
    configure(members);
    set_queue({"s0"}, 0);
    service = start(options);
    ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << service->wait().err;
    EXPECT_EQ(queued_after_s0(), (std::set<std::string>{"s2", "s3", "s4"}));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().status, 0);
  }

  // The rules of the configuration apply to the service too: rated and not
  // disliked, s1 given way to last.
  configure(R"("rules": {"rated_only": true})");
  set_queue({"s0"}, 0);
  service = start({});
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << service->wait().err;
  EXPECT_EQ(queued_after_s0(), (std::set<std::string>{"s1", "s2", "s5"}));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().status, 0);
}

// The service's first top-up comes before it has read the stickers whole:
// it asks for the songs it weighs, and weighs them as the playlist does
// with every sticker read (the same draw for the same seed), disliked
// songs left out.
TEST_F(Ratings, TheServiceWeighsRatingsAtItsFirstTopUpAsAPlaylistDoes) {
  mark_line();
  std::set<std::string> drawn;
  for (int seed = 1; seed <= 8; ++seed) {
    const std::vector<std::string> rules{"--variety", "3", "--prefer-rated", "--random-seed", std::to_string(seed)};
    set_queue({"s0"}, 0);
    std::vector<std::string> args{"playlist", "1", "--dry-run", "--exclude-disliked"};
    args.insert(args.end(), rules.begin(), rules.end());
    auto r = velmix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Files expected = printed(r.out);
    ASSERT_EQ(expected.size(), 2u) << r.out;
    drawn.insert(expected[1]);

    args = {"--ahead", "1", "--no-analyze", "--no-learn", "--history", "0", "--history-songs", "0"};
    args.insert(args.end(), rules.begin(), rules.end());
    auto service = integration::start_autoqueue(dir_, args, server_.env_socket());
    ASSERT_TRUE(eventually([&] { return queue().size() == 2; })) << service->wait().err;
    EXPECT_EQ(queue(), (Files{"s0", expected[1]})) << "seed " << seed;
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().status, 0);
  }
  // The seeds draw more than one of s1, s2 and s5 (s3 and s4 are disliked).
  EXPECT_GT(drawn.size(), 1u) << ::testing::PrintToString(drawn);
  EXPECT_FALSE(drawn.contains("s3") || drawn.contains("s4")) << ::testing::PrintToString(drawn);
}

TEST_F(RatingsWithoutStickers, TheRulesOnMarksAreSaidOnceToBeIgnored) {
  set_queue({"s0"}, 0);
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(server_.env_socket());
  options.env["VELMIX_LOG"] = "info";
  auto r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "playlist", "3", "--dry-run", "--rated-only",
                                    "--exclude-disliked", "--prefer-rated"},
                                   options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(printed(r.out).size(), 4u);
  const std::string said = "MPD keeps no stickers";
  const auto first = r.err.find(said);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the rules on ratings and likes are ignored"), std::string::npos) << r.err;

  // Without any rule on marks, stickers are not asked for at all.
  r = velmix_test::run_velmix({"-c", (dir_ / "config.json").string(), "playlist", "3", "--dry-run"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(said), std::string::npos) << r.err;

  // The service, whose default leaves disliked songs out, goes on as well.
  auto service = integration::start_autoqueue(dir_, {"--debounce", "0.2", "--no-analyze", "--no-learn"},
                                              server_.env_socket(), "warn,velmix=info");
  ASSERT_TRUE(eventually([&] { return queue().size() == 4; })) << service->wait().err;
  EXPECT_EQ(queue(), (Files{"s0", "s1", "s2", "s3"}));
  service->signal(SIGTERM);
  auto ended = service->wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_NE(ended.err.find(said), std::string::npos) << ended.err;
}

TEST_F(Ratings, BadRatingOptionsAreRefused) {
  const Refusals cases = {
      {{"--min-rating", "11"}, "--min-rating must be a whole number from 0 to 10"},
      {{"--min-rating", "x"}, "--min-rating"},
      {{"--min-rating", "-1"}, "--min-rating"},
  };
  expect_refused(cases);
  configure(R"("rules": {"min_rating": 12})");
  auto r = velmix({"playlist", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rules.min_rating"), std::string::npos) << r.err;
  configure(R"("rules": {"prefer_rated": "yes"})");
  r = velmix({"rules"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rules.prefer_rated"), std::string::npos) << r.err;
}

}  // namespace
