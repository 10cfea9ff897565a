/*
 * Checks where the configuration and database go by default, the JSON text a configuration
 * becomes, and what reading or writing does when it fails. The location tests drive
 * BaseConfig::create through its arguments and two environment variables, which EnvGuard puts back
 * afterwards. The others mostly start from sample(), send it through to_json or write, and compare
 * it with what from_json or read returns. Refused text is recognised by the key its message names,
 * and a failed write must leave the previous file unchanged.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>

#include "support.h"
#include "velmix/config/config.h"
#include "velmo/core/song.h"

using namespace velmo;
using velmix::Config;
using velmix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value clears the variable, while an empty string sets it to empty; the tests need both.
  // The old value has to be saved before the change, or the destructor would restore the test's
  // own value.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again. Setting it to an empty string instead
  // would leave later code a variable that exists.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Saves a variable the first time it is touched. A second set of the same name must not save
  // again, as it would record the value the test itself put there.
  void remember(const char* name) {
    for (auto& [n, v] : saved_)
      if (n == name) return;
    const char* old = std::getenv(name);
    // The text is copied because the pointer from getenv may stop being valid once the environment
    // changes. A null pointer, meaning unset, becomes nullopt, since a std::string cannot be built
    // from it.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // Holds each name once, so the order in which the destructor restores them does not matter.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A null xdg or home means the variable is unset. The expected paths may be relative, in which
// case the test puts the current folder in front.
struct DefaultCase {
  const char* name;
  const char* xdg;
  const char* home;
  const char* config;
  const char* database;
};

TEST(BaseConfig, DefaultLocations) {
  const DefaultCase cases[] = {
      {"xdg", "/x", "/home/u", "/x/velmo/config.json", "/x/velmo/songs.db"},
      {"home", nullptr, "/home/u", "/home/u/.local/share/velmo/config.json", "/home/u/.local/share/velmo/songs.db"},
      // Empty counts as unset, as the XDG rules say.
      {"empty xdg", "", "/home/u", "/home/u/.local/share/velmo/config.json", "/home/u/.local/share/velmo/songs.db"},
      // Paths are stored absolute, so that they mean the same from anywhere.
      {"relative xdg", "rel", nullptr, "rel/velmo/config.json", "rel/velmo/songs.db"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto base = BaseConfig::create(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(base) << c.name;
    // Joining an absolute path with / drops what stands before it, so one expression serves all
    // the cases: "/x/velmo/config.json" stays as it is, while "rel/velmo/config.json" gets the
    // current folder in front.
    EXPECT_EQ(base->config_path, fs::current_path() / c.config) << c.name;
    EXPECT_EQ(base->database_path, fs::current_path() / c.database) << c.name;
    EXPECT_EQ(base->features_version, FEATURES_VERSION);
    // The default count depends on the machine, so just the lower bound can be checked.
    EXPECT_GE(base->number_cores, 1u);
  }
}

TEST(BaseConfig, NoDataFolder) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  // With both variables cleared and no path given there is nowhere to put the files. The number of
  // cores, though given, does not help.
  auto base = BaseConfig::create(std::nullopt, std::nullopt, 2);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().to_string(),
            "error happened with the music library provider - No suitable path found to store velmo' song database. "
            "Consider specifying such a path.");
  // With both paths given no lookup happens; relative ones are made absolute.
  auto given = BaseConfig::create(fs::path("/c/config.json"), fs::path("rel.db"), 3);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->number_cores, 3u);
  EXPECT_EQ(given->config_path, "/c/config.json");
  EXPECT_EQ(given->database_path, fs::current_path() / "rel.db");
}

// Builds a configuration with fixed numbers, so that its JSON text is known in advance. It only
// names paths and creates nothing, so dir need not exist.
Config sample(const fs::path& dir) {
  Config c;
  c.library_config.config_path = dir / "config.json";
  c.library_config.database_path = dir / "songs.db";
  c.library_config.features_version = 1;
  c.library_config.number_cores = 4;
  c.mpd_base_path = "/music";
  return c;
}

TEST(Config, JsonLayout) {
  Config c = sample("/d");
  auto text = c.to_json();
  ASSERT_TRUE(text);
  // The whole text is compared, which pins the order of the members, the indent of two spaces and
  // the absence of a newline at the end. max_memory is unset in the sample and therefore has no
  // line.
  EXPECT_EQ(*text,
            "{\n"
            "  \"config_path\": \"/d/config.json\",\n"
            "  \"database_path\": \"/d/songs.db\",\n"
            "  \"features_version\": 1,\n"
            "  \"number_cores\": 4,\n"
            "  \"mpd_base_path\": \"/music\"\n"
            "}");
}

TEST(Config, RoundTripThroughFile) {
  TempDir dir;
  Config c = sample(dir.path());
  // The two bytes C3 BC are one letter in UTF-8, and the quotes have to be escaped in JSON. Both
  // must come back unchanged.
  c.mpd_base_path = "/m\xC3\xBCsic/\"quoted\"";
  ASSERT_TRUE(c.write());
  auto back = Config::read(dir / "config.json");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
  // Only the file itself is left in the folder: the temporary file was renamed over it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Config, MaxMemoryIsWrittenOnlyWhenSetAndReadWhenThere) {
  TempDir dir;
  Config c = sample(dir.path());
  // This is 3 * 1073741824 = 3221225472, more than a signed 32-bit integer holds, hence the 64-bit
  // type before the shift.
  c.library_config.max_memory = uint64_t{3} << 30;
  auto text = c.to_json();
  ASSERT_TRUE(text);
  // The text searched for includes the line before it and the comma after it, so the key must
  // stand directly after number_cores and not be last.
  EXPECT_NE(text->find("  \"number_cores\": 4,\n  \"max_memory\": 3221225472,\n"), std::string::npos) << *text;
  ASSERT_TRUE(c.write());
  auto back = Config::read(dir / "config.json");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->library_config.max_memory, uint64_t{3} << 30);
  EXPECT_EQ(*back, c);

  // Without the key (every configuration written before it existed): no budget of its own.
  auto old = Config::from_json(
      "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, \"number_cores\": 2, "
      "\"mpd_base_path\": \"/m\"}");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_FALSE(old->library_config.max_memory);
  // Zero, a negative number, a text with a unit and a fraction are all refused, and the message
  // must name the key.
  for (const char* bad : {"0", "-5", "\"2G\"", "1.5"}) {
    auto r =
        Config::from_json(std::string("{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, "
                                      "\"number_cores\": 2, \"mpd_base_path\": \"/m\", \"max_memory\": ") +
                          bad + "}");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("max_memory"), std::string::npos) << r.error().message();
  }
}

TEST(Config, UsesTheRecordedConfigPath) {
  TempDir dir;
  // The folder "original" is never created: reading the copy does not need the place it names to
  // exist.
  Config c = sample(dir.path() / "original");
  auto text = c.to_json();
  ASSERT_TRUE(text);
  velmix_test::write_file(dir / "copy.json", *text);
  auto back = Config::read(dir / "copy.json");
  ASSERT_TRUE(back);
  // The path comes from the text and not from where the file was read, so a copy that is read and
  // written back goes to the original place.
  EXPECT_EQ(back->library_config.config_path, dir.path() / "original" / "config.json");
}

// One text that must be refused. The key is looked for anywhere in the message, so it can also be
// a longer piece of it, as in the case of 1025 cores.
struct BadFile {
  const char* name;
  std::string text;
  const char* key;  // the key the message names
};

TEST(Config, StrictReading) {
  // Valid members without braces and without mpd_base_path. Wrapped as it stands, it is the
  // missing key case; the other uses add that member themselves.
  const std::string good_members =
      "\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, \"number_cores\": 2";
  // Each text has one thing wrong, so the key in the message can be attributed to it. The limits
  // are tried one step outside: 65536 is one more than 16 bits can hold, 0 and 1025 lie on either
  // side of the range 1 to 1024.
  const BadFile bad[] = {
      {"missing key", "{" + good_members + "}", "mpd_base_path"},
      {"duplicate key", "{" + good_members + ", \"mpd_base_path\": \"/m\", \"config_path\": \"/x\"}", "config_path"},
      {"wrong type",
       "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": \"1\", "
       "\"number_cores\": 2, \"mpd_base_path\": \"/m\"}",
       "features_version"},
      {"zero cores",
       "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, "
       "\"number_cores\": 0, \"mpd_base_path\": \"/m\"}",
       "number_cores"},
      {"version too big",
       "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 65536, "
       "\"number_cores\": 1, \"mpd_base_path\": \"/m\"}",
       "features_version"},
      {"negative cores",
       "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, "
       "\"number_cores\": -1, \"mpd_base_path\": \"/m\"}",
       "number_cores"},
      {"more cores than the command line allows",
       "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, "
       "\"number_cores\": 1025, \"mpd_base_path\": \"/m\"}",
       "`number_cores`: 1025, expected an integer from 1 to 1024"},
      {"fractional cores",
       "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, "
       "\"number_cores\": 1.5, \"mpd_base_path\": \"/m\"}",
       "number_cores"},
  };
  for (const auto& b : bad) {
    auto r = Config::from_json(b.text);
    ASSERT_FALSE(r) << b.name;
    EXPECT_NE(r.error().message().find(b.key), std::string::npos) << b.name << ": " << r.error().message();
  }
  // The text breaks off after the colon, so it is not JSON at all and there is no key to expect in
  // the message.
  auto malformed = Config::from_json("{\"config_path\": ");
  EXPECT_FALSE(malformed);

  auto extra = Config::from_json("{\"comment\": [1, 2], " + good_members + ", \"mpd_base_path\": \"/m\"}");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->mpd_base_path, "/m");
  EXPECT_EQ(extra->library_config.number_cores, 2u);
  // The upper limit itself is accepted: 1024 passes where 1025 was refused above.
  auto most = Config::from_json(
      "{\"config_path\": \"/c\", \"database_path\": \"/d\", \"features_version\": 1, "
      "\"number_cores\": 1024, \"mpd_base_path\": \"/m\"}");
  ASSERT_TRUE(most) << most.error().message();
  EXPECT_EQ(most->library_config.number_cores, 1024u);
}

// A later version's keys survive this one writing the file back, values
// untouched, nested or not.
TEST(Config, KeepsTheKeysItDoesNotKnow) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  // The recorded config_path has to be this very file, because write follows the recorded path.
  // The unknown keys stand both before and after the known ones.
  velmix_test::write_file(file, "{\"comment\": [1, \"two\", {\"x\": null}], \"config_path\": \"" + file.string() +
                                    "\", \"database_path\": \"/d\", \"features_version\": 1, \"number_cores\": 2, "
                                    "\"mpd_base_path\": \"/m\", \"future\": {\"level\": 3.5, \"on\": true}}");
  auto read = Config::read(file);
  ASSERT_TRUE(read) << read.error().message();
  // Changing a known member shows that the file really is rewritten: number_cores must turn from 2
  // to 3 while the unknown keys stay.
  read->base_mut().number_cores = 3;
  ASSERT_TRUE(read->write());
  // Parsing the file compares values, so spacing and the order of the keys play no part.
  auto written = nlohmann::json::parse(velmix_test::read_file(file));
  EXPECT_EQ(written["comment"], nlohmann::json::parse("[1, \"two\", {\"x\": null}]"));
  EXPECT_EQ(written["future"], nlohmann::json::parse("{\"level\": 3.5, \"on\": true}"));
  EXPECT_EQ(written["number_cores"], 3);
  auto again = Config::read(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *read);
}

TEST(Config, WhatIsNoReadableFileIsAnError) {
  TempDir dir;
  fs::create_directory(dir / "folder.json");
  // Nobody writes to the pipe: reading it would wait for ever.
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"nope.json", "No such file"},
      {"folder.json", "not a regular file"},
      {"fifo.json", "not a regular file"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    auto r = Config::read(dir / name);
    ASSERT_FALSE(r);
    // The message must give the full path and then the reason. A missing file brings the system's
    // own wording, a folder or a pipe the check for a regular file.
    EXPECT_NE(r.error().message().find("could not read configuration file '" + (dir / name).string() + "': " + why),
              std::string::npos)
        << r.error().message();
  }
  EXPECT_FALSE(fs::exists(dir / "nope.json"));
}

TEST(Config, InvalidUtf8PathIsRefusedAndLeavesTheOldFile) {
  TempDir dir;
  Config c = sample(dir.path());
  ASSERT_TRUE(c.write());
  std::string before = velmix_test::read_file(dir / "config.json");
  // The byte FF does not occur in valid UTF-8, so this path cannot be put into JSON text.
  c.mpd_base_path = "/m\xFF";
  auto r = c.write();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(velmix_test::read_file(dir / "config.json"), before);
}

TEST(Config, FailedWriteLeavesTheOldFileIntact) {
  TempDir dir;
  Config c = sample(dir.path());
  ASSERT_TRUE(c.write());
  std::string before = velmix_test::read_file(dir / "config.json");

  // A write that fails half-way (as on a full disk): the file size limit
  // lets the first bytes through and refuses the rest, for root too.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without special rights.
  rlimit small = old;
  // Sixteen bytes end inside the first key of the JSON text, so the write is certain to be cut
  // short.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  c.mpd_base_path = "/another/music/folder/that/makes/the/text/longer";
  auto r = c.write();
  // The limit holds for every file the process writes, so it is lifted before anything is checked
  // and whatever the result was.
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_FALSE(r);
  EXPECT_EQ(velmix_test::read_file(dir / "config.json"), before);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

}  // namespace
