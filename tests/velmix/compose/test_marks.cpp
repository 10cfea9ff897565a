// The songs' ratings and likes read from a real MPD's sticker database.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mpd_server.h"
#include "support.h"
#include "velmix/mpd/client.h"
#include "velmix/compose/marks.h"

namespace {

using velmix::MpdClient;
using velmix::MpdIdle;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using Marks = velmo::SongMarks;

// Only put in front of the file names MPD reports. The songs themselves lie in the server's own
// music folder, so the keys show which base was used.
const std::filesystem::path kBase = "/srv/music";

// Throws on failure because the ASSERT macros cannot be used in a function that returns a value;
// the test framework reports the exception as a failure of the test.
MpdClient connect(const MpdServer& server) {
  auto client = MpdClient::connect({server.socket_path().string(), 1, std::nullopt});
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// Names may contain folders, which are created first. The update comes last, once for all files,
// because MPD must have them in its database before stickers can be set on them.
void add_tones(const MpdServer& server, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::filesystem::create_directories((server.music_dir() / name).parent_path());
    velmix_test::make_tone(server.music_dir() / name, 0.2);
  }
  server.update();
}

// The command log is needed only by the test that counts requests.
MpdServerOptions with_stickers(bool log_commands = false) {
  MpdServerOptions options;
  options.stickers = true;
  options.log_commands = log_commands;
  return options;
}

std::string under_base(const std::string& file) { return (kBase / file).string(); }

TEST(Stickers, RatingsAndLikesOfEverySongComeInOneFindPerName) {
  MpdServer server(with_stickers(true));
  add_tones(server, {"a.ogg", "b.ogg", "folder/c d.ogg", "e.ogg", "f.ogg", "unmarked.ogg"});
  server.set_sticker("a.ogg", "rating", "8");
  server.set_sticker("b.ogg", "like", "0");
  server.set_sticker("folder/c d.ogg", "rating", "10");
  server.set_sticker("folder/c d.ogg", "like", "2");
  // The spaces around the number are ignored, and a rating of zero is a mark, not the absence of
  // one.
  server.set_sticker("e.ogg", "rating", " 0 ");
  // Not marks: left out, counted.
  server.set_sticker("e.ogg", "like", "3");
  server.set_sticker("f.ogg", "rating", "4.5");
  server.set_sticker("unmarked.ogg", "playCount", "7");

  MpdClient client = connect(server);
  auto marks = velmix::read_sticker_marks(client, kBase);
  ASSERT_TRUE(marks) << marks.error().message;
  EXPECT_FALSE(marks->unavailable);
  // The two are the like of 3, above the limit of 2, and the rating of 4.5. The playCount sticker
  // is not among them, as its name is never asked for.
  EXPECT_EQ(marks->ignored, 2u);
  // e.ogg keeps its valid rating although its like was dropped, while f.ogg, whose only mark was
  // invalid, has no entry at all.
  const velmo::SongMarksByPath expected{
      {under_base("a.ogg"), Marks{.rating = 8}},
      {under_base("b.ogg"), Marks{.like = 0}},
      {under_base("folder/c d.ogg"), Marks{.rating = 10, .like = 2}},
      {under_base("e.ogg"), Marks{.rating = 0}},
  };
  EXPECT_EQ(marks->songs, expected);

  // One request per name, never one per song.
  std::size_t finds = 0;
  for (const auto& commands : server.commands()) {
    for (const auto& line : commands) {
      if (!line.starts_with("sticker \"")) continue;
      // The empty text is the root of the library, so a single request covers all songs.
      EXPECT_TRUE(line.starts_with("sticker \"find\" \"song\" \"\" ")) << line;
      ++finds;
    }
  }
  EXPECT_EQ(finds, 2u);
}

// Asked for song by song: one answer per file in order, a file MPD does not
// know among them (which ends MPD's command list) and more files than one
// list holds.
TEST(Stickers, EachSongsStickersComeInCommandListsOneAnswerPerFile) {
  MpdServer server(with_stickers());
  std::vector<std::string> names{"a.ogg", "b.ogg", "folder/c d.ogg"};
  add_tones(server, names);
  server.set_sticker("a.ogg", "rating", "8");
  server.set_sticker("a.ogg", "playCount", "3");
  server.set_sticker("folder/c d.ogg", "like", "0");
  server.set_sticker("folder/c d.ogg", "rating", "11");

  MpdClient client = connect(server);
  std::vector<std::string> files{"a.ogg", "gone.ogg", "b.ogg", "folder/c d.ogg", "gone.ogg"};
  // Makes 605 files in all. Known and unknown ones alternate, so the command lists are cut short
  // again and again, and the answers must still line up with the files.
  for (int i = 0; i < 600; ++i) files.push_back(i % 2 ? "a.ogg" : "gone.ogg");
  auto lists = client.list_song_stickers(files);
  ASSERT_TRUE(lists) << lists.error().message;
  ASSERT_EQ(lists->size(), files.size());
  using Stickers = std::vector<std::pair<std::string, std::string>>;
  const velmix::StickerNames both;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const velmix::MpdSongStickers& got = (*lists)[i];
    // Tells a known song without stickers, such as b.ogg, from a file MPD does not know; both have
    // an empty list.
    EXPECT_EQ(got.found, files[i] != "gone.ogg") << i;
    // Starts at zero for each file, so the count expected below belongs to that song alone.
    std::size_t ignored = 0;
    const Marks marks = velmix::song_marks(got.stickers, both, ignored);
    if (files[i] == "a.ogg") {
      // The order in which stickers arrive is not relied on. All of them arrive, playCount
      // included; picking out the marks is left to song_marks.
      auto sorted = got.stickers;
      std::ranges::sort(sorted);
      EXPECT_EQ(sorted, (Stickers{{"playCount", "3"}, {"rating", "8"}})) << i;
      EXPECT_EQ(marks, Marks{.rating = 8}) << i;
    } else if (files[i] == "folder/c d.ogg") {
      // 11 is no rating.
      EXPECT_EQ(marks, Marks{.like = 0});
      EXPECT_EQ(ignored, 1u);
      // With likes switched off the valid like is left out too, and nothing remains.
      EXPECT_EQ(velmix::song_marks(got.stickers, {.ratings = true, .likes = false}, ignored), Marks{});
    } else {
      EXPECT_TRUE(got.stickers.empty()) << i;
    }
  }
  // An answer left unread after a cut-short list would be taken for the answer to this request.
  EXPECT_TRUE(client.status()) << "the connection stays usable";

  MpdServer without;
  add_tones(without, {"a.ogg"});
  MpdClient other = connect(without);
  EXPECT_FALSE(other.list_song_stickers({"a.ogg"}));
  // The refusal is an error for the caller, but the connection survives it.
  EXPECT_FALSE(other.broken());
}

TEST(Stickers, AStickerSetByAnotherClientWakesAnIdleClient) {
  MpdServer server(with_stickers());
  add_tones(server, {"a.ogg"});
  MpdClient client = connect(server);
  // Sent before the sticker is set, so the client is already waiting when the change happens.
  ASSERT_TRUE(client.send_idle());
  server.set_sticker("a.ogg", "rating", "6");
  auto changed = client.receive_idle();
  ASSERT_TRUE(changed) << changed.error().message;
  // The answer is a set of flags and may name other changes as well, so only this bit is tested.
  EXPECT_TRUE(*changed & MpdIdle::sticker);
}

TEST(Stickers, AnMpdWithoutAStickerDatabaseSaysSoAndStaysUsable) {
  MpdServer server;
  add_tones(server, {"a.ogg"});
  MpdClient client = connect(server);
  // A missing sticker database counts as success with the reason in unavailable, whereas a lost
  // connection, as in the next test, is an error.
  auto marks = velmix::read_sticker_marks(client, kBase);
  ASSERT_TRUE(marks) << marks.error().message;
  ASSERT_TRUE(marks->unavailable);
  EXPECT_NE(marks->unavailable->find("sticker"), std::string::npos) << *marks->unavailable;
  EXPECT_TRUE(marks->songs.empty());
  EXPECT_FALSE(client.broken());
  EXPECT_TRUE(client.status());
}

TEST(Stickers, AStoppedMpdIsAnError) {
  MpdServer server(with_stickers());
  MpdClient client = connect(server);
  // Stopped only after connecting, so the failure meets the read on a connection that was open.
  server.stop();
  EXPECT_FALSE(velmix::read_sticker_marks(client, kBase));
}

TEST(Stickers, MarksAreWholeNumbersInRange) {
  struct Case {
    std::string value;
    int most;
    std::optional<uint8_t> mark;
  };
  // The limit is inclusive: 10 of 10 and 2 of 2 pass, 11 and 3 do not. The last value does not fit
  // a 32-bit integer and must be refused, not cut down to something in range.
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {" 7\t", 10, 7},
      {"11", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"7.5", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"x", 10, std::nullopt},
      {"2", 2, 2},
      {"3", 2, std::nullopt},
      {"99999999999", 10, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(velmix::parse_mark(c.value, c.most), c.mark) << "'" << c.value << "'";
}

}  // namespace
