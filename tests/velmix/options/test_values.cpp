// The values options take, each kind read by one parser: a table of the
// texts each option refuses and the exact message, and of what it accepts.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velmix/options/distance.h"
#include "velmix/options/number.h"
#include "velmix/options/settings.h"

namespace {

using velmix::Result;

// Reads `text` and gives the error message, or "" when the value is taken.
using Reader = std::function<std::string(const std::string&)>;

// Checks the option parsers through a table of refused texts with their full messages, then
// through the values they accept. Each parser is wrapped as a Reader, so one loop can run them all
// although their result types differ. message_of makes this possible by reducing any Result to its
// error message, or to an empty text on success. The helpers rule, excluded and autoqueue build a
// Reader from a pointer to the field that the text goes into.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// Only the chosen field is set in a new RuleArgs, so an error can come only from this text. The
// text goes through parse_rule_options as a whole, which also checks that the field is tied to the
// right option name.
Reader rule(std::optional<std::string> velmix::RuleArgs::*field) {
  // The member pointer is captured by value, because the Reader is called after this function has
  // returned.
  return [field](const std::string& text) {
    velmix::RuleArgs args;
    args.*field = text;
    return message_of(velmix::parse_rule_options(args));
  };
}

// For the options that can be repeated: the text becomes the one entry of the list. An empty entry
// is refused, whereas an empty list just means that the option was not given.
Reader excluded(std::vector<std::string> velmix::RuleArgs::*field) {
  return [field](const std::string& text) {
    velmix::RuleArgs args;
    (args.*field).push_back(text);
    return message_of(velmix::parse_rule_options(args));
  };
}

// There is no configuration here, so the value and the error can only come from the command line.
// The messages differ by how far the text got: 2.5 reads as a number and is shown without quotes
// as out of range, while 'three' and '1e3' do not read as numbers and are quoted.
Reader autoqueue(std::optional<std::string> velmix::AutoqueueArgs::*field) {
  return [field](const std::string& text) {
    velmix::AutoqueueArgs args;
    args.*field = text;
    return message_of(velmix::resolve_settings(std::nullopt, args));
  };
}

// Each bad size gets this same message, which does not repeat the text given.
const std::string kMemory =
    "error happened with the music library provider - Memory size must be a positive number of bytes, optionally "
    "followed by K, M, G or T (for example 2G)";

TEST(OptionValues, EachBadValueIsRefusedWithItsMessage) {
  const Reader length = [](const std::string& t) {
    return message_of(velmix::parse_option_number("PLAYLIST_LENGTH", t, 0, SIZE_MAX));
  };
  const Reader cores = [](const std::string& t) { return message_of(velmix::parse_number_cores(t)); };
  // 99999999999T shows the overflow: the digits alone fit in 64 bits, but times 2 to the power of
  // 40 they do not.
  const Reader memory = [](const std::string& t) { return message_of(velmix::parse_memory_size(t)); };
  // The 9 is the upper limit passed in. A number outside 1 to 9 and a text that is no number get
  // different messages, as the rows for 10 and x show.
  const Reader choices = [](const std::string& t) { return message_of(velmix::parse_number_choices(t, 9)); };
  const Reader last = [](const std::string& t) { return message_of(velmix::parse_history_last(t)); };
  const struct {
    const char* option;
    Reader read;
    std::string text;
    std::string message;
  } cases[] = {
      {"PLAYLIST_LENGTH", length, "abc", "PLAYLIST_LENGTH must be a whole number, not 'abc'."},
      {"PLAYLIST_LENGTH", length, "-1", "PLAYLIST_LENGTH must be a whole number, not '-1'."},
      {"PLAYLIST_LENGTH", length, "1.5", "PLAYLIST_LENGTH must be a whole number, not '1.5'."},
      {"PLAYLIST_LENGTH", length, "+", "PLAYLIST_LENGTH must be a whole number, not '+'."},
      {"PLAYLIST_LENGTH", length, "99999999999999999999",
       "PLAYLIST_LENGTH must be a whole number, not '99999999999999999999'."},
      {"PLAYLIST_LENGTH", length, "5\x1b", "PLAYLIST_LENGTH must be a whole number, not '5\\u{1b}'."},
      {"PLAYLIST_LENGTH", length, "", "The value given to PLAYLIST_LENGTH is empty: give a whole number."},
      {"--number-cores", cores, "0", "--number-cores must be a whole number from 1 to 1024, not '0'."},
      {"--number-cores", cores, "1025", "--number-cores must be a whole number from 1 to 1024, not '1025'."},
      {"--number-cores", cores, "", "The value given to --number-cores is empty: give a whole number from 1 to 1024."},
      {"--max-memory", memory, "0", kMemory},
      {"--max-memory", memory, "0G", kMemory},
      {"--max-memory", memory, "1.5G", kMemory},
      {"--max-memory", memory, "2X", kMemory},
      {"--max-memory", memory, "2GG", kMemory},
      {"--max-memory", memory, "2 G", kMemory},
      {"--max-memory", memory, "", kMemory},
      {"--max-memory", memory, "99999999999T", kMemory},
      {"--number-choices", choices, "0", "The number of choices must be between 1 and 9, not 0."},
      {"--number-choices", choices, "10", "The number of choices must be between 1 and 9, not 10."},
      {"--number-choices", choices, "x", "--number-choices must be a whole number from 1 to 9, not 'x'."},
      {"--last", last, "0", "invalid value for --last: '0', expected a whole number from 1"},
      {"--last", last, "ten", "invalid value for --last: 'ten', expected a whole number from 1"},
      {"--artist-gap", rule(&velmix::RuleArgs::artist_gap), "-1",
       "--artist-gap must be a whole number of songs from 0 on, not '-1'."},
      {"--album-gap", rule(&velmix::RuleArgs::album_gap), "two",
       "--album-gap must be a whole number of songs from 0 on, not 'two'."},
      {"--variety", rule(&velmix::RuleArgs::variety), "0",
       "--variety must be a whole number of songs from 1 on, not '0'."},
      {"--random-seed", rule(&velmix::RuleArgs::random_seed), "1.5",
       "--random-seed must be a whole number, not '1.5'."},
      {"--min-duration", rule(&velmix::RuleArgs::min_duration), "x",
       "--min-duration must be a number of seconds from 0 on, not 'x'."},
      {"--max-duration", rule(&velmix::RuleArgs::max_duration), "-0",
       "--max-duration must be a number of seconds from 0 on, not '-0'."},
      {"--max-duration", rule(&velmix::RuleArgs::max_duration), "1e3",
       "--max-duration must be a number of seconds from 0 on, not '1e3'."},
      {"--max-duration", rule(&velmix::RuleArgs::max_duration), "inf",
       "--max-duration must be a number of seconds from 0 on, not 'inf'."},
      {"--max-duration", rule(&velmix::RuleArgs::max_duration), " 5",
       "--max-duration must be a number of seconds from 0 on, not ' 5'."},
      {"--exclude-artist", excluded(&velmix::RuleArgs::exclude_artist), "",
       "--exclude-artist needs a name, not an empty text."},
      {"--exclude-path", excluded(&velmix::RuleArgs::exclude_path), "",
       "--exclude-path needs a name, not an empty text."},
      {"--ahead", autoqueue(&velmix::AutoqueueArgs::ahead), "0",
       "invalid value for --ahead: 0, expected a whole number from 1 to 4294967295"},
      {"--ahead", autoqueue(&velmix::AutoqueueArgs::ahead), "2.5",
       "invalid value for --ahead: 2.5, expected a whole number from 1 to 4294967295"},
      {"--ahead", autoqueue(&velmix::AutoqueueArgs::ahead), "-1",
       "invalid value for --ahead: -1.0, expected a whole number from 1 to 4294967295"},
      {"--ahead", autoqueue(&velmix::AutoqueueArgs::ahead), "three",
       "invalid value for --ahead: 'three', expected a number"},
      {"--debounce", autoqueue(&velmix::AutoqueueArgs::debounce), "soon",
       "invalid value for --debounce: 'soon', expected a number"},
      {"--debounce", autoqueue(&velmix::AutoqueueArgs::debounce), "0x10",
       "invalid value for --debounce: '0x10', expected a number"},
      {"--debounce", autoqueue(&velmix::AutoqueueArgs::debounce), "1e3",
       "invalid value for --debounce: '1e3', expected a number"},
      {"--history", autoqueue(&velmix::AutoqueueArgs::history), "-2",
       "invalid value for --history: -2.0, expected a number from 0 to 8784"},
      {"--history-songs", autoqueue(&velmix::AutoqueueArgs::history_songs), "x",
       "invalid value for --history-songs: 'x', expected a number"},
      {"--distance", autoqueue(&velmix::AutoqueueArgs::distance), "Cosine",
       "invalid value for --distance: 'Cosine', expected euclidean or cosine"},
  };
  for (const auto& c : cases) {
    // A value that is wrongly accepted gives an empty text, which differs from each message in the
    // table. EXPECT lets the loop go on, so one run reports all failing rows.
    EXPECT_EQ(c.read(c.text), c.message) << c.option << " '" << c.text << "'";
  }
}

TEST(OptionValues, WhatEachKindAccepts) {
  // A leading plus is allowed before digits; the table above refuses a plus alone.
  EXPECT_EQ(velmix::parse_option_number("PLAYLIST_LENGTH", "+5", 0, SIZE_MAX).value(), 5u);
  EXPECT_EQ(velmix::parse_number_cores(std::string("1024")).value(), 1024u);
  // An option that was not given is no error: the result succeeds and holds an empty optional.
  EXPECT_EQ(velmix::parse_number_cores(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(velmix::parse_number_choices("9", 9).value(), 9u);
  EXPECT_EQ(velmix::parse_history_last("+3").value(), 3u);
  EXPECT_EQ(velmix::parse_seconds("--min-duration", std::string("90.5")).value(), 90.5);
  // No digit is needed before the decimal point, and a plus may precede it.
  EXPECT_EQ(velmix::parse_seconds("--min-duration", std::string("+.5")).value(), 0.5);
  EXPECT_EQ(velmix::parse_seconds("--min-duration", std::nullopt).value(), std::nullopt);
  // The largest 64-bit number must come through exactly, which rules out reading it by way of a
  // double.
  EXPECT_EQ(velmix::parse_count("--random-seed", std::string("18446744073709551615"), 0, "a whole number").value(),
            UINT64_MAX);
  EXPECT_EQ(velmix::distance_named("cosine"), velmix::Distance::Cosine);
  EXPECT_EQ(velmix::distance_named("euclidean"), velmix::Distance::Euclidean);
  // Names are matched by exact case, and no match gives an empty optional instead of falling back
  // to a default.
  EXPECT_EQ(velmix::distance_named("Euclidean"), std::nullopt);
  EXPECT_EQ(velmix::distance_named(""), std::nullopt);
}

// Units are powers of 1024, so 512M is 512 times 1048576, or 536870912 bytes. Case does not
// matter, and the letter may be followed by B or iB: 2G and 2gb are the same, as are 512M and
// 512MiB. A number without a unit, or with B alone, counts bytes.
TEST(OptionValues, MemorySizesInBytesOrWithAUnit) {
  const struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"1500000000", 1500000000}, {"1", 1},           {"512B", 512},       {"4k", 4096},       {"512M", 512ull << 20},
      {"512MiB", 512ull << 20},   {"2G", 2ull << 30}, {"2gb", 2ull << 30}, {"1T", 1ull << 40},
  };
  for (const auto& c : cases) {
    auto parsed = velmix::parse_memory_size(std::string(c.text));
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.bytes) << c.text;
  }
  auto none = velmix::parse_memory_size(std::nullopt);
  ASSERT_TRUE(none);
  // The parse succeeds and the optional inside is empty, so the caller can tell that no limit was
  // given.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
