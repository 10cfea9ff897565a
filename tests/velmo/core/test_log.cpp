#include <gtest/gtest.h>

#include "velmo/core/log.h"

namespace {

struct FilterCase {
  const char* filter;
  const char* target;
  spdlog::level::level_enum shown;  // the lowest level that is shown
};

TEST(Logging, FilterDirectives) {
  const FilterCase cases[] = {
      {"warn", "velmo_audio::library", spdlog::level::warn},
      {"info", "velmix", spdlog::level::info},
      {"velmo_audio::library=info", "velmo_audio::library", spdlog::level::info},
      {"velmo_audio::library=info", "velmix", spdlog::level::off},
      {"warn,velmo_audio=info", "velmo_audio::song::decoder", spdlog::level::info},
      {"warn,velmo_audio=info", "velmo_audiox", spdlog::level::warn},
      {"error,velmo_audio::song=info,velmo_audio::song::decoder=off", "velmo_audio::song::decoder::ffmpeg",
       spdlog::level::off},
      {"bogus-level-words", "velmix", spdlog::level::off},
      {"", "velmix", spdlog::level::warn},
  };
  for (const auto& c : cases) {
    velmo::init_logging(c.filter, "never");
    EXPECT_EQ(velmo::logger(c.target).level(), c.shown) << c.filter << " / " << c.target;
  }
  velmo::init_logging("warn", "never");
}

}  // namespace
