#include "velmo/library/feature_reader.h"

#include <system_error>
#include <utility>

#include "velmo/core/log.h"

namespace velmo::detail {

namespace {

// Rows per block handed over, and blocks waiting at most: the reader stays
// at most a few megabytes ahead of the listing.
constexpr std::size_t BLOCK_ROWS = 8192;
constexpr std::size_t MAX_BLOCKS = 16;

// "wal" when the database keeps a write-ahead log.
bool in_wal_mode(Connection& connection) {
  auto mode = sqlite::Statement::prepare(connection, "pragma journal_mode");
  if (!mode) return false;
  auto row = mode->step();
  return row && *row && mode->column_text(0) == "wal";
}

// Why the listing reads its features itself; for whoever wonders where the
// time of a listing goes.
void read_in_step(std::string_view why) {
  logger("velmo_audio::library").debug("features read on the listing's own connection: {}", why);
}

}  // namespace

// Two million rows at 100,000 songs: the two values are read once each.
FeatureRow feature_row(const sqlite::Statement& stmt) {
  sqlite3_value* value = stmt.column_value(0);
  return FeatureRow{sqlite3_value_int64(stmt.column_value(1)), static_cast<float>(sqlite3_value_double(value)),
                    sqlite::is_number(sqlite3_value_type(value))};
}

std::unique_ptr<FeatureReader> FeatureReader::start(Connection& connection, std::string_view sql,
                                                    const std::vector<SqlParam>& params) {
  // With a transaction open, the connection may see writes of its own that
  // nobody else sees yet.
  if (sqlite3_get_autocommit(connection.get()) == 0) {
    read_in_step("a transaction is open");
    return nullptr;
  }
  // NULL or empty for in-memory and temporary databases.
  const char* file = sqlite3_db_filename(connection.get(), "main");
  if (file == nullptr || *file == '\0') {
    read_in_step("the database is not a file");
    return nullptr;
  }

  std::unique_ptr<FeatureReader> reader(new FeatureReader());
  try {
    reader->thread_ = std::thread(&FeatureReader::run, reader.get(), std::string(file), std::string(sql), params);
  } catch (const std::system_error& e) {
    read_in_step(e.what());
    return nullptr;
  }
  std::unique_lock lock(reader->mutex_);
  reader->changed_.wait(lock, [&] { return reader->state_ != State::starting; });
  if (reader->state_ == State::refused) {
    lock.unlock();
    return nullptr;  // the destructor joins the thread, which has ended
  }
  return reader;
}

FeatureReader::~FeatureReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FeatureReader::run(std::string path, std::string sql, std::vector<SqlParam> params) {
  // Everything up to the first row either works or gives the rows back to
  // the caller, whose own statement is ready for them.
  auto refuse = [this](std::string_view why) {
    read_in_step(why);
    enter(State::refused);
  };
  // No busy timeout: a writer waiting for the caller's read to end holds a
  // lock that keeps new readers out, and waiting for it here would wait for
  // ourselves.
  auto connection = Connection::open_read_only(path);
  if (!connection) return refuse(connection.error().to_string());
  if (in_wal_mode(**connection)) return refuse("the database is in WAL mode");
  auto stmt = sqlite::Statement::prepare(**connection, sql);
  if (!stmt) return refuse(stmt.error().to_string());
  if (auto bound = stmt->bind_list(params); !bound) return refuse(bound.error().to_string());
  auto first = stmt->step();
  if (!first) return refuse(first.error().to_string());

  if (!*first) return enter(State::done);
  std::vector<FeatureRow> block = spare_block();
  block.push_back(feature_row(*stmt));
  enter(State::reading);

  for (;;) {
    auto row = stmt->step();
    if (!row) {
      if (!block.empty() && !publish(std::move(block))) return;
      return enter(State::failed, row.error());
    }
    if (!*row) break;
    block.push_back(feature_row(*stmt));
    if (block.size() == BLOCK_ROWS) {
      if (!publish(std::move(block))) return;
      block = spare_block();
    }
  }
  if (!block.empty() && !publish(std::move(block))) return;
  enter(State::done);
}

void FeatureReader::enter(State state, std::optional<VelmoError> error) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

std::vector<FeatureRow> FeatureReader::spare_block() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      std::vector<FeatureRow> block = std::move(spare_.back());
      spare_.pop_back();
      return block;
    }
  }
  std::vector<FeatureRow> block;
  block.reserve(BLOCK_ROWS);
  return block;
}

bool FeatureReader::publish(std::vector<FeatureRow>&& block) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || blocks_.size() < MAX_BLOCKS; });
    if (stop_) return false;
    blocks_.push_back(std::move(block));
  }
  changed_.notify_all();
  return true;
}

Result<std::optional<FeatureRow>> FeatureReader::next() {
  if (position_ < current_.size()) return current_[position_++];
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !blocks_.empty() || state_ == State::done || state_ == State::failed; });
    if (blocks_.empty()) {
      if (state_ == State::failed) return std::unexpected(*error_);
      return std::nullopt;
    }
    // The block read to the end goes back to the reader for reuse: the
    // same few blocks circulate, warm in cache.
    if (current_.capacity() > 0) {
      current_.clear();
      spare_.push_back(std::move(current_));
    }
    current_ = std::move(blocks_.front());
    blocks_.pop_front();
    position_ = 0;
  }
  changed_.notify_all();
  return current_[position_++];
}

}  // namespace velmo::detail
