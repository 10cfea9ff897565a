// The "rules" object of config.json: read, checked as the command line's
// rule options are, and written back as it was, so that a version without
// rules still reads the file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"
#include "velmix/config/config.h"
#include "velmix/config/library.h"
#include "velmix/options/number.h"
#include "velmix/options/settings.h"

using velmix::Config;
using velmix_test::TempDir;

namespace {

// Reads configurations with a "rules" object, turns the object into PlaylistRules, and checks that
// it is written back unchanged. with_rules puts a rules text beside the members below,
// Config::from_json keeps the object together with the texts of its numbers, and rules_from_file
// needs both to give the rules. read_rules goes the whole way in one call for tests that only want
// the rules or the error. The other tests keep the Config, to write it out and read it again.
const std::string kMembers =
    "\"config_path\": \"/c/config.json\", \"database_path\": \"/c/songs.db\", \"features_version\": 1, "
    "\"number_cores\": 2, \"mpd_base_path\": \"/m\"";

// The rules are pasted in as text, not built as JSON, so a number reaches the parser spelled as
// the test has it, for example 1e3.
std::string with_rules(const std::string& rules) { return "{" + kMembers + ", \"rules\": " + rules + "}"; }

// The rules of a configuration as the playlist commands read them.
velmix::Result<velmo::PlaylistRules> rules_of(const Config& config) {
  // The texts are passed along because a parsed number no longer tells 1e3 from 1000, and only the
  // second is a valid duration.
  return velmix::rules_from_file(config.rules_object, config.rules_number_texts);
}

// The rules of a configuration's text, or the first error on the way.
velmix::Result<velmo::PlaylistRules> read_rules(const std::string& rules) {
  auto config = Config::from_json(with_rules(rules));
  // The two steps have different error types. Only the message is carried over, so a caller cannot
  // tell which step failed.
  if (!config) return std::unexpected(velmix::Error(config.error().message()));
  return rules_of(*config);
}

// The object carries a_later_key, which sets no rule but must survive the rewrite.
TEST(ConfigRules, EveryKeyIsReadAndTheObjectIsWrittenBackAsItWas) {
  const std::string rules =
      "{\"exclude_artist\": [\"Metallica\", \"Slayer\"], \"exclude_album\": [\"Greatest Hits\"], "
      "\"exclude_genre\": [\"Christmas\"], \"exclude_path\": [\"Xmas\"], \"min_duration\": 60, "
      "\"max_duration\": 900.5, \"artist_gap\": 3, \"album_gap\": 2, \"variety\": 5, "
      "\"a_later_key\": {\"kept\": true}}";
  auto config = Config::from_json(with_rules(rules));
  ASSERT_TRUE(config) << config.error().message();
  const velmo::PlaylistRules expected{.exclude_artist = {"Metallica", "Slayer"},
                                      .exclude_album = {"Greatest Hits"},
                                      .exclude_genre = {"Christmas"},
                                      .exclude_path = {"Xmas"},
                                      .min_duration = 60.0,
                                      .max_duration = 900.5,
                                      .artist_gap = 3,
                                      .album_gap = 2,
                                      .variety = 5};
  // Whole structs are compared, so a rule set without a key for it would show up too.
  EXPECT_EQ(rules_of(*config), expected);

  auto text = config->to_json();
  ASSERT_TRUE(text);
  auto again = Config::from_json(*text);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *config);
  // Both sides are compared as parsed JSON, so spacing and the order of keys do not count.
  EXPECT_EQ(nlohmann::json::parse(*text)["rules"], nlohmann::json::parse(rules)) << "unknown keys inside stay too";

  // What an older version reads: the five members it knows, in its own
  // layout, and one more member it ignores, last.
  Config without = *config;
  // The object and its number texts belong together and are cleared together. With a null object,
  // the key is left out of the output.
  without.rules_object = nullptr;
  without.rules_number_texts = {};
  auto old_text = without.to_json();
  ASSERT_TRUE(old_text);
  ASSERT_TRUE(old_text->ends_with("\n}"));
  // The last two characters, the line break and closing brace checked above, are cut off, and the
  // longer text must go on from there with the rules. All that comes before is thus the same byte
  // for byte.
  EXPECT_TRUE(text->starts_with(old_text->substr(0, old_text->size() - 2) + ",\n  \"rules\": {")) << *text;
  EXPECT_EQ(nlohmann::json::parse(*old_text).size(), 5u);
}

// A missing key and an empty object give the same default rules but are kept apart: the first
// stays null and is not written, the second comes back as {}.
TEST(ConfigRules, WithoutTheKeyNothingChanges) {
  auto config = Config::from_json("{" + kMembers + "}");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(rules_of(*config)->is_default());
  EXPECT_TRUE(config->rules_object.is_null());
  auto text = config->to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("rules"), std::string::npos);
  // An empty object is kept, and sets nothing.
  auto empty = Config::from_json(with_rules("{}"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(rules_of(*empty)->is_default());
  EXPECT_NE(empty->to_json()->find("\"rules\": {}"), std::string::npos);
}

TEST(ConfigRules, TheLibraryWritesTheRulesBack) {
  TempDir dir;
  auto config = Config::from_json(with_rules("{\"artist_gap\": 3, \"exclude_genre\": [\"Christmas\"]}"));
  ASSERT_TRUE(config);
  // The paths in kMembers are made up. They have to be replaced before create, which writes the
  // configuration to config_path.
  config->library_config.config_path = dir / "config.json";
  config->library_config.database_path = dir / "songs.db";
  // Opening a new library writes the configuration, as every analysis run does.
  auto library = velmix::AppLibrary::create(*config);
  ASSERT_TRUE(library) << library.error().to_string();
  // Reads the file from disk, so the comparison is with what was really written and not with the
  // object in memory.
  auto read = Config::read(dir / "config.json");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(rules_of(*read)->artist_gap, 3u);
  EXPECT_EQ(rules_of(*read)->exclude_genre, std::vector<std::string>{"Christmas"});
  EXPECT_EQ(read->rules_object, config->rules_object);
}

TEST(ConfigRules, BadValuesNameTheirKey) {
  struct Bad {
    const char* rules;
    const char* message;
  };
  // Gaps start at 0 and variety at 1. The pair 300 and 200 is refused though each is valid alone.
  // Numbers are quoted as the file spells them, so 1e3 is not shown as 1000. In the last row the
  // 1e3 inside "extra" belongs to another object: the message must quote -0.5, the text of the
  // rule itself.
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
      {"{\"min_duration\": 1e3}",
       "invalid value for `rules.min_duration`: 1e3, expected a number of seconds from 0 on"},
      {"{\"max_duration\": 2.5E+2}",
       "invalid value for `rules.max_duration`: 2.5E+2, expected a number of seconds from 0 on"},
      {"{\"variety\": 5, \"extra\": {\"min_duration\": 1e3}, \"min_duration\": -0.5}",
       "invalid value for `rules.min_duration`: -0.5, expected a number of seconds from 0 on"},
  };
  for (const Bad& b : bad) {
    auto rules = read_rules(b.rules);
    ASSERT_FALSE(rules) << b.rules;
    // The prefix is the same for each row and is added here, so the table holds only what differs.
    EXPECT_NE(rules.error().message.find("invalid configuration: " + std::string(b.message)), std::string::npos)
        << rules.error().message;
  }
}

TEST(ConfigRules, ADurationIsReadAsTheCommandLineReadsIt) {
  // The file's number, written as it would be on the command line.
  const char* texts[] = {"60", "60.25", "0", "0.0", "1e3", "1E3", "6.0e1", "-1", "-0.5"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto file = read_rules(std::string("{\"min_duration\": ") + text + "}");
    auto option = velmix::parse_seconds("--min-duration", std::string(text));
    // Both readers must agree on whether the text is valid. Their messages are not compared, since
    // one names a key of the file and the other an option.
    ASSERT_EQ(file.has_value(), option.has_value());
    if (file) {
      // Both values are read from the same text, so they must be exactly equal, with no tolerance.
      EXPECT_EQ(file->min_duration, *option);
    }
  }
  // Elsewhere in the file an exponent is a number like any other.
  auto elsewhere = read_rules("{\"extra\": {\"min_duration\": 1e3}, \"max_duration\": 90}");
  // The nested key has the same name as a rule, so the check on spelling has to go by the full
  // path of the key and not by its name alone.
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(elsewhere->max_duration, 90.0);
}

}  // namespace
