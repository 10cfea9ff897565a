/*
 * Records in a database table which songs a run still owes, so the set can outlast the process.
 * mark_pending writes the whole set, clear_pending takes keys out one at a time, and drop_pending
 * removes the table at the end. pending_keys copes with a database that has no such table, but
 * clear_pending does not: its statement can be prepared only once mark_pending has created the
 * table. stored_paths reads the song table alone.
 */
#include "velmo/library/pending.h"

namespace velmo::detail {

namespace {

constexpr std::string_view PENDING_TABLE = "create table if not exists pending_analysis (key text primary key)";

// Whether the table exists, without creating it.
Result<bool> has_pending_table(Connection& connection) {
  // Asking the schema avoids creating the table on a mere lookup. The count gives one row even
  // when nothing matches, 0 or 1 here.
  auto stmt = sqlite::Statement::prepare(
      connection, "select count(*) from sqlite_master where type = 'table' and name = 'pending_analysis'");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int64(0) > 0;
}

}  // namespace

Result<void> mark_pending(Connection& connection, const std::vector<std::string>& keys) {
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto r = connection.execute(PENDING_TABLE); !r) return r;
  if (auto r = connection.execute("delete from pending_analysis"); !r) return r;
  // A key given twice is stored once: `or ignore` skips the copy that the primary key would
  // refuse.
  auto insert = sqlite::Statement::prepare(connection, "insert or ignore into pending_analysis (key) values (?)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& key : keys) {
    // SQLite refuses to bind to a statement that was stepped and not reset, so the reset precedes
    // every bind.
    insert->reset();
    if (auto r = insert->bind_all(key); !r) return r;
    if (auto r = insert->run(); !r) return r;
  }
  return transaction->commit();
}

Result<std::unordered_set<std::string>> pending_keys(Connection& connection) {
  std::unordered_set<std::string> keys;
  auto exists = has_pending_table(connection);
  if (!exists) return std::unexpected(exists.error());
  // Without this return, preparing the select below would fail on the absent table.
  if (!*exists) return keys;
  auto stmt = sqlite::Statement::prepare(connection, "select key from pending_analysis");
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    keys.insert(stmt->column_text(0));
  }
  return keys;
}

Result<void> clear_pending(Connection& connection, const std::string& key) {
  auto stmt = sqlite::Statement::prepare(connection, "delete from pending_analysis where key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(key); !r) return r;
  return stmt->run();
}

Result<void> drop_pending(Connection& connection) {
  return connection.execute("drop table if exists pending_analysis");
}

Result<std::vector<StoredPath>> stored_paths(Connection& connection) {
  auto stmt = sqlite::Statement::prepare(connection, "select path, cue_path from song order by id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<StoredPath> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    StoredPath stored{stmt->column_text(0), std::nullopt};
    // A null cue_path leaves `sheet` empty, which keeps a plain file apart from a track with a
    // sheet.
    if (!stmt->is_null(1)) stored.sheet = stmt->column_text(1);
    out.push_back(std::move(stored));
  }
  return out;
}

}  // namespace velmo::detail
