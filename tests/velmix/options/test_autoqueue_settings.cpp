// The service's settings: the configuration's "autoqueue" object, then the
// command line over it, each value checked with a message naming its source.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmix/options/settings.h"

namespace {

using namespace std::chrono_literals;

// Feeds JSON objects and AutoqueueArgs to resolve_settings and checks the settings or the error
// that comes out. The file gives typed JSON values and the command line mostly gives texts, so
// good and bad values are tried from both. The first test lays the file over the defaults and the
// options over the file, value by value. The second follows the radio's names, which are replaced
// as a group.
TEST(Settings, TheCommandLineWinsOverTheFileOverTheDefaults) {
  velmix::AutoqueueArgs none;
  EXPECT_EQ(*velmix::resolve_settings(std::nullopt, none), velmix::AutoqueueSettings{});
  auto file = nlohmann::json::parse(
      R"({"ahead": 5, "debounce": 0.25, "history": 1.5, "history_songs": 10, "follow_last": true,
          "play": true, "no_analyze": true, "distance": "cosine", "unknown": "kept"})");
  auto from_file = velmix::resolve_settings(file, none);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->ahead, 5u);
  // The file gives the debounce in seconds, so 0.25 becomes 250 ms.
  EXPECT_EQ(from_file->debounce, 250ms);
  // A bare number is a count of hours: 1.5 times 3600 is 5400 seconds.
  EXPECT_EQ(from_file->history, 5400s);
  EXPECT_EQ(from_file->history_songs, 10u);
  // no_analyze is stored the other way round, as analyze.
  EXPECT_TRUE(from_file->follow_last && from_file->play && !from_file->analyze);
  EXPECT_EQ(from_file->distance, velmix::AutoqueueDistance::Cosine);
  velmix::AutoqueueArgs args;
  args.ahead = "7";
  // Zero is a valid value for these three and replaces the file's 0.25, 1.5 and 10, so it must not
  // be taken for an option left out.
  args.debounce = args.history = args.history_songs = "0";
  args.distance = "euclidean";
  auto both = velmix::resolve_settings(file, args);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->distance, velmix::AutoqueueDistance::Euclidean);
  EXPECT_EQ(both->ahead, 7u);
  EXPECT_EQ(both->debounce, 0ms);
  EXPECT_EQ(both->history, 0s);
  EXPECT_EQ(both->history_songs, 0u);
  // Neither source names these two here, so they show the defaults: learning on, stickers off.
  EXPECT_TRUE(both->learn);
  EXPECT_FALSE(both->stickers);

  // The history window in days, and learning turned off, from either source.
  auto days = velmix::resolve_settings(nlohmann::json::parse(R"({"history": "14d", "no_learn": true, "stickers": true})"), none);
  ASSERT_TRUE(days) << days.error().message;
  EXPECT_EQ(days->history, std::chrono::days(14));
  EXPECT_FALSE(days->learn);
  EXPECT_TRUE(days->stickers);
  velmix::AutoqueueArgs in_days;
  in_days.history = "1.5d";
  in_days.no_learn = true;
  in_days.stickers = true;
  auto from_args = velmix::resolve_settings(std::nullopt, in_days);
  ASSERT_TRUE(from_args) << from_args.error().message;
  // With the suffix d the number counts days and may have a fraction: 1.5 times 24 is 36 hours.
  EXPECT_EQ(from_args->history, 36h);
  EXPECT_FALSE(from_args->learn);
  EXPECT_TRUE(from_args->stickers);

  // A bad value in the file, or on the command line (option, its text).
  struct Bad {
    std::string file;
    std::string option;
    std::string text;
    std::string names;
  };
  // Each row fills either the file or the option with its text. The file's "3" is refused because
  // JSON has a number type, while the command line can only give text. For the history, d lacks a
  // number, 14days has more than the one-letter suffix, and 367d is above the limit of 8784 hours,
  // which is 366 days.
  const Bad bad[] = {
      {R"({"ahead": 0})", "", "", "\"ahead\""},
      {R"({"ahead": "3"})", "", "", "\"ahead\""},
      {R"({"debounce": -1})", "", "", "\"debounce\""},
      {R"({"play": 1})", "", "", "\"play\""},
      {R"({"distance": "manhattan"})", "", "", "\"distance\""},
      {"", "ahead", "0", "--ahead"},
      {"", "ahead", "2.5", "--ahead"},
      {"", "debounce", "soon", "--debounce"},
      {"", "history", "-2", "--history"},
      {"", "history", "d", "--history"},
      {"", "history", "14days", "--history"},
      {"", "history", "367d", "--history"},
      {R"({"history": "2w"})", "", "", "\"history\""},
      {R"({"no_learn": "yes"})", "", "", "\"no_learn\""},
      {"", "history_songs", "x", "--history-songs"},
      {"", "distance", "Cosine", "--distance"},
  };
  for (const auto& b : bad) {
    velmix::AutoqueueArgs a;
    if (b.option == "ahead") a.ahead = b.text;
    if (b.option == "debounce") a.debounce = b.text;
    if (b.option == "history") a.history = b.text;
    if (b.option == "history_songs") a.history_songs = b.text;
    if (b.option == "distance") a.distance = b.text;
    std::optional<nlohmann::json> f;
    // An empty text stands for no configuration at all. It must not reach the parser, which throws
    // on empty input.
    if (!b.file.empty()) f = nlohmann::json::parse(b.file);
    auto r = velmix::resolve_settings(f, a);
    ASSERT_FALSE(r) << b.names;
    // The message has to use the spelling of its source: "history" in quotes for the file,
    // --history for the option.
    EXPECT_NE(r.error().message.find(b.names), std::string::npos) << r.error().message;
  }
}

// The radio's names: a name or a list from the file; any name on the
// command line makes another radio, replacing the three keys.
TEST(Settings, TheRadioComesFromTheFileUnlessTheCommandLineNamesOne) {
  using Names = std::vector<std::string>;
  // A list and a single name are both accepted, and both end up as a list.
  const auto file = nlohmann::json::parse(R"({"from_genre": ["Jazz", "Soul"], "from_artist": "Nina"})");
  velmix::AutoqueueArgs none;
  auto from_file = velmix::resolve_settings(file, none);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->from_genres, (Names{"Jazz", "Soul"}));
  EXPECT_EQ(from_file->from_artists, (Names{"Nina"}));
  EXPECT_TRUE(from_file->from_albums.empty());

  velmix::AutoqueueArgs album;
  album.from_album = {"Blue"};
  auto replaced = velmix::resolve_settings(file, album);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(replaced->from_albums, (Names{"Blue"}));
  // One album on the command line also drops the file's genres and artist, though neither was
  // given there.
  EXPECT_TRUE(replaced->from_genres.empty() && replaced->from_artists.empty());

  // --follow-last keeps them, and sets them aside where the service chooses.
  velmix::AutoqueueArgs follow;
  follow.follow_last = true;
  auto followed = velmix::resolve_settings(file, follow);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->follow_last);
  EXPECT_EQ(followed->from_genres, (Names{"Jazz", "Soul"}));

  // An empty name is refused alone and inside a list. A null is refused too, and does not count as
  // a key left out.
  for (const char* bad : {R"({"from_genre": ""})", R"({"from_genre": ["Jazz", ""]})", R"({"from_album": 3})",
                          R"({"from_artist": [["Nina"]]})", R"({"from_artist": null})"}) {
    auto r = velmix::resolve_settings(nlohmann::json::parse(bad), none);
    ASSERT_FALSE(r) << bad;
    // The rows break different keys, so the search stops at the prefix they share.
    EXPECT_NE(r.error().message.find("\"from_"), std::string::npos) << r.error().message;
  }
  // An empty list is no radio.
  auto empty = velmix::resolve_settings(nlohmann::json::parse(R"({"from_genre": []})"), none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->from_genres.empty());
}

}  // namespace
