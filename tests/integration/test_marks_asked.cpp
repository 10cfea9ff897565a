// The listener's marks asked of a real MPD song by song, as a mix and the
// service ask them, weigh the songs as every mark read up front does: the
// same songs come out, and past ASK_MARKS_AT_MOST songs asked for the rest
// is read whole, once.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration.h"
#include "log_capture.h"
#include "song_library.h"
#include "velmix/compose/compose.h"
#include "velmix/compose/marks.h"
#include "velmix/mpd/mapping.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/playlist/seeds.h"

namespace {

namespace fs = std::filesystem;
using velmix::MPDLibrary;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::TempDir;
using Files = std::vector<std::string>;

// More unmarked songs than are asked for one by one.
constexpr int kLine = static_cast<int>(velmix::ASK_MARKS_AT_MOST) + 100;

std::string near_name(int i) { return "n" + std::to_string(i); }

// The library's songs by name (files of the music folder, or tracks of
// sheet.cue), and their place on feature 0: "seed" at 0, n0 .. n29 at 1 ..
// 30 with sheet.cue's three tracks among them and a copy of n0 a hair from
// it (the same song twice to the deduplication), then kLine unmarked
// songs, then r0 .. r3 far beyond them.
std::vector<std::pair<std::string, float>> songs() {
  std::vector<std::pair<std::string, float>> out{{"seed", 0.0f}, {"n0copy", 1.001f}};
  for (int i = 0; i < 30; ++i) out.emplace_back(near_name(i), static_cast<float>(1 + i));
  for (int t = 1; t <= 3; ++t) out.emplace_back("sheet.cue/track000" + std::to_string(t), 10.0f * t - 6.5f);
  for (int i = 0; i < kLine; ++i) out.emplace_back("u" + std::to_string(i), static_cast<float>(100 + i));
  for (int i = 0; i < 4; ++i) out.emplace_back("r" + std::to_string(i), static_cast<float>(5000 + i));
  return out;
}

// The MPD path of a song of songs().
std::string mpd_file(const std::string& name) {
  return name.starts_with("sheet.cue/") ? name : integration::song_file(name);
}

// The name of a song of songs() by its library path.
std::string song_name(const fs::path& path) {
  const std::string parent = path.parent_path().filename().string();
  if (parent == "sheet.cue")
    return parent + "/track0" + path.filename().string().substr(std::string("CUE_TRACK").size());
  return path.stem().string();
}

// How many sticker commands of a kind MPD was sent, by every client so far.
std::size_t sent(const MpdServer& server, std::string_view kind) {
  const std::string prefix = "sticker \"" + std::string(kind) + "\"";
  std::size_t n = 0;
  for (const auto& client : server.commands()) {
    for (const auto& line : client) n += line.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// MPD logging every command, with a sticker database.
MpdServerOptions with_stickers() {
  MpdServerOptions options;
  options.log_commands = true;
  options.stickers = true;
  return options;
}

class MarksAsked : public ::testing::Test {
 protected:
  MarksAsked() : server_(with_stickers()) {}

  // The near songs' marks go round six kinds: rated above 5, rated below
  // it, disliked and unrated, rated 10 yet disliked, unmarked but for
  // another client's sticker, and values that are no marks. The sheet's
  // tracks are rated 9, disliked, and rated 1; n0's copy is disliked; r0
  // .. r3 are rated 9, 6 and disliked, 2, and 7.
  void SetUp() override {
    // One silent file linked under every song's name: the songs differ
    // by their stored features alone.
    const fs::path music = server_.music_dir();
    const fs::path silence = dir_ / "silence.flac";
    velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
    const auto library_songs = songs();
    for (const auto& [name, x] : library_songs) {
      if (!name.starts_with("sheet.cue/")) fs::create_hard_link(silence, music / integration::song_file(name));
    }
    fs::create_hard_link(silence, music / "sheet.flac");
    velmix_test::write_cue_sheet(music / "sheet.cue", "sheet.flac", {0, 200, 400});
    server_.update();
    auto library = velmix::VelmoLibrary::create(integration::make_config(dir_, server_));
    ASSERT_TRUE(library) << library.error().to_string();
    for (const auto& [name, x] : library_songs) {
      velmo::LibrarySong s;
      auto path = velmix::mpd_library_path(music, mpd_file(name));
      ASSERT_TRUE(path) << name;
      s.song.path = std::move(*path);
      s.song.duration = std::chrono::seconds(200);
      s.song.analysis.at(0) = x;
      // As a scan stores a sheet's track.
      if (name.starts_with("sheet.cue/")) s.song.cue_info = velmo::CueInfo{music / "sheet.cue", music / "sheet.flac"};
      ASSERT_TRUE(library->store_song(s)) << name;
    }
    for (int i = 0; i < 30; ++i) {
      const std::string file = integration::song_file(near_name(i));
      switch (i % 6) {
        case 0:
          server_.set_sticker(file, "rating", i % 4 == 0 ? "8" : "5");
          if (i % 12 == 6) server_.set_sticker(file, "like", "2");
          break;
        case 1:
          server_.set_sticker(file, "rating", i % 4 == 1 ? "3" : "0");
          break;
        case 2:
          server_.set_sticker(file, "like", "0");
          break;
        case 3:
          server_.set_sticker(file, "rating", "10");
          server_.set_sticker(file, "like", "0");
          break;
        case 4:
          server_.set_sticker(file, "playCount", "4");
          break;
        case 5:
          server_.set_sticker(file, "rating", i % 4 == 1 ? "11" : "4.5");
          server_.set_sticker(file, "like", "3");
          break;
      }
    }
    const std::pair<std::string, std::string> marks[] = {{"sheet.cue/track0001", "rating=9"},
                                                         {"sheet.cue/track0002", "like=0"},
                                                         {"sheet.cue/track0003", "rating=1"},
                                                         {"n0copy", "like=0"},
                                                         {"r0", "rating=9"},
                                                         {"r1", "rating=6"},
                                                         {"r1", "like=0"},
                                                         {"r2", "rating=2"},
                                                         {"r3", "rating=7"}};
    for (const auto& [name, mark] : marks) {
      const auto equals = mark.find('=');
      server_.set_sticker(mpd_file(name), mark.substr(0, equals), mark.substr(equals + 1));
    }
  }

  MPDLibrary open() {
    auto library = velmix::VelmoLibrary::from_config_path(dir_ / "config.json");
    if (!library) throw std::runtime_error(library.error().to_string());
    auto client = velmix::MpdClient::connect({server_.socket_path().string(), 0, std::nullopt});
    if (!client) throw std::runtime_error(client.error().message);
    return MPDLibrary(std::move(*library), std::move(*client));
  }

  std::string path(const std::string& name) const {
    return (server_.music_dir() / integration::song_file(name)).string();
  }

  Files names(const std::vector<velmo::LibrarySong>& songs) const {
    Files out;
    for (const auto& s : songs) out.push_back(song_name(s.song.path));
    return out;
  }

  Files queue() const {
    Files out;
    for (const auto& e : server_.queue()) {
      out.push_back(e.file.starts_with("sheet.cue/") ? e.file : fs::path(e.file).stem().string());
    }
    return out;
  }

  TempDir dir_;
  MpdServer server_;
};

// A playlist's mix from "seed" asks MPD for the marks of each song as it
// comes to it; the same mix with every mark read before it starts (one
// "sticker find" per name, as a path and the dialogue read them) is the
// reference. Rules that reject most songs walk the choice past
// ASK_MARKS_AT_MOST songs: the rest is then read whole, and MPD is never
// asked for more songs one by one than that.
TEST_F(MarksAsked, AMixChoosesWhatEveryMarkReadUpFrontChooses) {
  struct Case {
    std::string name;
    velmo::PlaylistRules rules;
    std::size_t songs;
    bool song_to_song = false;
    bool whole = false;  // the choice looks at more songs than are asked for
  };
  const std::vector<Case> cases = {
      {"below the bar out", {.min_rating = 5}, 8},
      {"the unrated out", {.rated_only = true}, 8},
      {"the disliked out", {.exclude_disliked = true}, 8},
      {"every rule on marks", {.min_rating = 5, .rated_only = true, .exclude_disliked = true}, 5},
      {"song to song", {.min_rating = 6, .exclude_disliked = true}, 8, true},
      {"drawn by rating", {.variety = 4, .random_seed = 7, .prefer_rated = true}, 12},
      {"drawn by rating among the rated",
       {.variety = 3, .random_seed = 11, .min_rating = 0, .rated_only = true, .prefer_rated = true},
       10},
      {"drawn, song to song",
       {.variety = 3, .random_seed = 5, .exclude_disliked = true, .prefer_rated = true},
       10,
       true},
      // Six near songs keep these rules, r0 and r3 the far ones.
      {"past the line", {.min_rating = 5, .rated_only = true, .exclude_disliked = true}, 10, false, true},
      {"past the line, song to song", {.min_rating = 7, .rated_only = true}, 12, true, true},
      {"past the line, drawn",
       {.variety = 2, .random_seed = 3, .min_rating = 5, .rated_only = true, .prefer_rated = true},
       12,
       false,
       true},
  };
  MPDLibrary library = open();
  const fs::path base = server_.music_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mpd = library.lock_mpd();
    const velmo::PlaylistOrdering ordering = c.song_to_song ? velmo::PlaylistOrdering(velmo::song_to_song)
                                                            : velmo::PlaylistOrdering(velmo::closest_to_songs);

    // As a playlist asks for it: marks asked as the choice comes to them.
    const std::size_t lists = sent(server_, "list");
    const std::size_t finds = sent(server_, "find");
    velmix_test::LogCapture said("velmix");
    velmix::ComposeRequest request;
    request.from_songs = {path("seed")};
    request.number_songs = c.songs;
    request.distance = &velmo::euclidean_builder();
    request.ordering = ordering;
    request.for_queue = false;
    request.rules = c.rules;
    request.prefilter = c.song_to_song;
    auto asked = velmix::compose(library, *mpd, request);
    ASSERT_TRUE(asked) << asked.error().message;
    Files got;
    for (const auto& s : asked->songs) got.push_back(song_name(s.song.song.path));
    const std::size_t asked_lists = sent(server_, "list") - lists;
    const std::size_t asked_finds = sent(server_, "find") - finds;

    // Every mark read first.
    auto seed = library.library().song_from_path(path("seed"));
    ASSERT_TRUE(seed);
    auto candidates = library.library().analyzed_candidates_except({path("seed")});
    ASSERT_TRUE(candidates);
    auto marks = velmix::marks_for_rules(*mpd, base, c.rules);
    ASSERT_TRUE(marks && *marks);
    const auto report = std::make_shared<velmo::RulesReport>();
    velmo::RulesContext context{base, {}, report, *marks};
    auto playlist = velmo::playlist_from_seed_songs({*seed}, std::move(*candidates), velmo::euclidean_builder(),
                                                    ordering, true, true, c.rules, std::move(context), c.song_to_song);
    const Files expected = names(velmo::take(*playlist, c.songs));

    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.front(), "seed");
    // A playlist come out short says how many songs each rule left out:
    // those the whole read's rules did.
    if (expected.size() < c.songs) {
      const std::string summary = "(" + report->excluded_summary() + ")";
      const auto records = said.records();
      EXPECT_TRUE(std::ranges::any_of(records, [&](const auto& r) { return r.find(summary) != std::string::npos; }))
          << summary << " not in " << ::testing::PrintToString(records);
    }
    // One first "sticker list" asks whether MPD keeps stickers at all.
    EXPECT_LE(asked_lists, velmix::ASK_MARKS_AT_MOST + 1);
    const velmix::StickerNames needed = velmix::sticker_names_for(c.rules);
    const std::size_t names_needed = (needed.ratings ? 1 : 0) + (needed.likes ? 1 : 0);
    EXPECT_EQ(asked_finds, c.whole ? names_needed : 0) << asked_lists << " songs asked for";
    if (c.whole) {
      EXPECT_EQ(asked_lists, velmix::ASK_MARKS_AT_MOST + 1);
    }
  }
}

// The service's first top-up asks for the songs it weighs. Rules that keep
// eight songs, two of them beyond the line of unmarked ones, walk it past
// ASK_MARKS_AT_MOST: it reads the marks whole once and queues just those
// eight, as a whole read up front would. From the middle of the line it
// walks past them before it meets a song the rules keep: what it then draws
// is what a playlist draws with the same seed.
TEST_F(MarksAsked, TheServiceReadsWholeOnceItAskedForTooManySongs) {
  struct Case {
    std::string current;
    std::vector<std::string> options;
    // Queued after the current song, in any order; none: the song the
    // playlist of the same options draws.
    std::set<std::string> queued;
  };
  const std::vector<std::string> rules{"--rated-only", "--min-rating", "5"};
  auto drawn = [&](int seed) {
    std::vector<std::string> options = rules;
    options.insert(options.end(), {"--variety", "3", "--prefer-rated", "--random-seed", std::to_string(seed)});
    return options;
  };
  std::vector<Case> cases = {
      {"seed", rules, {"n0", "sheet.cue/track0001", "n6", "n12", "n18", "n24", "r0", "r3"}},
  };
  for (int seed = 1; seed <= 5; ++seed) cases.push_back({"u1000", drawn(seed), {}});

  std::set<std::string> draws;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    server_.clear_queue();
    server_.add(integration::song_file(c.current));
    server_.play(0);
    const std::size_t ahead = c.queued.empty() ? 1 : c.queued.size();
    std::vector<std::string> args{
        "--ahead", std::to_string(ahead), "--no-analyze", "--no-learn", "--history", "0", "--history-songs", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::size_t lists = sent(server_, "list");
    const std::size_t finds = sent(server_, "find");
    auto service = integration::start_autoqueue(dir_, args, server_.env_socket());
    ASSERT_TRUE(eventually([&] { return queue().size() >= 1 + ahead; })) << service->wait().err;
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().status, 0);
    // Every song up to the limit asked for once, then one whole read of
    // ratings and likes (disliked songs are out by the service's default).
    EXPECT_EQ(sent(server_, "list") - lists, velmix::ASK_MARKS_AT_MOST);
    EXPECT_EQ(sent(server_, "find") - finds, 2u);

    const Files q = queue();
    std::set<std::string> queued(q.begin() + 1, q.end());
    if (c.queued.empty()) {
      std::vector<std::string> playlist{"playlist", "1", "--dry-run", "--exclude-disliked"};
      playlist.insert(playlist.end(), c.options.begin(), c.options.end());
      auto r = integration::run_velmix(dir_, playlist, server_.env_socket());
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
      EXPECT_EQ(queued, (std::set<std::string>{fs::path(last.substr(0, last.size() - 1)).stem().string()})) << r.out;
      draws.insert(queued.begin(), queued.end());
    } else {
      EXPECT_EQ(queued, c.queued) << ::testing::PrintToString(q);
    }
  }
  // The seeds draw more than one of the three closest kept (n24, n18, n12).
  EXPECT_GT(draws.size(), 1u) << ::testing::PrintToString(draws);
}

}  // namespace
