// The "rules" object of config.json: read, checked, and written back as it
// was, so that a version without rules still reads the file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"
#include "velmix/config/config.h"
#include "velmix/config/library.h"

using velmix::Config;
using velmix_test::TempDir;

namespace {

// The five required members without braces, so a text made from them alone is a complete
// configuration. The paths are mere names: a test that writes must replace them first.
const std::string kMembers =
    "\"config_path\": \"/c/config.json\", \"database_path\": \"/c/songs.db\", \"features_version\": 1, "
    "\"number_cores\": 2, \"mpd_base_path\": \"/m\"";

// The argument goes into the text as raw JSON and is not checked or quoted, so a test can also
// pass a value of the wrong type, such as [].
std::string with_rules(const std::string& rules) { return "{" + kMembers + ", \"rules\": " + rules + "}"; }

TEST(ConfigRules, EveryKeyIsReadAndTheObjectIsWrittenBackAsItWas) {
  const std::string rules =
      "{\"exclude_artist\": [\"Metallica\", \"Slayer\"], \"exclude_album\": [\"Greatest Hits\"], "
      "\"exclude_genre\": [\"Christmas\"], \"exclude_path\": [\"Xmas\"], \"min_duration\": 60, "
      "\"max_duration\": 900.5, \"artist_gap\": 3, \"album_gap\": 2, \"variety\": 5, "
      "\"a_later_key\": {\"kept\": true}}";
  auto config = Config::from_json(with_rules(rules));
  ASSERT_TRUE(config) << config.error().message();
  // a_later_key has no place in this struct and must not make reading fail. It survives in
  // rules_object, the JSON form kept beside the parsed rules.
  const velmo::PlaylistRules expected{.exclude_artist = {"Metallica", "Slayer"},
                                      .exclude_album = {"Greatest Hits"},
                                      .exclude_genre = {"Christmas"},
                                      .exclude_path = {"Xmas"},
                                      .min_duration = 60.0,
                                      .max_duration = 900.5,
                                      .artist_gap = 3,
                                      .album_gap = 2,
                                      .variety = 5};
  EXPECT_EQ(config->rules, expected);

  auto text = config->to_json();
  ASSERT_TRUE(text);
  auto again = Config::from_json(*text);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *config);
  // Compared as parsed JSON, so that the layout and the order of the keys inside the object do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(*text)["rules"], nlohmann::json::parse(rules)) << "unknown keys inside stay too";

  // What an older version reads: the five members it knows, in its own
  // layout, and one more member it ignores, last.
  Config without = *config;
  // The rules are held twice, as JSON and as parsed values. Both are cleared, which gives the same
  // state as a configuration read without the key.
  without.rules_object = nullptr;
  without.rules = {};
  auto old_text = without.to_json();
  ASSERT_TRUE(old_text);
  ASSERT_TRUE(old_text->ends_with("\n}"));
  // Taking off the last two characters, the newline and the closing brace, leaves the five
  // members. The full text must begin with exactly these and go on with a comma and the rules, so
  // the new member changes nothing before it.
  EXPECT_TRUE(text->starts_with(old_text->substr(0, old_text->size() - 2) + ",\n  \"rules\": {")) << *text;
  EXPECT_EQ(nlohmann::json::parse(*old_text).size(), 5u);
}

TEST(ConfigRules, WithoutTheKeyNothingChanges) {
  auto config = Config::from_json("{" + kMembers + "}");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->rules.is_default());
  // Null stands for a file without the key. An empty object is something else: it sets no rule
  // either, but is written out again as {}.
  EXPECT_TRUE(config->rules_object.is_null());
  auto text = config->to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("rules"), std::string::npos);
  // An empty object is kept, and sets nothing.
  auto empty = Config::from_json(with_rules("{}"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->rules.is_default());
  EXPECT_NE(empty->to_json()->find("\"rules\": {}"), std::string::npos);
}

TEST(ConfigRules, TheLibraryWritesTheRulesBack) {
  TempDir dir;
  auto config = Config::from_json(with_rules("{\"artist_gap\": 3, \"exclude_genre\": [\"Christmas\"]}"));
  ASSERT_TRUE(config);
  // The shared members point into /c, so both paths are moved to the temporary folder before
  // create writes anything.
  config->library_config.config_path = dir / "config.json";
  config->library_config.database_path = dir / "songs.db";
  // Opening a new library writes the configuration, as every analysis run does.
  auto library = velmix::AppLibrary::create(*config);
  ASSERT_TRUE(library) << library.error().to_string();
  auto read = Config::read(dir / "config.json");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->rules.artist_gap, 3u);
  EXPECT_EQ(read->rules.exclude_genre, std::vector<std::string>{"Christmas"});
  // Besides the parsed values, the object itself must match, since it is what carries keys this
  // version does not know.
  EXPECT_EQ(read->rules_object, config->rules_object);
}

// Each rules text stands for the value of the "rules" key, and the message is the part the error
// must contain.
TEST(ConfigRules, BadValuesNameTheirKey) {
  struct Bad {
    const char* rules;
    const char* message;
  };
  // A value of the wrong JSON type is reported as "invalid type", one of the right type but out of
  // range as "invalid value". The lower bounds differ: the gaps start at 0, variety at 1. The pair
  // 300 and 200 is valid number by number and fails when the two are compared, with min_duration
  // named first. Lists are checked element by element, so one number among texts, or one empty
  // text, refuses the whole configuration.
  const Bad bad[] = {
      {"[]", "invalid type for `rules`: an array, expected an object"},
      {"{\"artist_gap\": \"3\"}", "invalid type for `rules.artist_gap`: a string, expected an integer"},
      {"{\"album_gap\": -1}", "invalid value for `rules.album_gap`: -1, expected an integer from 0 on"},
      {"{\"album_gap\": 1.5}", "invalid type for `rules.album_gap`: a floating point number, expected an integer"},
      {"{\"variety\": 0}", "invalid value for `rules.variety`: 0, expected an integer from 1 on"},
      {"{\"min_duration\": \"60\"}", "invalid type for `rules.min_duration`: a string, expected a number of seconds"},
      {"{\"max_duration\": -5}", "invalid value for `rules.max_duration`: -5, expected a number of seconds from 0 on"},
      {"{\"min_duration\": 300, \"max_duration\": 200}",
       "invalid value for `rules.min_duration`: 300, above `rules.max_duration` (200)"},
      {"{\"exclude_artist\": \"Metallica\"}",
       "invalid type for `rules.exclude_artist`: a string, expected a list of texts"},
      {"{\"exclude_genre\": [\"Rock\", 3]}",
       "invalid type for `rules.exclude_genre`: a list holding an integer, expected texts"},
      {"{\"exclude_path\": [\"\"]}", "invalid value for `rules.exclude_path`: an empty text, expected a name"},
  };
  for (const Bad& b : bad) {
    auto config = Config::from_json(with_rules(b.rules));
    ASSERT_FALSE(config) << b.rules;
    // The expected text may stand anywhere in the message, so words around it are allowed.
    EXPECT_NE(config.error().message().find(b.message), std::string::npos) << config.error().message();
  }
}

}  // namespace
