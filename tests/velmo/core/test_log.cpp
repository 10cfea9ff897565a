/*
 * Checks logging set-up from two sides: the level a filter text gives a logger target, and the
 * bytes a logged message puts on standard error. The filter set by init_logging is shared by the
 * loggers fetched afterwards, so the tests set it again before each check and end with "warn" and
 * no colours. The second test points the standard error descriptor at a temporary file while it
 * logs, then reads that file back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "velmo/core/log.h"

namespace {

struct FilterCase {
  const char* filter;
  const char* target;
  spdlog::level::level_enum shown;  // the lowest level that is shown
};

TEST(Logging, FilterDirectives) {
  // A directive matches whole :: segments: under "warn,velmo_audio=info" the target velmo_audiox
  // keeps warn. Where several match, the longest one decides.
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

namespace {

// A record's message reaches standard error with its control characters as
// escapes, with and without the colours the sink adds itself.
TEST(Logging, RecordsShowControlCharactersAsEscapes) {
  for (const char* style : {"never", "always"}) {
    SCOPED_TRACE(style);
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    velmo::init_logging("warn", style);
    velmo::logger("velmix").warn("song '{}' failed", "a\x1b]2;owned\x07\x1b[2J\xC3\xA9");
    velmo::logger("velmix").flush();
    // Text still buffered when the descriptor is put back would miss the capture.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    velmo::init_logging("warn", "never");

    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    EXPECT_NE(text.find("song 'a\\u{1b}]2;owned\\u{7}\\u{1b}[2J\xC3\xA9' failed"), std::string::npos) << text;
    // With "always" the sink adds escapes of its own, so the search is for the message's raw
    // sequences, not for a bare ESC.
    EXPECT_EQ(text.find("\x1b]"), std::string::npos) << text;
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos) << text;
  }
}

}  // namespace
