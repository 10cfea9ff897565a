/*
 * Keeps a listening history in an SQLite database: one table of plays, each possibly marked as
 * skipped, and one of songs remembered as added. PlayHistory::open prepares the file and tables,
 * and the other methods share its one connection, each preparing its statement anew. The id that
 * record_play returns is the handle for mark_skipped and forget_play. The lists of played, skipped
 * and counted songs are computed by SQL from the play rows at each call, so a change to those rows
 * shows in the next answer.
 */
#include "velmo/library/history.h"

#include <algorithm>
#include <unordered_set>

#include "velmo/library/sqlite.h"

namespace velmo {
namespace {

// Run in this order at every open, so each statement must be harmless when repeated. The journal
// mode has to be set outside a transaction. Without "autoincrement", SQLite may give the id of a
// deleted newest play to the next one, so an id must not be used after its row is gone.
constexpr std::string_view kSchema[] = {
    "pragma journal_mode = wal;",
    "create table if not exists play (id integer primary key, path text not null, started integer not null, "
    "skipped integer not null default 0);",
    "create index if not exists play_started on play (started);",
    "create table if not exists added (id integer primary key, path text not null);",
};

int64_t seconds(HistoryTime t) { return t.time_since_epoch().count(); }
HistoryTime from_seconds(int64_t s) { return HistoryTime(std::chrono::seconds(s)); }

}  // namespace

// "/music/songs.db" gives "/music/history.db"; a bare "songs.db" has no parent and gives the
// relative "history.db".
std::filesystem::path PlayHistory::path_beside(const std::filesystem::path& database) {
  return database.parent_path() / "history.db";
}

PlayHistory::PlayHistory(std::unique_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
// A moved-from history has a null connection, which the query methods dereference: only assign to
// it or destroy it.
PlayHistory::PlayHistory(PlayHistory&&) noexcept = default;
PlayHistory& PlayHistory::operator=(PlayHistory&&) noexcept = default;
PlayHistory::~PlayHistory() = default;

Result<PlayHistory> PlayHistory::open(const std::filesystem::path& path) {
  std::error_code ec;
  // Asked before opening, which may create the file. When the check itself fails, the file counts
  // as existing, so that a failed open does not delete someone's history.
  const bool existed = std::filesystem::exists(path, ec) || ec;
  // A file this call made and could not set up is taken away again.
  auto fail = [&](VelmoError e) -> Result<PlayHistory> {
    if (!existed) {
      // SQLite keeps its write-ahead log, shared memory and rollback journal beside the database
      // under these suffixes. The empty suffix is the database itself.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::remove(std::filesystem::path(path.native() + suffix), ec);
      }
    }
    return std::unexpected(std::move(e));
  };
  auto connection = detail::Connection::open(path);
  if (!connection) return fail(connection.error());
  for (std::string_view sql : kSchema) {
    if (auto ok = (*connection)->execute(sql); !ok) {
      // Closed before fail removes the files, so that SQLite no longer has them open.
      connection->reset();
      return fail(ok.error());
    }
  }
  return PlayHistory(std::move(*connection));
}

Result<int64_t> PlayHistory::record_play(const std::string& path, HistoryTime started) {
  auto stmt = sqlite::Statement::prepare(*connection_, "insert into play (path, started) values (?, ?);");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_all(path, seconds(started)); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
  // The id column is an integer primary key and so is the rowid. SQLite keeps the last one per
  // connection, and an insert into either table changes it, so it is read right after this insert.
  return sqlite3_last_insert_rowid(connection_->get());
}

Result<void> PlayHistory::mark_skipped(int64_t play) {
  auto stmt = sqlite::Statement::prepare(*connection_, "update play set skipped = 1 where id = ?;");
  if (!stmt) return std::unexpected(stmt.error());
  // An id that matches no play changes no row, which SQLite does not count as an error.
  if (auto ok = stmt->bind(1, play); !ok) return ok;
  return stmt->run();
}

Result<void> PlayHistory::forget_play(int64_t play) {
  auto stmt = sqlite::Statement::prepare(*connection_, "delete from play where id = ?;");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind(1, play); !ok) return ok;
  return stmt->run();
}

// Newest first by order of recording, not by start time: a play recorded late with an early start
// still comes first.
Result<std::vector<Play>> PlayHistory::recent(std::size_t limit) {
  auto stmt =
      sqlite::Statement::prepare(*connection_, "select path, started, skipped, id from play order by id desc limit ?;");
  if (!stmt) return std::unexpected(stmt.error());
  // Capped before the cast, as a larger count would turn negative, and SQLite reads a negative
  // limit as no limit.
  if (auto ok = stmt->bind(1, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX))); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<Play> plays;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    plays.push_back(
        {stmt->column_text(0), from_seconds(stmt->column_int64(1)), stmt->column_int64(2) != 0, stmt->column_int64(3)});
  }
  return plays;
}

Result<std::vector<LastPlay>> PlayHistory::played(HistoryTime since, std::size_t last_plays) {
  // Joins the plays from `since` on with the last plays recorded; a play in both halves does no
  // harm under max. The inner select confines the limit to its own half. With plays A at 50, B at
  // 120, C at 60 and A at 70, since 100 and last_plays 2, the halves give B and then A, C; the
  // result is C 60, A 70, B 120.
  auto stmt = sqlite::Statement::prepare(*connection_,
                                         "select path, max(started) as last from ("
                                         "select path, started from play where started >= ?1 "
                                         "union all select path, started from "
                                         "(select path, started from play order by id desc limit ?2)) "
                                         "group by path order by last asc, path asc;");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_all(seconds(since), static_cast<int64_t>(std::min<std::size_t>(last_plays, INT64_MAX)));
      !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<LastPlay> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({stmt->column_text(0), from_seconds(stmt->column_int64(1))});
  }
  return out;
}

Result<std::vector<LastPlay>> PlayHistory::skipped(HistoryTime since, std::size_t times) {
  // Only skipped plays are counted, and the time returned is that of the latest skip, even if the
  // song was played through later. With `times` 2, skips of A at 10 and 30 and of B at 20 give A
  // with 30. A group has at least one row, so 0 acts like 1.
  auto stmt = sqlite::Statement::prepare(*connection_,
                                         "select path, max(started) from play where skipped = 1 and started >= ? "
                                         "group by path having count(*) >= ? order by max(started), path;");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_all(seconds(since), static_cast<int64_t>(times)); !ok) return std::unexpected(ok.error());
  std::vector<LastPlay> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({stmt->column_text(0), from_seconds(stmt->column_int64(1))});
  }
  return out;
}

Result<std::vector<SongCounts>> PlayHistory::counts(bool by_skips, std::size_t limit) {
  // Two fixed statements, the column to order by chosen here and never
  // from text given.
  const std::string_view sql =
      by_skips ? "select path, sum(skipped = 0), sum(skipped = 1), max(started) from play group by path "
                 "having sum(skipped = 1) > 0 order by 3 desc, 4 desc, path limit ?;"
               : "select path, sum(skipped = 0), sum(skipped = 1), max(started) from play group by path "
                 "having sum(skipped = 0) > 0 order by 2 desc, 4 desc, path limit ?;";
  auto stmt = sqlite::Statement::prepare(*connection_, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_all(static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX))); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<SongCounts> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({stmt->column_text(0), static_cast<std::size_t>(stmt->column_int64(1)),
                   static_cast<std::size_t>(stmt->column_int64(2)), from_seconds(stmt->column_int64(3))});
  }
  return out;
}

// The added songs stay.
Result<void> PlayHistory::clear() { return connection_->execute("delete from play;"); }

Result<void> PlayHistory::remember_added(const std::vector<AddedEntry>& entries) {
  // Committed only after the last entry, so a failure on the way commits none of them. An id
  // already present takes the new path.
  auto transaction = sqlite::Transaction::begin(*connection_);
  if (!transaction) return std::unexpected(transaction.error());
  auto stmt = sqlite::Statement::prepare(*connection_, "insert or replace into added (id, path) values (?, ?);");
  if (!stmt) return std::unexpected(stmt.error());
  for (const AddedEntry& entry : entries) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    stmt->reset();
    if (auto ok = stmt->bind_all(static_cast<int64_t>(entry.id), entry.path); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return ok;
  }
  return transaction->commit();
}

Result<std::vector<AddedEntry>> PlayHistory::added() {
  auto stmt = sqlite::Statement::prepare(*connection_, "select id, path from added order by id;");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<AddedEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({static_cast<uint32_t>(stmt->column_int64(0)), stmt->column_text(1)});
  }
  return out;
}

// Removes the stored entries whose id is not in `ids`: with 1, 2 and 3 stored, the ids 2 and 5
// delete 1 and 3, and 5 is not added. An empty list removes every entry.
Result<void> PlayHistory::keep_added(const std::vector<uint32_t>& ids) {
  auto known = added();
  if (!known) return std::unexpected(known.error());
  const std::unordered_set<uint32_t> keep(ids.begin(), ids.end());
  std::vector<uint32_t> gone;
  for (const AddedEntry& entry : *known) {
    if (!keep.contains(entry.id)) gone.push_back(entry.id);
  }
  // Nothing to delete, so no write transaction is begun.
  if (gone.empty()) return {};
  auto transaction = sqlite::Transaction::begin(*connection_);
  if (!transaction) return std::unexpected(transaction.error());
  auto stmt = sqlite::Statement::prepare(*connection_, "delete from added where id = ?;");
  if (!stmt) return std::unexpected(stmt.error());
  for (uint32_t id : gone) {
    stmt->reset();
    if (auto ok = stmt->bind(1, static_cast<int64_t>(id)); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return ok;
  }
  return transaction->commit();
}

}  // namespace velmo
