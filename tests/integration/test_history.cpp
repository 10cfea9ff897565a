// velmix history over a history.db with rows the service would write and
// rows it never would (damaged or edited by hand): every line is printable;
// and its views per song, the most heard and the most skipped.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration.h"
#include "velmo/core/text.h"
#include "velmo/library/history.h"

namespace {

using velmo::HistoryTime;

// A configuration in the folder, and its history.db opened.
velmo::PlayHistory history_in(const velmix_test::TempDir& dir) {
  velmix::Config config;
  config.library_config.config_path = dir / "config.json";
  config.library_config.database_path = dir / "songs.db";
  config.library_config.features_version = velmo::FEATURES_VERSION;
  config.library_config.number_cores = 1;
  config.mpd_base_path = dir.path();
  EXPECT_TRUE(config.write());
  auto history = velmo::PlayHistory::open(velmo::PlayHistory::path_beside(config.library_config.database_path));
  EXPECT_TRUE(history);
  return std::move(*history);
}

velmix_test::RunResult run_history(const velmix_test::TempDir& dir, std::vector<std::string> args) {
  velmix_test::RunOptions options;
  options.env = integration::velmix_env({{"TZ", "UTC"}});
  args.insert(args.begin(), {"-c", (dir / "config.json").string(), "history"});
  return velmix_test::run_velmix(args, options);
}

TEST(HistoryCommand, TimesNoCalendarHoldsAreShownAsUnknownAndPathsEscaped) {
  velmix_test::TempDir dir;
  {
    auto history = history_in(dir);
    const struct {
      const char* path;
      long long seconds;
    } rows[] = {
        {"a.ogg", 1767225600},                      // 2026-01-01, a time like any other
        {"future.ogg", 100000000000000000LL},       // some three billion years on
        {"past.ogg", -100000000000000000LL},        // as far back
        {"year10000.ogg", 253402300800LL + 86400},  // just past 9999
        {"esc\x1b[2J.ogg", 1767225600},
    };
    for (const auto& r : rows) {
      ASSERT_TRUE(history.record_play(r.path, HistoryTime(std::chrono::seconds(r.seconds))));
    }
  }
  auto result = run_history(dir, {});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "2026-01-01 00:00:00  played   a.ogg\n"
            "(time unknown)       played   future.ogg\n"
            "(time unknown)       played   past.ogg\n"
            "(time unknown)       played   year10000.ogg\n"
            "2026-01-01 00:00:00  played   " +
                velmo::printable("esc\x1b[2J.ogg") + "\n");
}

// Per song: heard and skipped counted apart, the most first, ties to the
// song played last; a song with none of the kind asked for is not listed.
TEST(HistoryCommand, TopAndSkippedCountEachSongsPlays) {
  velmix_test::TempDir dir;
  {
    auto history = history_in(dir);
    const struct {
      const char* path;
      int minute;
      bool skipped;
    } plays[] = {{"a.ogg", 0, false}, {"a.ogg", 1, false}, {"a.ogg", 2, false}, {"b.ogg", 3, false},
                 {"b.ogg", 4, true},  {"b.ogg", 5, true},  {"c.ogg", 6, true},  {"d.ogg", 7, false},
                 {"d.ogg", 8, false}, {"d.ogg", 9, false}};
    for (const auto& p : plays) {
      auto row = history.record_play(p.path, HistoryTime(std::chrono::seconds(1767225600 + 60 * p.minute)));
      ASSERT_TRUE(row);
      if (p.skipped) {
        ASSERT_TRUE(history.mark_skipped(*row));
      }
    }
  }
  const std::string a = "     3 played      0 skipped  2026-01-01 00:02:00  a.ogg\n";
  const std::string b = "     1 played      2 skipped  2026-01-01 00:05:00  b.ogg\n";
  const std::string c = "     0 played      1 skipped  2026-01-01 00:06:00  c.ogg\n";
  const std::string d = "     3 played      0 skipped  2026-01-01 00:09:00  d.ogg\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a part of it
  } cases[] = {
      {{"--top", "2"}, 0, d + a, ""},
      {{"--top", "10"}, 0, d + a + b, ""},
      {{"--skipped"}, 0, b + c, ""},
      {{"--skipped", "--top", "1"}, 0, b, ""},
      {{"--top", "0"}, 1, "", "--top"},
      {{"--top", "many"}, 1, "", "--top"},
      {{"--top", "2", "--last", "3"}, 1, "", "together"},
  };
  for (const auto& c : cases) {
    auto result = run_history(dir, c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << name << result.err;
    EXPECT_EQ(result.out, c.out) << name;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << name << result.err;
  }
}

}  // namespace
