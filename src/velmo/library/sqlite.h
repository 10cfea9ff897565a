#pragma once
// A thin layer over SQLite's C API: one owner per handle, errors as values.
// Included only by the .cpp files (and implementation headers) of this
// folder; nothing outside velmo_library sees sqlite3.h.
//
// None of these types locks anything: the connection is opened without
// SQLite's own mutex, and the Library's lock guards every use.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/library/library.h"

namespace velmo {

namespace sqlite {

struct Close {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// The one place where an SQLite failure becomes our error: the provider
// error carrying sqlite3_errmsg's text for the connection's last failure
// (the result code's own text when there is no connection).
VelmoError error(sqlite3* db, int code);
inline std::unexpected<VelmoError> fail(sqlite3* db, int code) { return std::unexpected(error(db, code)); }

// Whether a value of that storage class is a number (integer or real).
inline bool is_number(int type) { return type == SQLITE_INTEGER || type == SQLITE_FLOAT; }

}  // namespace sqlite

namespace detail {

// Owns the sqlite3 handle; closing happens when the Connection is dropped.
struct Connection {
  std::unique_ptr<sqlite3, sqlite::Close> db;

  // Opens (creating the file when missing) for reading and writing, with URI
  // names and without SQLite's mutex; then extended result codes, a busy
  // timeout of 5000 ms and foreign-key enforcement. Every connection gets
  // the same settings, so deletions cascade whichever way it was opened.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  // Opens an existing file for reading only, without SQLite's mutex, with
  // extended result codes and no busy timeout: a locked database fails at
  // once.
  static Result<std::unique_ptr<Connection>> open_read_only(const std::string& path);

  // Runs one statement that returns no rows of interest.
  Result<void> execute(std::string_view sql);

  sqlite3* get() const { return db.get(); }
};

}  // namespace detail

namespace sqlite {

// A prepared statement. Parameters are positional (1-based, as in SQL);
// values are always bound, never spliced into the text.
class Statement {
 public:
  static Result<Statement> prepare(detail::Connection& connection, std::string_view sql);

  // Binds one value at a position.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::nullopt_t);
  // The bytes as a blob (copied by SQLite).
  Result<void> bind(int index, std::span<const uint8_t> bytes);
  Result<void> bind(int index, const SqlParam& param);

  // Binds the values at positions 1, 2, ... in order.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Binds a list of values at positions 1, 2, ... in order.
  Result<void> bind_list(const std::vector<SqlParam>& params);

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, discarding rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings are kept until rebound.
  void reset() { sqlite3_reset(stmt_.get()); }

  // Column accessors for the current row (0-based).
  int column_type(int i) const { return sqlite3_column_type(stmt_.get(), i); }
  bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }
  int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_.get(), i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_.get(), i); }
  // The column's bytes as text (SQLite converts numbers to their text form).
  std::string column_text(int i) const;
  // The same bytes in place, valid until the next step; no value for NULL.
  std::optional<std::string_view> column_view(int i) const;
  // The column's value itself, valid until the next step: reading it costs
  // less than a column call per use where one row is read in several ways.
  sqlite3_value* column_value(int i) const { return sqlite3_column_value(stmt_.get(), i); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// A transaction that rolls back unless committed. The guard does not own the
// connection; it must not outlive it.
class Transaction {
 public:
  // Runs the begin statement ("BEGIN DEFERRED").
  static Result<Transaction> begin(detail::Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_), done_(other.done_) { other.done_ = true; }
  Transaction& operator=(Transaction&&) = delete;
  // Runs "ROLLBACK" when not committed and a transaction is still open.
  ~Transaction();

  // Runs "COMMIT"; after a failed commit the destructor still rolls back.
  Result<void> commit();

 private:
  explicit Transaction(detail::Connection& connection) : connection_(&connection) {}

  detail::Connection* connection_;
  bool done_ = false;
};

}  // namespace sqlite
}  // namespace velmo
