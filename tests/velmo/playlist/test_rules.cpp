// Playlist rules over a real SQLite library whose songs have known tags:
// duplicate album titles of two artists, genre tags listing several genres,
// a folder whose name starts with another's, a seed that matches exclusions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "log_capture.h"
#include "support.h"
#include "velmo/library/library.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"
#include "velmo/playlist/songs.h"

using namespace velmo;
using velmix_test::paths_of;
using Paths = std::vector<std::string>;

namespace {

struct Tagged {
  std::string path;  // under /m
  std::vector<float> features;
  std::optional<std::string> artist{};
  std::optional<std::string> album_artist{};
  std::optional<std::string> album{};
  std::optional<std::string> genre{};
  int seconds = 200;
};

LibrarySong tagged_song(const Tagged& t) {
  LibrarySong song = velmix_test::make_song({"/m/" + t.path, t.features});
  song.song.title = t.path;  // distinct titles: deduplication never merges two of them
  song.song.artist = t.artist;
  song.song.album_artist = t.album_artist;
  song.song.album = t.album;
  song.song.genre = t.genre;
  song.song.duration = std::chrono::seconds(t.seconds);
  return song;
}

Song artist_song(const std::string& artist) {
  Song song;
  song.artist = artist;
  return song;
}

// Closest first from the seed: q1 a1 q2 b1 a2 m1.
const std::vector<Tagged> LIBRARY = {
    {"Xmas/seed.flac", {0.0f}, "Queen", std::nullopt, "Greatest Hits", "Christmas;Rock"},
    {"Xmas/q1.flac", {1.0f}, "Queen", "Queen", "Greatest Hits", "Rock"},
    {"Xmas2/a1.flac", {2.0f}, "ABBA", "ABBA", "Greatest Hits", "Pop; Disco"},
    {"Rock/q2.flac", {3.0f}, "Queen", std::nullopt, "Innuendo", "Rock/Pop"},
    {"Post/b1.flac", {4.0f}, std::nullopt, "Björk", "Post", "Electronic,Trip-Hop", 600},
    {"Pop/a2.flac", {5.0f}, "ABBA", std::nullopt, "Arrival", "pop", 30},
    {"Jazz/m1.flac", {6.0f}, "Miles Davis", std::nullopt, "Kind of Blue", "Jazz", 300},
};

class Rules : public testing::Test {
 protected:
  void SetUp() override {
    auto base = BaseConfig::create(dir_ / "config.json", dir_ / "songs.db", 1);
    ASSERT_TRUE(base.has_value()) << base.error().to_string();
    auto library = Library::create(*base);
    ASSERT_TRUE(library.has_value()) << library.error().to_string();
    library_.emplace(std::move(*library));
  }

  void store(const std::vector<Tagged>& songs) {
    for (const Tagged& t : songs) ASSERT_TRUE(library_->store_song(tagged_song(t)).has_value());
  }

  // The seed's playlist under the rules, every song taken, with the short
  // names of the songs (the file name without ".flac").
  Paths playlist(const PlaylistRules& rules, std::vector<Song> before = {},
                 const PlaylistOrdering& ordering = closest_to_songs, bool prefilter = false,
                 const std::string& seed = "/m/Xmas/seed.flac") {
    RulesContext context{"/m", std::move(before), report_, {}};
    auto songs = playlist_with_rules(*library_, {seed}, euclidean_builder(), ordering, true, rules, std::move(context),
                                     prefilter);
    EXPECT_TRUE(songs.has_value());
    if (!songs) return {};
    Paths names;
    for (const std::string& path : paths_of(collect(**songs))) {
      names.push_back(std::filesystem::path(path).stem().string());
    }
    return names;
  }

  velmix_test::TempDir dir_;
  std::optional<Library> library_;
  std::shared_ptr<RulesReport> report_ = std::make_shared<RulesReport>();
  const PlaylistOrdering ordering_closest_ = closest_to_songs;
};

struct Case {
  const char* name;
  PlaylistRules rules;
  std::vector<std::string> before;  // artists of the queue's songs before the seed
  Paths expected;
  std::string excluded;  // the report's summary
};

TEST_F(Rules, TableOfRules) {
  store(LIBRARY);
  const std::vector<Case> cases = {
      {"no rules", {}, {}, {"seed", "q1", "a1", "q2", "b1", "a2", "m1"}, ""},
      {"artist, and the seed matching it stays",
       {.exclude_artist = {"queen"}},
       {},
       {"seed", "a1", "b1", "a2", "m1"},
       "2 by --exclude-artist"},
      {"album artist, letter case beyond ASCII",
       {.exclude_artist = {"BJÖRK"}},
       {},
       {"seed", "q1", "a1", "q2", "a2", "m1"},
       "1 by --exclude-artist"},
      {"an album title shared by two artists",
       {.exclude_album = {"greatest HITS"}},
       {},
       {"seed", "q2", "b1", "a2", "m1"},
       "2 by --exclude-album"},
      {"genres listed with ; / and ,",
       {.exclude_genre = {"POP"}},
       {},
       {"seed", "q1", "b1", "m1"},
       "3 by --exclude-genre"},
      {"the last genre of a list",
       {.exclude_genre = {"trip-hop"}},
       {},
       {"seed", "q1", "a1", "q2", "a2", "m1"},
       "1 by --exclude-genre"},
      {"a genre only the seed has",
       {.exclude_genre = {"christmas"}},
       {},
       {"seed", "q1", "a1", "q2", "b1", "a2", "m1"},
       ""},
      {"a folder, not the folder whose name starts with it",
       {.exclude_path = {"Xmas"}},
       {},
       {"seed", "a1", "q2", "b1", "a2", "m1"},
       "1 by --exclude-path"},
      {"a folder as an absolute path under the music folder",
       {.exclude_path = {"/m/Xmas/"}},
       {},
       {"seed", "a1", "q2", "b1", "a2", "m1"},
       "1 by --exclude-path"},
      {"a folder written with slashes",
       {.exclude_path = {"/xmas2/"}},
       {},
       {"seed", "q1", "q2", "b1", "a2", "m1"},
       "1 by --exclude-path"},
      {"a file", {.exclude_path = {"Jazz/m1.flac"}}, {}, {"seed", "q1", "a1", "q2", "b1", "a2"}, "1 by --exclude-path"},
      {"durations",
       {.min_duration = 60.0, .max_duration = 500.0},
       {},
       {"seed", "q1", "a1", "q2", "m1"},
       "1 by --min-duration, 1 by --max-duration"},
      {"a song counts for its first rule",
       {.exclude_artist = {"abba"}, .exclude_genre = {"pop"}, .min_duration = 60.0},
       {},
       {"seed", "q1", "b1", "m1"},
       "2 by --exclude-artist, 1 by --exclude-genre"},
      {"artist gap 1", {.artist_gap = 1}, {}, {"seed", "a1", "q1", "b1", "q2", "a2", "m1"}, ""},
      {"album gap: one title, two albums", {.album_gap = 1}, {}, {"seed", "a1", "q1", "q2", "b1", "a2", "m1"}, ""},
      {"the queue's songs before the seed count",
       {.artist_gap = 2},
       {"ABBA"},
       {"seed", "b1", "a1", "q1", "m1", "a2", "q2"},
       ""},
      {"a gap that cannot be met: the least broken first, nothing lost",
       {.artist_gap = 10},
       {},
       {"seed", "a1", "b1", "m1", "q1", "a2", "q2"},
       ""},
      {"exclusions and spacing together",
       {.exclude_artist = {"miles davis"}, .artist_gap = 1},
       {"Queen"},
       {"seed", "a1", "q1", "b1", "q2", "a2"},
       "1 by --exclude-artist"},
  };
  // An ordering of its own (here the same ranking, unknown by name) is
  // chosen from under the same rules.
  const PlaylistOrdering own{
      [](const std::vector<LibrarySong>& seeds, SongCandidates candidates, const DistanceMetricBuilder& builder) {
        return closest_to_songs(seeds, std::move(candidates), builder);
      }};
  ASSERT_EQ(own.kind(), PlaylistOrdering::Kind::Custom);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Song> before;
    for (const std::string& artist : c.before) before.push_back(artist_song(artist));
    for (const PlaylistOrdering* ordering : {&ordering_closest_, &own}) {
      *report_ = {};
      EXPECT_EQ(playlist(c.rules, before, *ordering), c.expected);
      EXPECT_EQ(report_->excluded_summary(), c.excluded);
    }
  }
}

TEST_F(Rules, BrokenSpacingIsLoggedOnceAndCounted) {
  store(LIBRARY);
  velmix_test::LogCapture log("velmo_audio::playlist", spdlog::level::info);
  EXPECT_EQ(playlist({.artist_gap = 10}), (Paths{"seed", "a1", "b1", "m1", "q1", "a2", "q2"}));
  EXPECT_EQ(report_->spacing_broken, 3u);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("velmo_audio::playlist|info|Not enough songs are left")) << records[0];
}

TEST_F(Rules, VarietyDrawsAmongTheClosestThatMeetTheRules) {
  // Twenty songs of ten artists, closest first in path order.
  std::vector<Tagged> songs = {{"seed.flac", {0.0f}, "A0"}};
  for (int i = 1; i <= 20; ++i) {
    songs.push_back({fmt::format("s{:02}.flac", i), {static_cast<float>(i)}, fmt::format("A{}", i % 10)});
  }
  store(songs);
  const PlaylistRules rules{.artist_gap = 3, .variety = 4, .random_seed = 7};
  const Paths first = playlist(rules, {}, closest_to_songs, false, "/m/seed.flac");
  EXPECT_EQ(playlist(rules, {}, closest_to_songs, false, "/m/seed.flac"), first) << "the same seed, the same playlist";
  ASSERT_EQ(first.size(), 21u);
  EXPECT_EQ(first[0], "seed");
  PlaylistRules other = rules;
  other.random_seed = 8;
  EXPECT_NE(playlist(other, {}, closest_to_songs, false, "/m/seed.flac"), first);

  // Replayed by hand: each song is one of the four closest remaining ones
  // whose artist is not among the three before it.
  std::vector<std::string> remaining;
  for (int i = 1; i <= 20; ++i) remaining.push_back(fmt::format("s{:02}", i));
  std::vector<int> recent = {0};
  auto artist_of = [](const std::string& name) { return std::stoi(name.substr(1)) % 10; };
  for (std::size_t k = 1; k < first.size(); ++k) {
    std::vector<std::string> fitting;
    for (const std::string& name : remaining) {
      const auto window = recent.size() > 3 ? recent.end() - 3 : recent.begin();
      if (std::find(window, recent.end(), artist_of(name)) == recent.end()) fitting.push_back(name);
      if (fitting.size() == 4) break;
    }
    if (fitting.empty()) break;  // the tail, where the gap gives way
    EXPECT_NE(std::ranges::find(fitting, first[k]), fitting.end()) << first[k] << " at " << k;
    std::erase(remaining, first[k]);
    recent.push_back(artist_of(first[k]));
  }
  // Variety 1 is the ordering itself.
  EXPECT_EQ(playlist({.variety = 1, .random_seed = 7}, {}, closest_to_songs, false, "/m/seed.flac"),
            playlist({}, {}, closest_to_songs, false, "/m/seed.flac"));
}

TEST_F(Rules, SongToSongGoesOnFromTheLastSongKept) {
  // From the seed, "gone" is closest and excluded; from it "far" would be
  // next, from the seed "side" is.
  store({{"seed.flac", {0.0f, 0.0f}, "S"},
         {"gone.flac", {1.0f, 0.0f}, "Gone"},
         {"far.flac", {2.0f, 0.0f}, "F"},
         {"side.flac", {0.0f, 1.2f}, "T"}});
  const PlaylistRules rules{.exclude_artist = {"gone"}};
  EXPECT_EQ(playlist(rules, {}, song_to_song, true, "/m/seed.flac"), (Paths{"seed", "side", "far"}));
  EXPECT_EQ(report_->excluded_summary(), "1 by --exclude-artist");
  // Each song is measured from the one chosen, filter or not.
  EXPECT_EQ(playlist(rules, {}, song_to_song, false, "/m/seed.flac"), (Paths{"seed", "side", "far"}));
  // An ordering of its own measures from its own last song: unfiltered, it
  // goes on from the excluded one.
  const PlaylistOrdering own{
      [](const std::vector<LibrarySong>& seeds, SongCandidates candidates, const DistanceMetricBuilder& builder) {
        return song_to_song(seeds, std::move(candidates), builder);
      }};
  EXPECT_EQ(playlist(rules, {}, own, true, "/m/seed.flac"), (Paths{"seed", "side", "far"}));
  EXPECT_EQ(playlist(rules, {}, own, false, "/m/seed.flac"), (Paths{"seed", "far", "side"}));
}

TEST_F(Rules, TheOnlySongKeepingTheGapIsFoundHoweverFarDown) {
  // Sixty songs of the seed's artist on a line, and one other artist's far
  // beyond them: the first step looks past all sixty.
  std::vector<Tagged> songs = {{"seed.flac", {0.0f}, "A"}};
  for (int i = 1; i <= 60; ++i) songs.push_back({fmt::format("s{:02}.flac", i), {static_cast<float>(i)}, "A"});
  songs.push_back({"far.flac", {200.0f}, "B"});
  store(songs);
  Paths expected = {"seed", "far"};
  for (int i = 60; i >= 1; --i) expected.push_back(fmt::format("s{:02}", i));
  EXPECT_EQ(playlist({.artist_gap = 1}, {}, song_to_song, false, "/m/seed.flac"), expected);
  EXPECT_EQ(report_->spacing_broken, 59u);
}

TEST_F(Rules, AlbumPlaylistsAreMadeOfTheSongsTheExclusionsKeep) {
  // Album means: Here 0.5 (the current one), Near 1, Mid 2, Far 3.
  store({{"here1.flac", {0.0f}, "H", std::nullopt, "Here", "Christmas"},
         {"here2.flac", {1.0f}, "H", std::nullopt, "Here", "Rock"},
         {"near1.flac", {1.0f}, "N", std::nullopt, "Near", "Christmas"},
         {"mid1.flac", {1.5f}, "M", std::nullopt, "Mid", "Rock"},
         {"mid2.flac", {2.5f}, "M", std::nullopt, "Mid", "Christmas/Pop"},
         {"far1.flac", {3.0f}, "F", std::nullopt, "Far", "Jazz"}});
  auto albums = [&](const PlaylistRules& rules, std::size_t n) {
    RulesReport report;
    auto songs = album_playlist_with_rules(*library_, "Here", n, Exclusions(rules, "/m"), &report);
    EXPECT_TRUE(songs.has_value());
    Paths names;
    for (const std::string& path : paths_of(songs.value_or(std::vector<LibrarySong>{}))) {
      names.push_back(std::filesystem::path(path).stem().string());
    }
    return std::pair(names, report.excluded_summary());
  };
  EXPECT_EQ(albums({}, 2), std::pair(Paths{"here1", "here2", "near1", "mid1", "mid2"}, std::string()));
  // Near is emptied and Mid loses a song (its mean moves to 1.5); the
  // current album stays whole, and Far takes the second place.
  EXPECT_EQ(albums({.exclude_genre = {"christmas"}}, 2),
            std::pair(Paths{"here1", "here2", "mid1", "far1"}, std::string("3 by --exclude-genre")));
}

TEST(ExcludeSongs, CandidatesAsStoredAndAsSongsAlike) {
  // Stored candidates are matched on their texts, without being made.
  SongCandidates stored;
  std::vector<LibrarySong> songs;
  for (const Tagged& t : LIBRARY) {
    LibrarySong song = tagged_song(t);
    SongCandidates::Texts texts;
    const std::string path = song.song.path.native();
    texts[SongCandidates::PATH] = path;
    texts[SongCandidates::ARTIST] = song.song.artist;
    texts[SongCandidates::ALBUM_ARTIST] = song.song.album_artist;
    texts[SongCandidates::ALBUM] = song.song.album;
    texts[SongCandidates::GENRE] = song.song.genre;
    texts[SongCandidates::TITLE] = song.song.title;
    stored.append(texts, song.song.duration, FEATURES_VERSION);
    stored.analysis(stored.size() - 1) = song.song.analysis;
    songs.push_back(std::move(song));
  }
  const PlaylistRules rules{.exclude_genre = {"pop"}, .exclude_path = {"Xmas"}, .max_duration = 500.0};
  const Exclusions exclusions(rules, "/m");
  SongCandidates made(songs);
  RulesReport stored_report;
  RulesReport made_report;
  exclude_songs(stored, exclusions, &stored_report);
  exclude_songs(made, exclusions, &made_report);
  // seed and q1 by the path, a1, q2 and a2 by the genre, b1 by the duration.
  EXPECT_EQ(stored_report.excluded_summary(), "3 by --exclude-genre, 2 by --exclude-path, 1 by --max-duration");
  EXPECT_EQ(made_report.excluded, stored_report.excluded);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(stored.song(0), made.song(0));
  EXPECT_EQ(stored.song(0).song.path, "/m/Jazz/m1.flac");
}

TEST(FoldCase, LettersOfSeveralScripts) {
  EXPECT_EQ(fold_case("AbC ÀÉÎÕÜ Ÿ ŁĄĆ Ĺ ΑΒΓΩ ДЖЯ ЁЂ straße ×"), "abc àéîõü ÿ łąć ĺ αβγω джя ёђ straße ×");
  EXPECT_EQ(fold_case("\xff\xc3"), "\xff\xc3") << "bytes that are not UTF-8 stay";
}

}  // namespace

// Marks filled in as the choice comes to each song (RulesContext::
// before_marks) choose what the same marks known up front choose, and only
// the songs looked at are asked for (all of them for an ordering that
// sees only the songs the rules keep).
TEST_F(Rules, MarksAskedForAsSongsComeUpChooseAsMarksKnownUpFront) {
  store(LIBRARY);
  const SongMarksByPath known = {
      {"/m/Xmas/q1.flac", {2, std::nullopt}},  {"/m/Xmas2/a1.flac", {9, 0}},
      {"/m/Rock/q2.flac", {std::nullopt, 2}},  {"/m/Post/b1.flac", {7, 1}},
      {"/m/Jazz/m1.flac", {10, std::nullopt}},
  };
  const auto rules_with = [](auto set) {
    PlaylistRules rules;
    set(rules);
    return rules;
  };
  const std::vector<std::pair<const char*, PlaylistRules>> cases = {
      {"min rating", rules_with([](PlaylistRules& r) { r.min_rating = 5; })},
      {"rated only", rules_with([](PlaylistRules& r) { r.rated_only = true; })},
      {"disliked", rules_with([](PlaylistRules& r) { r.exclude_disliked = true; })},
      {"preferred", rules_with([](PlaylistRules& r) {
         r.prefer_rated = true;
         r.variety = 3;
         r.random_seed = 7;
       })},
      {"all at once", rules_with([](PlaylistRules& r) {
         r.min_rating = 3;
         r.exclude_disliked = true;
         r.prefer_rated = true;
         r.variety = 2;
         r.random_seed = 11;
       })},
  };
  // An ordering of its own that measures from its own last song sees only
  // the candidates the exclusions keep, those on marks among them.
  const PlaylistOrdering following = song_to_song;
  const PlaylistOrdering own =
      +[](const std::vector<LibrarySong>& seeds, SongCandidates candidates, const DistanceMetricBuilder& builder) {
        return song_to_song(seeds, std::move(candidates), builder);
      };
  const std::pair<const PlaylistOrdering*, bool> orderings[] = {
      {&ordering_closest_, false}, {&following, false}, {&own, true}};
  for (const auto& [ordering, prefilter] : orderings) {
    for (const auto& [name, rules] : cases) {
      SCOPED_TRACE(std::string(name) + (prefilter ? ", an ordering of its own" : ""));
      const auto run = [&](bool on_demand, std::size_t& asked) {
        RulesContext context{"/m", {}, std::make_shared<RulesReport>(), {}};
        auto filled = std::make_shared<SongMarksByPath>();
        if (on_demand) {
          context.marks = filled;
          context.before_marks = [&, filled](const LibrarySong& song) {
            ++asked;
            if (auto it = known.find(song.song.path.native()); it != known.end()) filled->insert(*it);
          };
        } else {
          context.marks = std::make_shared<const SongMarksByPath>(known);
        }
        auto songs = playlist_with_rules(*library_, {"/m/Xmas/seed.flac"}, euclidean_builder(), *ordering, true, rules,
                                         std::move(context), prefilter);
        EXPECT_TRUE(songs.has_value());
        return songs ? paths_of(take(**songs, 3)) : std::vector<std::string>{};
      };
      std::size_t asked = 0, unused = 0;
      const auto up_front = run(false, unused);
      EXPECT_EQ(run(true, asked), up_front);
      EXPECT_GT(asked, 0u);
      if (prefilter && rules.has_exclusions()) {
        // Filtered before it starts: every candidate asked for, once.
        EXPECT_EQ(asked, LIBRARY.size() - 1);
      } else {
        EXPECT_LT(asked, LIBRARY.size() - 1);
      }
    }
  }
}
