// The timbre table: models stored beside the features and read back, the
// songs that lack one, and when the spreads of mutual proximity are
// measured again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_test.h"
#include "velmo/library/records.h"
#include "velmo/library/timbre_store.h"

namespace {

using library_test::Db;
using library_test::make_song;
using velmo::TimbreModel;
namespace detail = velmo::detail;

// A model of its own per seed: a diagonal Gaussian with its own variances.
TimbreModel model(float seed) {
  TimbreModel m;
  for (std::size_t i = 0; i < velmo::TIMBRE_COEFFICIENTS; ++i) {
    m.mean[i] = seed * static_cast<float>(i % 3);
    m.covariance[velmo::triangle_index(i, i)] = 1.0f + seed + 0.1f * static_cast<float>(i);
  }
  m.covariance[velmo::triangle_index(0, 5)] = 0.25f;
  return m;
}

std::string path(int i) { return "/m/" + std::to_string(i) + ".flac"; }

class TimbreStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = detail::Connection::open(dir / "songs.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    connection = std::move(*opened);
    ASSERT_TRUE(detail::create_tables(*connection));
    ASSERT_TRUE(detail::create_timbre_tables(*connection));
  }

  // Songs [first, last), each with its model unless without_model.
  void add_songs(int first, int last, bool without_model = false) {
    auto writer = detail::TimbreWriter::open(*connection);
    ASSERT_TRUE(writer);
    for (int i = first; i < last; ++i) {
      ASSERT_TRUE(detail::store_song(*connection, make_song(path(i), static_cast<float>(i))));
      if (!without_model) {
        ASSERT_TRUE(writer->store(path(i), model(static_cast<float>(i))));
      }
    }
  }

  std::vector<std::string> spread_rows(Db& db) {
    std::vector<std::string> out;
    for (auto& row : db.rows("select spread_mean from timbre order by song_id")) out.push_back(row[0]);
    return out;
  }

  velmix_test::TempDir dir;
  std::unique_ptr<detail::Connection> connection;
};

TEST_F(TimbreStore, ModelsReadBackAndSongsWithoutOneAreListed) {
  add_songs(0, 3);
  add_songs(3, 5, /*without_model=*/true);

  auto stored = detail::load_timbres(*connection);
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*stored)[i].model, velmo::pack(model(static_cast<float>(i))));
    EXPECT_FALSE((*stored)[i].plain);
    EXPECT_FALSE((*stored)[i].spread.has_value());
  }
  EXPECT_EQ(detail::paths_without_timbre(*connection), (std::vector<std::string>{path(3), path(4)}));

  // A model replaced, one removed, one song deleted with its model.
  auto writer = detail::TimbreWriter::open(*connection);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->store(path(0), model(9.0f)));
  ASSERT_TRUE(writer->store(path(1), std::nullopt));
  ASSERT_TRUE(detail::delete_paths(*connection, {path(2)}));
  stored = detail::load_timbres(*connection);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].model, velmo::pack(model(9.0f)));
  EXPECT_EQ(detail::paths_without_timbre(*connection), (std::vector<std::string>{path(1), path(3), path(4)}));

  Db db(dir / "songs.db");
  EXPECT_EQ(db.scalar("select count(*) from timbre"), "1");
  EXPECT_EQ(db.scalar("select length(model) from timbre"), std::to_string(velmo::PACKED_TIMBRE_BYTES));
  EXPECT_EQ(db.scalar("select version from timbre"), std::to_string(velmo::TIMBRE_VERSION));
}

// Rows of the first version (mean and covariance alone, as an older velmix
// wrote them) are read as models, made ready on reading, and rewritten in
// the current form by the next refresh, without anything decoded.
TEST_F(TimbreStore, RowsOfTheFirstVersionAreReadAndRewritten) {
  add_songs(0, 4);
  ASSERT_EQ(detail::refresh_timbre_spreads(*connection), 4u);
  Db db(dir / "songs.db");
  const std::string spreads_before = db.scalar("select group_concat(spread_mean) from timbre order by song_id");
  for (int i : {1, 3}) {
    std::string hex;
    for (uint8_t byte : model(static_cast<float>(i)).to_blob()) hex += fmt::format("{:02x}", byte);
    db.exec(fmt::format("update timbre set version = 1, model = x'{}' where song_id = {}", hex, i + 1));
  }

  auto stored = detail::load_timbres(*connection);
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*stored)[i].model, velmo::pack(model(static_cast<float>(i)))) << i;
    EXPECT_EQ((*stored)[i].plain, i % 2 == 1) << i;
  }
  EXPECT_EQ(detail::paths_without_timbre(*connection), std::vector<std::string>{});

  // Nothing to measure, yet the rows of the first version are rewritten.
  EXPECT_EQ(detail::refresh_timbre_spreads(*connection), 0u);
  EXPECT_EQ(db.scalar("select count(*) from timbre where version = 2 and length(model) = " +
                      std::to_string(velmo::PACKED_TIMBRE_BYTES)),
            "4");
  EXPECT_EQ(db.scalar("select group_concat(spread_mean) from timbre order by song_id"), spreads_before);
  stored = detail::load_timbres(*connection);
  ASSERT_TRUE(stored);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*stored)[i].model, velmo::pack(model(static_cast<float>(i)))) << i;
    EXPECT_FALSE((*stored)[i].plain) << i;
  }

  // A first-version row that does not read back is an error naming its song.
  db.exec("update timbre set version = 1 where song_id = 3");
  stored = detail::load_timbres(*connection);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().to_string().find(path(2)), std::string::npos) << stored.error().to_string();
}

TEST_F(TimbreStore, ModelsOfAnotherVersionOrBrokenAreNotComparedWithOurs) {
  add_songs(0, 2);
  Db db(dir / "songs.db");
  db.exec("update timbre set version = version + 1 where song_id = 1");
  auto stored = detail::load_timbres(*connection);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(detail::paths_without_timbre(*connection), std::vector<std::string>{path(0)});

  db.exec("update timbre set model = x'00' where song_id = 2");
  stored = detail::load_timbres(*connection);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().to_string().find(path(1)), std::string::npos) << stored.error().to_string();
}

TEST_F(TimbreStore, SpreadsAreMeasuredAgainWhenMoreThanATenthChanged) {
  Db db(dir / "songs.db");
  add_songs(0, 20);
  // No measure yet: every song.
  EXPECT_EQ(detail::refresh_timbre_spreads(*connection), 20u);
  EXPECT_EQ(db.scalar("select songs from timbre_sample"), "20");
  EXPECT_EQ(detail::refresh_timbre_spreads(*connection), 0u);
  const auto before = spread_rows(db);

  // Two new songs of twenty, a tenth: only theirs, the others kept.
  add_songs(20, 22);
  EXPECT_EQ(detail::refresh_timbre_spreads(*connection), 2u);
  auto after = spread_rows(db);
  after.resize(before.size());
  EXPECT_EQ(after, before);
  EXPECT_EQ(db.scalar("select songs from timbre_sample"), "20");

  // One of them re-analysed: its spread is measured again, alone.
  auto writer = detail::TimbreWriter::open(*connection);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->store(path(20), model(1.5f)));
  EXPECT_EQ(detail::refresh_timbre_spreads(*connection), 1u);

  // One of the measured gone: three changes of twenty, every spread again.
  ASSERT_TRUE(detail::delete_paths(*connection, {path(0)}));
  EXPECT_EQ(detail::refresh_timbre_spreads(*connection), 21u);
  EXPECT_EQ(db.scalar("select songs from timbre_sample"), "21");
  EXPECT_EQ(db.scalar("select count(*) from timbre where spread_mean is null or spread_deviation is null"), "0");

  auto stored = detail::load_timbres(*connection);
  ASSERT_TRUE(stored);
  for (const auto& s : *stored) {
    ASSERT_TRUE(s.spread.has_value());
    EXPECT_GT(s.spread->mean, 0.0f);
  }
}

}  // namespace
