// The progress bar: the line it renders, the templates it refuses, and what
// it writes on a terminal and off one.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "support.h"
#include "velmo/core/log.h"
#include "velmo/core/progress.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmo::ProgressBar;

// Apart from the message the line takes 68 columns while the numbers fit their fields: 11 for the
// time and its space, 40 for the bar, and 17 for the two numbers with their separators.
constexpr std::string_view STYLE = "[{elapsed_precise}] {bar:40} {pos:>7}/{len:7} {wide_msg}";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// One rendering case. A width of 0 leaves the message uncut; other widths limit the message but do
// not shorten what stands before it.
struct Line {
  std::string name;
  uint64_t length, position;
  std::string message;
  std::chrono::nanoseconds elapsed;
  std::size_t width;
  std::string expected;
};

TEST(ProgressBar, RendersTheTemplate) {
  const std::string idle = repeat('-', 40);
  // The cell being worked on is drawn with the second bar character, here also '#'. So 5 of 10
  // fills 20 cells and adds one, making 21, and 1 of 3 fills 13 and adds one. At a width of 80 the
  // message gets 80 - 68 = 12 columns: the accented letter, counted as one column though it is two
  // bytes, and 11 x's.
  const std::vector<Line> cases = {
      {"Start", 10, 0, "", 0s, 0, "[00:00:00] " + idle + "       0/10      "},
      {"Half", 10, 5, "Analyzing /a.flac", 61s, 0,
       "[00:01:01] " + repeat('#', 21) + repeat('-', 19) + "       5/10      Analyzing /a.flac"},
      {"OneStep", 3, 1, "", 3725s, 0, "[01:02:05] " + repeat('#', 14) + repeat('-', 26) + "       1/3       "},
      {"Full", 10, 10, "done", 100h, 0, "[100:00:00] " + repeat('#', 40) + "      10/10      done"},
      {"PastTheEnd", 1, 12, "", 0s, 0, "[00:00:00] " + repeat('#', 40) + "      12/1       "},
      {"LongNumbers", 12345678, 1234567, "", 0s, 0,
       "[00:00:00] " + repeat('#', 4) + repeat('-', 36) + " 1234567/12345678 "},
      {"MessageCutToWidth", 10, 0, "\u00e9" + repeat('x', 100), 0s, 80,
       "[00:00:00] " + idle + "       0/10      \u00e9" + repeat('x', 11)},
      {"NoRoomForTheMessage", 10, 0, "abc", 0s, 20, "[00:00:00] " + idle + "       0/10      "},
  };
  for (const auto& c : cases) {
    // No descriptor is needed, because render returns the line as text and takes the elapsed time
    // and width as arguments.
    auto bar = ProgressBar::create_on(-1, c.length, STYLE, "##-");
    ASSERT_TRUE(bar) << c.name;
    bar->inc(c.position);
    bar->set_message(c.message);
    EXPECT_EQ(bar->render(c.elapsed, c.width), c.expected) << c.name;
  }
}

TEST(ProgressBar, OtherKeysAndCharacters) {
  auto bar = ProgressBar::create_on(-1, 4, "{bar:8}|{percent:^5}|{msg:>4}|{pos:<3}|", "\u2588\u2592\u2591");
  ASSERT_TRUE(bar);
  bar->inc(1);
  bar->set_message("ab");
  // One of 4 steps over 8 cells gives two full cells, one current and five empty. Centring "25" in
  // 5 columns leaves 3 spaces, and the odd one goes to the right.
  EXPECT_EQ(bar->render(0s, 0), "\u2588\u2588\u2592\u2591\u2591\u2591\u2591\u2591| 25  |  ab|1  |");
}

// The time left shows once 5 % is done, from the pace so far, until the end.
TEST(ProgressBar, TheTimeLeftShowsOnceAFewPercentAreDone) {
  // The estimate is elapsed time times steps left over steps done: 50 s * 95 / 5 = 950 s, shown as
  // 00:15:50. Fractions round up, so 3 s * 1 / 2 = 1.5 s shows as 2 s. When no estimate is shown,
  // " left " goes with it and the message follows directly.
  const std::vector<Line> cases = {
      {"NotYet", 100, 4, "", 40s, 0, "[00:00:40] a"},
      {"FivePercent", 100, 5, "", 50s, 0, "[00:00:50] 00:15:50 left a"},
      {"Half", 10, 5, "", 61s, 0, "[00:01:01] 00:01:01 left a"},
      {"RoundedUp", 3, 2, "", 3s, 0, "[00:00:03] 00:00:02 left a"},
      {"Done", 10, 10, "", 61s, 0, "[00:01:01] a"},
      {"NoLength", 0, 0, "", 5s, 0, "[00:00:05] a"},
  };
  for (const auto& c : cases) {
    auto bar = ProgressBar::create_on(-1, c.length, "[{elapsed_precise}] {eta}{msg}", "##-");
    ASSERT_TRUE(bar) << c.name;
    bar->inc(c.position);
    bar->set_message("a");
    EXPECT_EQ(bar->render(c.elapsed, c.width), c.expected) << c.name;
  }
}

TEST(ProgressBar, RefusesBadTemplates) {
  // Refused are unknown keys, unpaired braces, an alignment without a width, a style suffix, and a
  // bar set of one character or none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{nope}", "##-"},  {"{bar", "##-"},         {"bar}", "##-"}, {"{pos:x7}", "##-"},
      {"{pos:>}", "##-"}, {"{bar:40.red}", "##-"}, {"{bar}", "#"},  {"{bar}", ""},
  };
  for (const auto& [tmpl, chars] : cases) {
    EXPECT_FALSE(ProgressBar::create_on(-1, 1, tmpl, chars)) << tmpl << " " << chars;
  }
  // The same call with a good template succeeds, so the refusals above come from the template or
  // the characters.
  EXPECT_TRUE(ProgressBar::create_on(-1, 1, STYLE, "##-"));
}

TEST(ProgressBar, HiddenTakesEveryCallAndDrawsNothing) {
  ProgressBar bar = ProgressBar::hidden();
  bar.set_message("x");
  bar.inc(3);
  bar.suspend([] {});
  bar.finish_with_message("done");
  EXPECT_TRUE(bar.is_hidden());
  EXPECT_EQ(bar.render(0s, 0), "");
}

// Off a terminal a long run writes one line, at the end.
TEST(ProgressBar, OffATerminalWritesOnlyTheFinalLine) {
  velmix_test::TempDir dir;
  int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    auto bar = ProgressBar::create_on(fd, 5000, STYLE, "##-");
    ASSERT_TRUE(bar);
    // 5000 updates and a suspend would leave many lines if any of them drew; the count below
    // allows just the one from the finish.
    for (int i = 0; i < 5000; ++i) {
      bar->set_message("Analyzing /music/" + std::to_string(i));
      bar->inc(1);
    }
    bar->suspend([] {});
    bar->finish_with_message("Analyzed 5000 song(s) successfully. 0 Failure(s).");
  }
  close(fd);
  std::string out = velmix_test::read_file(dir / "out");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_THAT(out, ::testing::EndsWith("   5000/5000    Analyzed 5000 song(s) successfully. 0 Failure(s).\n"));
}

// On a terminal the line is drawn in place and ended by the finish.
TEST(ProgressBar, OnATerminalRedrawsInPlace) {
  int master = -1, slave = -1;
  winsize size{};
  // 200 columns hold the 68 fixed ones and the longest message here, so nothing is cut and the
  // texts can be searched for whole.
  size.ws_col = 200;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  {
    auto bar = ProgressBar::create_on(slave, 3, STYLE, "##-");
    ASSERT_TRUE(bar);
    bar->set_message("Analyzing /a.flac");
    bar->inc(1);
    bar->suspend([] {});
    bar->inc(2);
    bar->finish_with_message("Analyzed 3 song(s) successfully. 0 Failure(s).");
  }
  close(slave);
  std::string out;
  char buf[4096];
  // With the slave side closed, read fails once the buffered output is used up, and that ends the
  // loop. With the slave still open it would wait for more.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(master);
  EXPECT_THAT(out, ::testing::StartsWith("\r[00:00:00] "));
  EXPECT_THAT(out, HasSubstr("Analyzing /a.flac\x1b[K"));
  EXPECT_THAT(out, HasSubstr("\r\x1b[K"));  // cleared for what suspend ran
  // The bar ends its line with a line feed alone; the terminal's output processing puts the
  // carriage return before it.
  EXPECT_THAT(out, ::testing::EndsWith("      3/3       Analyzed 3 song(s) successfully. 0 Failure(s).\x1b[K\r\n"));
}

// A record logged to standard error while the bar shows there never lands
// on the bar's line: the line is cleared, the record written, and the bar
// drawn again under it.
TEST(ProgressBar, ALogRecordClearsTheLineAndTheBarIsDrawnAgain) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(dup2(slave, STDERR_FILENO), STDERR_FILENO);
  {
    // The bar and the logger now write to the same terminal, which is the condition for the record
    // to clear the bar's line first.
    auto bar = ProgressBar::create_on(STDERR_FILENO, 3, STYLE, "##-");
    ASSERT_TRUE(bar);
    bar->set_message("Analyzing /a.flac");
    bar->inc(1);
    velmo::logger("velmo_test::progress").warn("a record about /a.flac");
    bar->inc(2);
    bar->finish_with_message("done");
    velmo::logger("velmo_test::progress").warn("after the bar");
  }
  // Standard error is a second handle on the slave side, so it has to be put back as well before
  // the read loop can come to an end.
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(slave);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(master);

  const auto record = out.find("a record about /a.flac");
  ASSERT_NE(record, std::string::npos) << out;
  // The bar's line, then cleared, then the record on a line of its own.
  const auto line_start = out.rfind('\r', record);
  ASSERT_NE(line_start, std::string::npos);
  // The last carriage return before the record must be the one that clears the line, with no bar
  // drawn between the two.
  EXPECT_EQ(out.substr(line_start, 4), "\r\x1b[K") << out;
  EXPECT_THAT(out.substr(0, line_start), HasSubstr("Analyzing /a.flac\x1b[K"));
  // Drawn again right after the record's line.
  const auto record_end = out.find('\n', record);
  ASSERT_NE(record_end, std::string::npos);
  EXPECT_EQ(out.substr(record_end + 1, 11), "\r[00:00:00]") << out;
  // Once the bar is done, records are written as they are.
  const auto after = out.find("after the bar");
  ASSERT_NE(after, std::string::npos);
  // The record's opening bracket follows the finished line at once, so no clearing sequence is
  // written for a bar that is done.
  EXPECT_THAT(out.substr(0, after), HasSubstr("done\x1b[K\r\n["));
}

}  // namespace
