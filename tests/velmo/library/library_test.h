#pragma once
// Helpers of the song library tests: a configuration in a temporary folder,
// songs with distinct values, direct SQL on the database file (to set up
// rows the library would never write and to look at what it wrote), and
// capture of the library's log records.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "support.h"
#include "velmo/core/log.h"
#include "velmo/library/config.h"
#include "velmo/library/library.h"

namespace library_test {

inline velmo::BaseConfig make_config(const std::filesystem::path& folder) {
  velmo::BaseConfig config;
  config.config_path = folder / "config.json";
  config.database_path = folder / "songs.db";
  config.features_version = velmo::FEATURES_VERSION;
  config.number_cores = 1;
  return config;
}

// A song with every tag set and feature values that differ per seed.
inline velmo::LibrarySong make_song(const std::string& path, float seed = 0.0f) {
  velmo::LibrarySong s;
  s.song.path = path;
  s.song.artist = "Artist " + path;
  s.song.title = "Title";
  s.song.album = "Album";
  s.song.album_artist = "Album Artist";
  s.song.track_number = "3/12";
  s.song.genre = "Genre";
  s.song.duration = std::chrono::seconds(183) + std::chrono::nanoseconds(456'789'123);
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) {
    s.song.analysis.at(i) = seed + static_cast<float>(i) * 0.1f - 0.95f;
  }
  return s;
}

// A connection of the test's own to the database file (no foreign keys, so
// it can write rows the library's connection would refuse).
class Db {
 public:
  explicit Db(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row as texts; NULL reads as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_.get()));
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))) : "NULL");
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) throw std::runtime_error(sql + ": no value");
    return r[0][0];
  }

  // Both tables, every column, in a fixed order: equal snapshots mean an
  // unchanged database.
  std::vector<std::vector<std::string>> snapshot() {
    auto out = rows("select * from song order by id");
    for (auto& row : rows("select * from feature order by id")) out.push_back(std::move(row));
    return out;
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace library_test
