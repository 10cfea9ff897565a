// velmix history over a history.db with rows the service would write and
// rows it never would (damaged or edited by hand): every line is printable.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration.h"
#include "velmo/core/text.h"
#include "velmo/library/history.h"

namespace {

using velmo::HistoryTime;

TEST(HistoryCommand, TimesNoCalendarHoldsAreShownAsUnknownAndPathsEscaped) {
  velmix_test::TempDir dir;
  velmix::Config config;
  config.library_config.config_path = dir / "config.json";
  config.library_config.database_path = dir / "songs.db";
  config.library_config.features_version = velmo::FEATURES_VERSION;
  config.library_config.number_cores = 1;
  config.mpd_base_path = dir.path();
  ASSERT_TRUE(config.write());
  {
    auto history = velmo::PlayHistory::open(velmo::PlayHistory::path_beside(config.library_config.database_path));
    ASSERT_TRUE(history);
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
      ASSERT_TRUE(history->record_play(r.path, HistoryTime(std::chrono::seconds(r.seconds))));
    }
  }
  velmix_test::RunOptions options;
  options.env = integration::velmix_env({{"TZ", "UTC"}});
  auto result = velmix_test::run_velmix({"-c", (dir / "config.json").string(), "history"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "2026-01-01 00:00:00  played   a.ogg\n"
            "(time unknown)       played   future.ogg\n"
            "(time unknown)       played   past.ogg\n"
            "(time unknown)       played   year10000.ogg\n"
            "2026-01-01 00:00:00  played   " +
                velmo::printable("esc\x1b[2J.ogg") + "\n");
}

}  // namespace
