// The CUE sheet parser: what it returns for the sheets met in practice, what
// it skips, and how it refuses files that are not sheets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support.h"
#include "velmo/cue/cue_parser.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// These tests fix what parse_cue_sheet makes of a text and what read_cue_sheet makes of a file on
// disk. Small builders write the expected CueSheet by hand, so a case is an input text next to the
// whole value it must give. The texts in sheet_cases go straight to the parser. The later tests
// write bytes into a temporary folder and check the limits, the file kinds and the character
// decoding that belong to reading. The kPlain text and plain_sheet are a matched pair used by both
// halves, so a change to one needs the same change in the other.
CueIndex idx(unsigned number, Duration offset) { return {number, offset}; }

// The position defaults to 0 for cases that pass through numbered(), which overwrites it. Cases
// where skipped lines or misplaced tracks matter give the position themselves and do not call
// numbered().
CueTrack track(std::string number, std::optional<std::string> title, std::optional<std::string> performer,
               std::vector<CueIndex> indexes, std::size_t position = 0) {
  return {std::move(number), std::move(title), std::move(performer), std::move(indexes), position};
}

// The sheet with its tracks numbered 1, 2, ... through all its FILE
// entries, as the parser numbers a sheet whose every track is an AUDIO one.
CueSheet numbered(CueSheet sheet) {
  // The counter lives outside the file loop, so it does not restart at a new FILE entry: with two
  // tracks in the first file, the first track of the second gets 3. Tracks in tracks_without_file
  // are not visited.
  std::size_t position = 0;
  for (auto& file : sheet.files) {
    for (auto& t : file.tracks) t.position = ++position;
  }
  return sheet;
}

struct SheetCase {
  const char* name;
  std::string text;
  CueSheet expected;
};

// Lines before FILE describe the sheet, lines after a TRACK describe that track. The two-space
// indents matter too: one case turns each pair of spaces into a tab.
const std::string kPlain =
    "REM GENRE Rock\n"
    "REM DATE 1999\n"
    "PERFORMER \"The Band\"\n"
    "TITLE \"The Album\"\n"
    "FILE \"album side.wav\" WAVE\n"
    "  TRACK 01 AUDIO\n"
    "    TITLE \"One\"\n"
    "    PERFORMER \"Singer\"\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    TITLE \"Two\"\n"
    "    INDEX 01 03:00:00\n";

CueSheet plain_sheet() {
  CueSheet s;
  s.title = "The Album";
  s.performer = "The Band";
  s.rem = {{"GENRE", "Rock"}, {"DATE", "1999"}};
  // INDEX 01 03:00:00 is minutes, seconds and frames, so three minutes or 180 s. Track 02 has no
  // PERFORMER line and stays without one; it does not take over "The Band".
  s.files = {{"album side.wav",
              {track("01", "One", "Singer", {idx(1, 0s)}), track("02", "Two", std::nullopt, {idx(1, 180s)})}}};
  return numbered(s);
}

// The search resumes after the inserted text. Without that step, turning "\n" into "\r\n" would
// find the same "\n" again and never end. An empty pattern would not end either, as it matches at
// every position.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

std::vector<SheetCase> sheet_cases() {
  std::vector<SheetCase> cases;
  cases.push_back({"quoted", kPlain, plain_sheet()});
  cases.push_back({"crlf", replace_all(kPlain, "\n", "\r\n"), plain_sheet()});
  cases.push_back({"lone_cr", replace_all(kPlain, "\n", "\r"), plain_sheet()});
  // The byte order mark stands directly before the first REM, so a parser that kept it would not
  // recognise that keyword and would lose the GENRE entry.
  cases.push_back({"bom", "\xEF\xBB\xBF" + kPlain, plain_sheet()});
  // Only the keywords TRACK and INDEX change case here. The type AUDIO stays in capitals, because
  // a track typed "audio" is not counted, as a later case shows.
  cases.push_back({"lower_case_keywords_and_tabs",
                   replace_all(replace_all(replace_all(kPlain, "TRACK", "track"), "INDEX", "index"), "  ", "\t"),
                   plain_sheet()});
  {
    CueSheet s;
    s.title = "The Album Name";
    s.performer = "Some Band";
    // 01:02:03 is 1 min 2 s and 3 frames of 1/75 s, thus 62 s + 40 ms. The unquoted file name
    // keeps its inner space, with only the last word taken as the type, and the track number stays
    // "1" as written, without padding.
    s.files = {{"side a.flac", {track("1", "First Song", "A Singer", {idx(1, 62s + 40ms)})}}};
    cases.push_back({"unquoted",
                     "TITLE The Album Name\nPERFORMER Some Band  \nFILE side a.flac FLAC\nTRACK 1 AUDIO\n"
                     "TITLE First Song\nPERFORMER A Singer\nINDEX 1 01:02:03\n",
                     numbered(s)});
  }
  {
    // Keys keep their case and their order; REM inside a track is not sheet-level.
    CueSheet s;
    // A key without a value is kept with an empty one, as DISCID shows, while a bare REM adds no
    // entry. Quotes around a value are removed.
    s.rem = {{"GENRE", "Rock"}, {"genre", "jazz"}, {"COMMENT", "ripped with care"}, {"DISCID", ""}};
    s.files = {{"a.wav", {track("01", std::nullopt, std::nullopt, {idx(1, 0s)})}}};
    cases.push_back({"rem_keys",
                     "REM GENRE Rock\nREM genre jazz\nREM COMMENT \"ripped with care\"\nREM DISCID\nREM\n"
                     "FILE a.wav WAVE\nTRACK 01 AUDIO\nREM GENRE Pop\nINDEX 01 00:00:00\n",
                     numbered(s)});
  }
  {
    CueSheet s;
    // Both indexes of track 02 are kept in the order of their lines: 02:50:00 gives 170 s and
    // 03:00:00 gives 180 s. Choosing where the track starts is left to the user of the sheet.
    s.files = {{"a.wav",
                {track("01", std::nullopt, std::nullopt, {idx(1, 0s)}),
                 track("02", std::nullopt, std::nullopt, {idx(0, 170s), idx(1, 180s)})}}};
    cases.push_back({"index_00_before_01",
                     "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 02:50:00\n"
                     "INDEX 01 03:00:00\n",
                     numbered(s)});
  }
  {
    CueSheet s;
    // A track without an INDEX line stays in the list and takes position 2, so the track after it
    // is still number 3.
    s.files = {{"a.wav",
                {track("01", "One", std::nullopt, {idx(1, 0s)}), track("02", "Two", std::nullopt, {}),
                 track("03", "Three", std::nullopt, {idx(1, 60s)})}}};
    cases.push_back({"track_without_index",
                     "FILE a.wav WAVE\nTRACK 01 AUDIO\nTITLE One\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nTITLE Two\n"
                     "TRACK 03 AUDIO\nTITLE Three\nINDEX 01 01:00:00\n",
                     numbered(s)});
  }
  {
    CueSheet s;
    s.title = "Double";
    // The TITLE between the second FILE line and its first TRACK belongs to neither the sheet nor
    // a track, so "Double" must survive it.
    s.files = {{"cd1.flac",
                {track("01", std::nullopt, std::nullopt, {idx(1, 0s)}),
                 track("02", std::nullopt, std::nullopt, {idx(1, 10s)})}},
               {"cd2.flac", {track("03", std::nullopt, std::nullopt, {idx(1, 0s)})}}};
    cases.push_back({"two_files",
                     "TITLE Double\nFILE \"cd1.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
                     "INDEX 01 00:10:00\nFILE \"cd2.flac\" WAVE\nTITLE ignored\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n",
                     numbered(s)});
  }
  {
    // A track before any FILE entry is kept apart, with its position; the
    // sheet-level texts are still read.
    CueSheet s;
    s.title = "No Files";
    s.tracks_without_file = {track("01", "Lost", std::nullopt, {idx(1, 0s)}, 1)};
    cases.push_back({"no_file_entries", "TITLE \"No Files\"\nTRACK 01 AUDIO\nTITLE Lost\nINDEX 01 00:00:00\n", s});
  }
  cases.push_back({"empty", "", CueSheet{}});
  {
    // Unreadable lines are dropped one by one; a TRACK line without a type
    // drops what belongs to it, and the tracks after a FILE line that cannot
    // be read are kept apart, rather than mixed into the entry before.
    CueSheet s;
    // The bare TITLE does not erase "One", and of the INDEX lines with a bad number, a missing
    // field, 60 seconds, 75 frames or a letter none is kept. "TRACK AUDIO" takes no position, so
    // tracks 04 and 05 get 2 and 3. The last offset, 99:59:74, ends in 74/75 s, which rounds to
    // 986'666'667 ns.
    s.files = {{"a.wav", {track("01", "One", std::nullopt, {idx(1, 0s), idx(2, 1s + 13'333'333ns)}, 1)}},
               {"b.wav", {track("05", std::nullopt, std::nullopt, {idx(1, 99min + 59s + 986'666'667ns)}, 3)}}};
    s.tracks_without_file = {track("04", std::nullopt, std::nullopt, {idx(1, 0s)}, 2)};
    cases.push_back({"malformed_lines",
                     "garbage without meaning\n\n   \nCATALOG 0000000000000\nFILE a.wav WAVE\nTRACK 01 AUDIO\n"
                     "TITLE One\nTITLE\nFLAGS DCP\nINDEX 01 00:00:00\nINDEX 03 1:2\nINDEX xx 00:00:00\n"
                     "INDEX 03 00:60:00\nINDEX 03 00:00:75\nINDEX 03 00:0a:00\nINDEX 03\nINDEX 02 00:01:01\n"
                     "TRACK AUDIO\nTITLE Orphan\nINDEX 01 00:05:00\nFILE\nTRACK 04 AUDIO\nINDEX 01 00:00:00\n"
                     "FILE \"b.wav\" WAVE\nTRACK 05 AUDIO\nINDEX 01 99:59:74\n",
                     s});
  }
  {
    // Positions are counted as MPD counts them: every TRACK line of type
    // AUDIO (as written) through the whole sheet, whatever its number says;
    // data tracks and lines with another or no type are not tracks.
    CueSheet s;
    // The skipped tracks also swallow their own lines: "data" and the offsets 4 s and 5 s must not
    // land on track AA before them. Numbers are kept as text, so a repeated "05", the letters "AA"
    // and a value of twenty digits all pass unchanged.
    s.files = {{"a.wav",
                {track("05", "five", std::nullopt, {idx(1, 0s)}, 1), track("AA", "aa", std::nullopt, {idx(1, 2s)}, 2),
                 track("05", "again", std::nullopt, {idx(1, 6s)}, 3)}},
               {"b.wav", {track("99999999999999999999", std::nullopt, std::nullopt, {idx(1, 0s)}, 4)}}};
    cases.push_back({"positions_as_mpd_counts",
                     "FILE a.wav WAVE\nTRACK 05 AUDIO\nTITLE five\nINDEX 01 00:00:00\nTRACK AA AUDIO\nTITLE aa\n"
                     "INDEX 01 00:02:00\nTRACK 03 MODE1/2352\nTITLE data\nINDEX 01 00:04:00\nTRACK 04 audio\n"
                     "INDEX 01 00:05:00\nTRACK 04\nTRACK 05 AUDIO\nTITLE again\nINDEX 01 00:06:00\nFILE b.wav WAVE\n"
                     "TRACK 99999999999999999999 AUDIO\nINDEX 01 00:00:00\n",
                     s});
  }
  {
    CueSheet s;
    // With no closing quote the text runs to the end of the line, less the opening quote and the
    // trailing blanks. A FILE entry without tracks is kept as well.
    s.title = "unclosed quote";
    s.files = {{"a.wav", {}}};
    cases.push_back({"unclosed_quote", "TITLE \"unclosed quote  \nFILE \"a.wav\" WAVE\n", s});
  }
  {
    CueSheet s;
    // Inside quotes a backslash followed by a quote stands for the quote alone. The last quote of
    // a line closes the text even after a backslash, so "Back\" gives Back and one backslash.
    s.title = "First \"quoted\"";
    s.performer = "Back\\";
    s.files = {{"a.wav", {}}};
    cases.push_back(
        {"escaped_quotes", "TITLE \"First \\\"quoted\\\"\"\nPERFORMER \"Back\\\"\nFILE \"a.wav\" WAVE\n", s});
  }
  return cases;
}

TEST(CueParser, ParsesSheets) {
  for (const auto& c : sheet_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cue_sheet(c.text), c.expected);
  }
}

// One frame is 1/75 s: 13'333'333.3 ns rounds down, while two frames, 26'666'666.7 ns, round up.
// Cutting off the fraction, or multiplying an already rounded frame by two, would give 26'666'666.
TEST(CueParser, FrameOffsetsRoundToTheNearestNanosecond) {
  const struct {
    const char* msf;
    Duration expected;
  } cases[] = {
      {"00:00:00", 0ns},           {"00:00:01", 13'333'333ns}, {"00:00:02", 26'666'667ns},
      {"00:00:74", 986'666'667ns}, {"03:00:00", 180s},         {"999999:59:74", 999999min + 59s + 986'666'667ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msf);
    auto sheet = parse_cue_sheet(std::string("FILE a WAVE\nTRACK 1 AUDIO\nINDEX 01 ") + c.msf + "\n");
    // The sizes are asserted first because indexing an empty vector below would be undefined
    // behaviour.
    ASSERT_EQ(sheet.files.size(), 1u);
    ASSERT_EQ(sheet.files[0].tracks.size(), 1u);
    ASSERT_EQ(sheet.files[0].tracks[0].indexes.size(), 1u);
    EXPECT_EQ(sheet.files[0].tracks[0].indexes[0].offset, c.expected);
  }
  // Minutes beyond six digits are refused rather than overflowing later.
  auto sheet = parse_cue_sheet("FILE a WAVE\nTRACK 1 AUDIO\nINDEX 01 9999999:00:00\n");
  EXPECT_TRUE(sheet.files.at(0).tracks.at(0).indexes.empty());
}

TEST(CueParser, ReadsFilesAndRefusesWhatIsNoSheet) {
  velmix_test::TempDir dir;
  const struct {
    const char* name;
    // A std::string, not a C string, since one case holds zero bytes. It is built with its length
    // of 16, without which it would end after "RIFF".
    std::string bytes;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"sheet.cue", kPlain, nullptr},
      {"empty.cue", "", nullptr},
      {"binary.cue", std::string("RIFF\0\0\0\0WAVEfmt ", 16), "NUL byte at offset 4; not a CUE sheet"},
      {"huge.cue", std::string(MAX_CUE_SHEET_BYTES + 1, 'A'), "larger than 4194304 bytes; not a CUE sheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmix_test::write_file(dir / c.name, c.bytes);
    auto sheet = read_cue_sheet(dir / c.name);
    if (c.error) {
      ASSERT_FALSE(sheet.has_value());
      EXPECT_EQ(sheet.error(), c.error);
    } else {
      ASSERT_TRUE(sheet.has_value()) << sheet.error();
      // For plain ASCII bytes, reading must add nothing to parsing, so the parser itself supplies
      // the expected sheet.
      EXPECT_EQ(*sheet, parse_cue_sheet(c.bytes));
    }
  }

  // A sheet just under the limit, all of it lines to skip, still parses.
  velmix_test::write_file(dir / "big.cue", std::string(MAX_CUE_SHEET_BYTES / 2, '\n') + kPlain);
  auto big = read_cue_sheet(dir / "big.cue");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, plain_sheet());

  auto missing = read_cue_sheet(dir / "missing.cue");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  std::filesystem::create_directory(dir / "folder.cue");
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
  // reader therefore has to turn it down without waiting, or the test would hang.
  ASSERT_EQ(mkfifo((dir / "fifo.cue").c_str(), 0600), 0);
  for (const char* name : {"folder.cue", "fifo.cue"}) {
    SCOPED_TRACE(name);
    auto sheet = read_cue_sheet(dir / name);
    ASSERT_FALSE(sheet.has_value());
    EXPECT_EQ(sheet.error(), "not a regular file");
  }
}

// The literal is split after \x93 because a hex escape takes in every hex digit that follows, and
// the "c" of "crème" is one.
TEST(CueParser, ReadsASheetThatIsNotUtf8AsWindows1252) {
  velmix_test::TempDir dir;
  velmix_test::write_file(dir / "latin1.cue",
                          "TITLE \"Caf\xE9 \x93"
                          "cr\xE8me\x94 \x80\x81\"\nFILE \"\xFF.wav\" WAVE\nTRACK 01 AUDIO\n"
                          "PERFORMER \"Bj\xF6rk\"\nINDEX 01 00:00:00\n");
  auto sheet = read_cue_sheet(dir / "latin1.cue");
  ASSERT_TRUE(sheet.has_value());
  // Bytes 93 and 94 are the curly quotes and 80 is the euro sign in Windows-1252. Byte 81 has no
  // character there and becomes U+FFFD.
  EXPECT_EQ(sheet->title, "Caf\u00E9 \u201Ccr\u00E8me\u201D \u20AC\uFFFD");
  ASSERT_EQ(sheet->files.size(), 1u);
  // The file name keeps its bytes: they name the file on disk.
  EXPECT_EQ(sheet->files[0].name, "\xFF.wav");
  ASSERT_EQ(sheet->files[0].tracks.size(), 1u);
  EXPECT_EQ(sheet->files[0].tracks[0].performer, "Bj\u00F6rk");

  // A sheet in UTF-8 is read as it is.
  velmix_test::write_file(dir / "utf8.cue", "TITLE \"Caf\u00E9 \u20AC\"\nFILE a.wav WAVE\n");
  auto utf8 = read_cue_sheet(dir / "utf8.cue");
  ASSERT_TRUE(utf8.has_value());
  // Taken as Windows-1252, the two bytes C3 A9 of "é" would come out as two characters, so this
  // fails if the fallback is applied to valid UTF-8.
  EXPECT_EQ(utf8->title, "Caf\u00E9 \u20AC");
}

}  // namespace
