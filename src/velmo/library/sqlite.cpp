#include "velmo/library/sqlite.h"

#include <limits>

namespace velmo {

namespace sqlite {

VelmoError error(sqlite3* db, int code) {
  std::string message = db == nullptr ? sqlite3_errstr(code) : sqlite3_errmsg(db);
  // Another connection holds the lock past the busy timeout: nothing is
  // wrong with the file, and the same operation works once it is done.
  const int primary = code & 0xff;
  const bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  return VelmoError(VelmoError::Kind::ProviderError, std::move(message),
                    busy ? VelmoError::Remedy::WaitForOtherWriter : VelmoError::Remedy::None);
}

}  // namespace sqlite

namespace detail {

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Unlike most C libraries, SQLite hands back a handle even when opening
  // fails; it carries the error message and must be closed all the same, so
  // it is owned from here on whatever rc says.
  auto connection = std::make_unique<Connection>();
  connection->db.reset(raw);
  if (rc != SQLITE_OK) return sqlite::fail(raw, rc);

  sqlite3_extended_result_codes(raw, 1);
  if (rc = sqlite3_busy_timeout(raw, 5000); rc != SQLITE_OK) return sqlite::fail(raw, rc);
  if (auto r = connection->execute("pragma foreign_keys = on;"); !r) return std::unexpected(r.error());
  return connection;
}

Result<std::unique_ptr<Connection>> Connection::open_read_only(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<Connection>();
  connection->db.reset(raw);
  if (rc != SQLITE_OK) return sqlite::fail(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

Result<void> Connection::execute(std::string_view sql) {
  auto stmt = sqlite::Statement::prepare(*this, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

}  // namespace detail

namespace sqlite {

Result<Statement> Statement::prepare(detail::Connection& connection, std::string_view sql) {
  sqlite3* db = connection.get();
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(nullptr, SQLITE_TOOBIG);
  }
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return fail(db, rc);
  // A text holding only a comment or whitespace prepares to no statement.
  if (raw == nullptr) return fail(nullptr, SQLITE_MISUSE);
  return Statement(db, raw);
}

Result<void> Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, std::nullopt);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_.get(), index, value); rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_.get(), index, value); rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (int rc = sqlite3_bind_null(stmt_.get(), index); rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

Result<void> Statement::bind(int index, std::span<const uint8_t> bytes) {
  int rc = sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

Result<void> Statement::bind(int index, const SqlParam& param) {
  return std::visit([&](const auto& value) { return bind(index, value); }, param);
}

Result<void> Statement::bind_list(const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto r = bind(static_cast<int>(i + 1), params[i]); !r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto failed = fail(db_, rc);
  // A statement that failed stays in progress until reset, and a savepoint
  // cannot be released while one is: the caller's rollback would report
  // that in place of this error.
  sqlite3_reset(stmt_.get());
  return failed;
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::column_text(int i) const {
  const auto* text = sqlite3_column_text(stmt_.get(), i);
  if (text == nullptr) return {};
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i));
  return std::string(reinterpret_cast<const char*>(text), size);
}

std::optional<std::string_view> Statement::column_view(int i) const {
  // By the storage class: an empty blob has no bytes but is a value.
  if (column_type(i) == SQLITE_NULL) return std::nullopt;
  const auto* text = sqlite3_column_text(stmt_.get(), i);
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i)));
}

Result<Transaction> Transaction::begin(detail::Connection& connection) {
  if (auto r = connection.execute("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  if (auto r = connection_->execute("COMMIT"); !r) return r;
  done_ = true;
  return {};
}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (some errors end the
  // transaction); a second ROLLBACK would only fail.
  if (!done_ && sqlite3_get_autocommit(connection_->get()) == 0) {
    (void)connection_->execute("ROLLBACK");
  }
}

}  // namespace sqlite
}  // namespace velmo
