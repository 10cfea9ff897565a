#include "velmo/library/song_writer.h"

#include "velmo/library/timbre_store.h"

#include <fmt/format.h>

#include <cmath>

#include "velmo/core/text.h"
#include "velmo/library/records.h"

namespace velmo::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SONG_UPSERT =
    "insert into song ( path, artist, title, album, album_artist, duration, track_number, genre, analyzed, version,"
    " extra_info, cue_path, audio_file_path ) values ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13 )"
    " on conflict(path) do update set artist=excluded.artist, title=excluded.title, album=excluded.album,"
    " track_number=excluded.track_number, album_artist=excluded.album_artist, duration=excluded.duration,"
    " genre=excluded.genre, analyzed=excluded.analyzed, version=excluded.version, extra_info=excluded.extra_info,"
    " cue_path=excluded.cue_path, audio_file_path=excluded.audio_file_path, error=null";
constexpr std::string_view FEATURE_DELETE =
    "delete from feature where song_id in (select id from song where path = ?1);";
constexpr std::string_view FEATURE_INSERT =
    "insert into feature (song_id, feature, feature_index) values ((select id from song where path = ?1), ?2, ?3)"
    " on conflict(song_id, feature_index) do update set feature=excluded.feature;";
constexpr std::string_view FAILED_SONG = "insert or replace into song (path, error) values (?1, ?2)";
constexpr std::string_view FAILED_DELETE = "delete from song where path = ?1 and analyzed = false";

double duration_to_seconds(Duration duration) {
  auto count = duration.count();
  return static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
}

// A path that is not UTF-8 goes in as NULL and the not-null constraint
// refuses it: such a song could never be looked up by its text.
std::optional<std::string> path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

// Whether an SQLite failure is the song's own (the next song may be stored)
// rather than the database's.
bool song_refused(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<VelmoError> non_finite_feature(const Song& song) {
  for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) {
    float value = song.analysis.at(i);
    if (std::isfinite(value)) continue;
    return VelmoError::analysis(fmt::format("the feature {} is not a finite number ({}).",
                                            analysis_index_name(static_cast<AnalysisIndex>(i)), value));
  }
  return std::nullopt;
}

Result<StoredKeys> stored_keys(Connection& connection) {
  StoredKeys out;
  // A song that the listing cannot read whole (feature rows other than
  // NUMBER_FEATURES finite numbers, a duration that is no number) is
  // listed, so that it goes when MPD no longer has it, but is not up to
  // date: the update analyses it (or its whole sheet) again. Text sorts
  // above every number, so only a finite number lies between the infinities.
  auto analyzed = sqlite::Statement::prepare(
      connection,
      "select path, cue_path, typeof(duration) in ('integer', 'real') and (select sum(case when feature > -9e999"
      " and feature < 9e999 and abs(feature) <= 3.4028234663852886e38 then 1 else ?2 + 1 end) from feature"
      " where feature.song_id = song.id) = ?2, duration,"
      " cast(strftime('%s', stamp) as integer) from song where analyzed = true and version = ?1 order by id");
  if (!analyzed) return std::unexpected(analyzed.error());
  if (auto r = analyzed->bind_all(static_cast<int64_t>(FEATURES_VERSION), static_cast<int64_t>(NUMBER_FEATURES)); !r) {
    return std::unexpected(r.error());
  }
  std::unordered_set<std::string> damaged_sheets;
  for (;;) {
    auto row = analyzed->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    StoredKeys::Analyzed song{analyzed->column_text(0), {}, {}, {}, {}};
    song.key = path_key(song.path);
    if (sqlite::is_number(analyzed->column_type(3))) song.duration = analyzed->column_double(3);
    if (!analyzed->is_null(4)) song.stamp = analyzed->column_int64(4);
    if (!analyzed->is_null(1)) song.sheet_key = path_key(analyzed->column_text(1));
    bool whole = analyzed->column_int64(2) != 0;
    if (whole) out.analyzed_keys.insert(song.key);
    if (song.sheet_key) (whole ? out.sheet_keys : damaged_sheets).insert(*song.sheet_key);
    out.analyzed.push_back(std::move(song));
  }
  for (const auto& key : damaged_sheets) out.sheet_keys.erase(key);
  auto failed = sqlite::Statement::prepare(connection, "select path from song where analyzed = false");
  if (!failed) return std::unexpected(failed.error());
  for (;;) {
    auto row = failed->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.failed_keys.insert(path_key(failed->column_text(0)));
  }
  return out;
}

Result<std::size_t> retag_songs(Connection& connection, const std::vector<Retag>& retags) {
  if (retags.empty()) return 0;
  auto tx = sqlite::Transaction::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  // "is not" compares NULL as a value: a tag gained or lost is a change.
  auto update = sqlite::Statement::prepare(
      connection,
      "update song set artist = ?2, title = ?3, album = ?4, album_artist = ?5, track_number = ?6, genre = ?7"
      " where path = ?1 and analyzed = true and (artist is not ?2 or title is not ?3 or album is not ?4 or"
      " album_artist is not ?5 or track_number is not ?6 or genre is not ?7)");
  if (!update) return std::unexpected(update.error());
  auto stamp = sqlite::Statement::prepare(
      connection, "update song set stamp = max(current_timestamp, datetime(?2, 'unixepoch')) where path = ?1");
  if (!stamp) return std::unexpected(stamp.error());
  std::size_t changed = 0;
  for (const auto& r : retags) {
    const Song& t = r.tags;
    update->reset();
    if (auto b = update->bind_all(r.path, t.artist, t.title, t.album, t.album_artist, t.track_number, t.genre); !b) {
      return std::unexpected(b.error());
    }
    if (auto run = update->run(); !run) return std::unexpected(run.error());
    changed += sqlite3_changes(connection.get()) > 0 ? 1 : 0;
    stamp->reset();
    if (auto b = stamp->bind_all(r.path, r.modified); !b) return std::unexpected(b.error());
    if (auto run = stamp->run(); !run) return std::unexpected(run.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return changed;
}

Result<void> move_stamps(Connection& connection, const std::vector<Retag>& rows) {
  if (rows.empty()) return {};
  auto tx = sqlite::Transaction::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  // Only a row that took its tags before the file's time moves, read as
  // stored_keys reads it: one that took them since (a sheet analysed again
  // for a track that failed, its files unchanged) keeps its stamp, else
  // every retry would move it.
  auto stamp = sqlite::Statement::prepare(
      connection,
      "update song set stamp = max(current_timestamp, datetime(?2, 'unixepoch')) where (path = ?1 or cue_path = ?1)"
      " and coalesce(cast(strftime('%s', stamp) as integer) < ?2, true)");
  if (!stamp) return std::unexpected(stamp.error());
  for (const auto& row : rows) {
    stamp->reset();
    if (auto b = stamp->bind_all(row.path, row.modified); !b) return b;
    if (auto run = stamp->run(); !run) return run;
  }
  return tx->commit();
}

struct SongWriter::Statements {
  sqlite::Statement begin, commit, savepoint, release, rollback_to;
  sqlite::Statement upsert, feature_delete, feature_insert, failed, failed_delete;
  TimbreWriter timbre;
};

Result<SongWriter> SongWriter::open(Connection& connection) {
  auto prepare = [&](std::string_view sql) { return sqlite::Statement::prepare(connection, sql); };
  std::string_view texts[] = {"BEGIN DEFERRED", "COMMIT",       "SAVEPOINT song", "RELEASE song", "ROLLBACK TO song",
                              SONG_UPSERT,      FEATURE_DELETE, FEATURE_INSERT,   FAILED_SONG,    FAILED_DELETE};
  std::vector<sqlite::Statement> prepared;
  for (std::string_view sql : texts) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    prepared.push_back(std::move(*stmt));
  }
  auto timbre = TimbreWriter::open(connection);
  if (!timbre) return std::unexpected(timbre.error());
  auto take = [&](std::size_t i) { return std::move(prepared[i]); };
  auto statements = std::unique_ptr<Statements>(new Statements{take(0), take(1), take(2), take(3), take(4), take(5),
                                                               take(6), take(7), take(8), take(9), std::move(*timbre)});
  return SongWriter(connection, std::move(statements));
}

SongWriter::SongWriter(Connection& connection, std::unique_ptr<Statements> statements)
    : connection_(&connection), statements_(std::move(statements)) {}

SongWriter::SongWriter(SongWriter&& other) noexcept
    : connection_(other.connection_),
      statements_(std::move(other.statements_)),
      in_transaction_(other.in_transaction_),
      started_(other.started_),
      uncommitted_(std::move(other.uncommitted_)) {
  other.in_transaction_ = false;
}

SongWriter::~SongWriter() {
  if (in_transaction_) (void)commit();
}

StoreFailure SongWriter::failure(VelmoError error) const {
  return StoreFailure{std::move(error), !song_refused(sqlite3_extended_errcode(connection_->get()))};
}

template <class F>
std::expected<void, StoreFailure> SongWriter::in_savepoint(F&& write) {
  auto run = [](sqlite::Statement& stmt) {
    stmt.reset();
    return stmt.run();
  };
  if (!in_transaction_) {
    if (auto r = run(statements_->begin); !r) return std::unexpected(StoreFailure{r.error(), true});
    in_transaction_ = true;
    started_ = Clock::now();
  }
  if (auto r = run(statements_->savepoint); !r) return std::unexpected(StoreFailure{r.error(), true});
  auto written = write();
  if (written) {
    if (auto r = run(statements_->release); !r) return std::unexpected(StoreFailure{r.error(), true});
    return {};
  }
  StoreFailure why = failure(written.error());
  // SQLite may have ended the whole transaction on its own; the savepoint
  // went with it, and commit() stores its songs again.
  if (sqlite3_get_autocommit(connection_->get()) != 0) {
    why.database_failing = true;
    return std::unexpected(std::move(why));
  }
  if (auto r = run(statements_->rollback_to); !r) return std::unexpected(StoreFailure{r.error(), true});
  if (auto r = run(statements_->release); !r) return std::unexpected(StoreFailure{r.error(), true});
  return std::unexpected(std::move(why));
}

std::expected<void, StoreFailure> SongWriter::write(const Written& item) {
  Statements& s = *statements_;
  if (const auto* failed = std::get_if<Failed>(&item)) {
    return in_savepoint([&]() -> Result<void> {
      s.failed.reset();
      if (auto r = s.failed.bind_all(path_to_display(failed->path), failed->error.to_string()); !r) return r;
      return s.failed.run();
    });
  }
  if (const auto* deleted = std::get_if<DeletedFailure>(&item)) {
    return in_savepoint([&]() -> Result<void> {
      s.failed_delete.reset();
      if (auto r = s.failed_delete.bind_all(path_to_display(deleted->path)); !r) return r;
      return s.failed_delete.run();
    });
  }

  const LibrarySong& library_song = std::get<LibrarySong>(item);
  const Song& song = library_song.song;
  if (auto refused = non_finite_feature(song)) return std::unexpected(StoreFailure{std::move(*refused), false});
  auto path = path_text(song.path);
  std::string extra_info;
  try {
    extra_info = library_song.extra_info.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(StoreFailure{VelmoError::provider(e.what()), false});
  }
  std::optional<std::string> cue_path, audio_file_path;
  if (song.cue_info) {
    cue_path = path_to_display(song.cue_info->cue_path);
    audio_file_path = path_to_display(song.cue_info->audio_file_path);
  }

  return in_savepoint([&]() -> Result<void> {
    // The song row: an existing one keeps its id and stamp.
    s.upsert.reset();
    if (auto r = s.upsert.bind_all(path, song.artist, song.title, song.album, song.album_artist,
                                   duration_to_seconds(song.duration), song.track_number, song.genre, int64_t{1},
                                   static_cast<int64_t>(song.features_version), extra_info, cue_path, audio_file_path);
        !r) {
      return r;
    }
    if (auto r = s.upsert.run(); !r) return r;

    // Every feature row of that id, also ones left behind by a deleted song
    // that had the same id.
    s.feature_delete.reset();
    if (auto r = s.feature_delete.bind_all(path); !r) return r;
    if (auto r = s.feature_delete.run(); !r) return r;

    // The values, in AnalysisIndex order.
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) {
      s.feature_insert.reset();
      if (auto r = s.feature_insert.bind_all(path, static_cast<double>(song.analysis.at(i)), static_cast<int64_t>(i));
          !r) {
        return r;
      }
      if (auto r = s.feature_insert.run(); !r) return r;
    }
    // The timbre model beside them, or none (a model of before is stale).
    return s.timbre.store(*path, song.timbre);
  });
}

std::expected<void, StoreFailure> SongWriter::store_song(const LibrarySong& song) {
  auto r = write(song);
  if (r) uncommitted_.emplace_back(song);
  return r;
}

std::expected<void, StoreFailure> SongWriter::store_failed_song(const fs::path& path, const VelmoError& error) {
  Written item = Failed{path, error};
  auto r = write(item);
  if (r) uncommitted_.push_back(std::move(item));
  return r;
}

std::expected<void, StoreFailure> SongWriter::delete_failed_song(const fs::path& path) {
  Written item = DeletedFailure{path};
  auto r = write(item);
  if (r) uncommitted_.push_back(std::move(item));
  return r;
}

Result<void> SongWriter::commit() {
  if (!in_transaction_) return {};
  if (sqlite3_get_autocommit(connection_->get()) != 0) {
    // The transaction is gone: its songs go again into a new one, and the
    // first failure of the database ends the attempt (what came before it
    // is committed all the same).
    in_transaction_ = false;
    std::vector<Written> again = std::move(uncommitted_);
    uncommitted_.clear();
    std::optional<VelmoError> failing;
    for (auto& item : again) {
      auto r = write(item);
      if (r) {
        uncommitted_.push_back(std::move(item));
      } else if (r.error().database_failing) {
        failing = std::move(r.error().error);
        break;
      }
    }
    if (!in_transaction_ || sqlite3_get_autocommit(connection_->get()) != 0) {
      in_transaction_ = false;
      uncommitted_.clear();
      if (failing) return std::unexpected(std::move(*failing));
      return {};
    }
  }
  statements_->commit.reset();
  auto r = statements_->commit.run();
  if (!r) {
    // A commit that fails leaves the transaction open (busy) or ends it.
    if (sqlite3_get_autocommit(connection_->get()) != 0) in_transaction_ = false;
    return r;
  }
  in_transaction_ = false;
  uncommitted_.clear();
  return {};
}

// The one-song operations of the library: a writer of their own, committed at once.

Result<void> store_song(Connection& connection, const LibrarySong& song) {
  auto writer = SongWriter::open(connection);
  if (!writer) return std::unexpected(writer.error());
  if (auto r = writer->store_song(song); !r) {
    (void)writer->commit();
    return std::unexpected(std::move(r.error().error));
  }
  return writer->commit();
}

Result<void> store_failed_song(Connection& connection, const fs::path& path, const VelmoError& error) {
  auto writer = SongWriter::open(connection);
  if (!writer) return std::unexpected(writer.error());
  if (auto r = writer->store_failed_song(path, error); !r) {
    (void)writer->commit();
    return std::unexpected(std::move(r.error().error));
  }
  return writer->commit();
}

}  // namespace velmo::detail
