/*
 * Pins down the text forms and value semantics of the song model: how feature floats, analyses,
 * errors, UTF-8 text and paths are written out, and that copies share no storage. Most checks are
 * tables of input and exact expected text, so a change of layout fails on the case that shows it.
 * The UTF-8 tests build on one another: broken bytes are replaced first, then control characters
 * are escaped in the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmo/core/error.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

using namespace velmo;

namespace {

struct FormatCase {
  float value;
  const char* text;
};

TEST(FormatFeature, ShortestRoundTripWithRustLikeLayout) {
  // Plain decimals run from 1e-4 up to below 1e16, with ".0" added to whole numbers; outside that
  // range the exponent form is used, without a ".0". So 1e-4 is "0.0001" but 9.9e-5 stays
  // "9.9e-5", and 1e15 is written out while 1e16 is not.
  const FormatCase cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-1.0f, "-1.0"},
      {0.5f, "0.5"},
      {-0.25f, "-0.25"},
      {0.1f, "0.1"},
      {0.21359223f, "0.21359223"},
      {123.0f, "123.0"},
      {1e-4f, "0.0001"},
      {9.9e-5f, "9.9e-5"},
      {1e-5f, "1e-5"},
      {-3.5e-7f, "-3.5e-7"},
      {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"},
      {1.5e16f, "1.5e16"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "NaN"},
  };
  for (const auto& c : cases) {
    // Comparing texts tells -0.0 from 0.0 and lets NaN be checked, which equals nothing as a
    // float.
    EXPECT_EQ(format_feature(c.value), c.text) << "value " << c.value;
  }
}

TEST(FormatFeature, ReadsBackAsTheSameFloat) {
  // The list includes the largest finite float and the smallest normal one, where lost digits
  // would read back as another value.
  for (float v : {0.38888896f, -0.8842592f, 0.86624587f, 3.4028235e38f, 1.17549435e-38f, 0.3f}) {
    EXPECT_EQ(std::strtof(format_feature(v).c_str(), nullptr), v) << format_feature(v);
  }
}

TEST(Analysis, TextFormOfZeros) {
  Analysis a;
  std::string text = a.to_string();
  EXPECT_TRUE(text.starts_with("Analysis { Tempo: 0.0, Zcr: 0.0, MeanSpectralCentroid: 0.0,")) << text;
  std::string list = "[";
  for (int i = 0; i < 20; ++i) list += i ? ", 0.0" : "0.0";
  list += "]";
  EXPECT_TRUE(text.ends_with("Chroma9: 0.0, Chroma10: 0.0 } /* " + list + " */")) << text;
}

TEST(Analysis, FromValuesKeepsOrderAndRefusesOtherCounts) {
  std::vector<float> values(20);
  // Value i is i / 10, so the first slot must read 0.0 and the last 19 / 10 = 1.9.
  for (int i = 0; i < 20; ++i) values[i] = static_cast<float>(i) / 10.0f;
  auto a = Analysis::from_values(values);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[AnalysisIndex::Tempo], 0.0f);
  EXPECT_EQ((*a)[AnalysisIndex::Chroma10], 1.9f);
  EXPECT_FALSE(Analysis::from_values(std::vector<float>(19)));
  EXPECT_FALSE(Analysis::from_values(std::vector<float>(21)));
}

TEST(Analysis, CopiesAreIndependent) {
  std::array<float, NUMBER_FEATURES> values{};
  for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) values[i] = static_cast<float>(i);
  Analysis a(values);
  std::array<float, NUMBER_FEATURES> vec = a.values();
  auto arr = a.as_arr1();
  ASSERT_EQ(vec.size(), NUMBER_FEATURES);
  ASSERT_EQ(static_cast<std::size_t>(arr.size()), NUMBER_FEATURES);
  for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) EXPECT_EQ(vec[i], arr(static_cast<Eigen::Index>(i)));
  // One slot is changed through each copy; storage shared with the analysis would show up as 42 in
  // slot 0 or 1 below.
  vec[0] = 42.0f;
  arr(1) = 42.0f;
  EXPECT_EQ(a.at(0), 0.0f);
  EXPECT_EQ(a.at(1), 1.0f);
}

TEST(VelmoError, TextForms) {
  // Analysis and decoding errors join the two parts with an en dash (U+2013), provider errors with
  // a plain hyphen.
  EXPECT_EQ(VelmoError::analysis("empty or too short song.").to_string(),
            "error happened while analyzing file \u2013 empty or too short song.");
  EXPECT_EQ(VelmoError::decoding("empty or too short song.").to_string(),
            "error happened while decoding file \u2013 empty or too short song.");
  EXPECT_EQ(VelmoError::provider("Number of cores must be positive").to_string(),
            "error happened with the music library provider - Number of cores must be positive");
}

TEST(Song, CopyKeepsCueInfo) {
  Song with;
  with.cue_info = CueInfo{"/m/a.cue", "/m/a.flac"};
  Song copy = with;
  ASSERT_TRUE(copy.cue_info);
  EXPECT_EQ(copy.cue_info->cue_path, "/m/a.cue");
  EXPECT_EQ(copy.cue_info->audio_file_path, "/m/a.flac");
  EXPECT_FALSE(Song{}.cue_info.has_value());
}

TEST(Utf8, LossyReplacementAndQuotedForm) {
  EXPECT_EQ(to_utf8_lossy("abc"), "abc");
  EXPECT_EQ(to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because a hex escape takes every hex digit that follows, and the letter b
  // is one.
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  // The quoted form keeps an invalid byte readable as \xFF, where the lossy form would turn it
  // into U+FFFD.
  EXPECT_EQ(path_to_quoted("/m/a \"b\"\\c\n\xFF.mp3"), "\"/m/a \\\"b\\\"\\\\c\\n\\xFF.mp3\"");
}

// Each broken sequence becomes one U+FFFD per maximal invalid part, the
// practice the Unicode standard recommends (and Python's "replace" follows).
TEST(Utf8, ReplacementOfBrokenSequences) {
  // Bytes that begin a possible character count as one part: F0 9F 98 lacks only its last byte and
  // gives one mark. ED A0 would start a surrogate, so A0 cannot belong to ED and the three bytes
  // give three marks.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9\xC3", "caf\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_utf8_lossy(in), out);
    // Valid input has to come back unchanged, so a case may not be both valid and altered.
    EXPECT_FALSE(is_valid_utf8(in) && in != out);
  }
}

}  // namespace

// Control characters become visible escapes; everything else, UTF-8 whose
// bytes lie in the C1 range included, is kept as it is.
TEST(Utf8, PrintableForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // C1 controls are found as characters, not bytes: C2 9B is U+009B and is escaped, while C2 A0
  // lies just past the range and stays. The NUL case passes its length of 4, since a plain C
  // string would end after the first letter.
  const Case cases[] = {
      {"plain text", "/music/a b/c.flac", "/music/a b/c.flac"},
      {"UTF-8 and backslashes", "caf\xC3\xA9 \\ \xE2\x80\xA6 \xF0\x9F\x8E\xB5",
       "caf\xC3\xA9 \\ \xE2\x80\xA6 \xF0\x9F\x8E\xB5"},
      {"title and clear-screen sequences", "\x1b]2;owned\x07\x1b[2J", "\\u{1b}]2;owned\\u{7}\\u{1b}[2J"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
      {"C1 controls",
       "\xC2\x9B"
       "2J\xC2\x80\xC2\x9F",
       "\\u{9b}2J\\u{80}\\u{9f}"},
      {"no-break space is no control",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"a lone C1 byte is invalid UTF-8",
       "\x9B"
       "2J",
       "\xEF\xBF\xBD"
       "2J"},
      {"invalid bytes beside controls", "\xFF\x1b", "\xEF\xBF\xBD\\u{1b}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.name;
    // Backslashes are left alone, so escapes made by the first pass survive a second one
    // unchanged.
    EXPECT_EQ(printable(printable(c.text)), c.shown) << c.name << ": shown twice";
  }
  EXPECT_EQ(path_to_quoted("/m/\xC2\x9B\x1b.mp3"), "\"/m/\\u{9b}\\u{1b}.mp3\"");
}
