#pragma once
// The rows of a listing's features statement, read on a thread and a
// connection of their own while the listing converts its song rows.
// Stepping the features of a large library is most of its listing (two
// million rows at 100,000 songs, each an index entry and two lookups), so
// the two statements are better stepped side by side than one after the
// other. Internal to velmo_library.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmo/library/library.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

// One row as SQLite gave it; checking it is left to the song it belongs to.
struct FeatureRow {
  int64_t song_id;
  float value;  // as the analysis keeps it
  bool number;  // the value was stored as an integer or a real
};

// The current row of a features statement (value, song id), each column
// read once.
FeatureRow feature_row(const sqlite::Statement& stmt);

class FeatureReader {
 public:
  // Starts reading the statement on a new read-only connection to the
  // database of `connection`. The caller must have stepped a statement of
  // its own on `connection` that is still running: that read keeps writers
  // out, so both connections see the same database until the caller's
  // statement ends. Returns nothing, and the caller reads the rows itself,
  // when a second connection would not see exactly what `connection` sees
  // (a transaction is open on it, the database is not a file, or is in WAL
  // mode, where every connection reads its own snapshot) or when the second
  // connection cannot start its read at once.
  static std::unique_ptr<FeatureReader> start(Connection& connection, std::string_view sql,
                                              const std::vector<SqlParam>& params);

  FeatureReader(const FeatureReader&) = delete;
  FeatureReader& operator=(const FeatureReader&) = delete;
  // Stops the reading thread and waits for it.
  ~FeatureReader();

  // The next row, nothing after the last one, or the error that ended the
  // statement.
  Result<std::optional<FeatureRow>> next();

 private:
  enum class State { starting, reading, refused, done, failed };

  FeatureReader() = default;
  void run(std::string path, std::string sql, std::vector<SqlParam> params);
  // Sets the state (with the error that ended the statement, if any) and
  // tells the other side.
  void enter(State state, std::optional<VelmoError> error = std::nullopt);
  // Hands a block to the consumer; false when the reader is to stop.
  bool publish(std::vector<FeatureRow>&& block);
  // An empty block with room for a block's rows.
  std::vector<FeatureRow> spare_block();

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  bool stop_ = false;
  std::deque<std::vector<FeatureRow>> blocks_;
  std::vector<std::vector<FeatureRow>> spare_;  // read blocks, for reuse
  std::optional<VelmoError> error_;

  // The consumer's block, read without the lock.
  std::vector<FeatureRow> current_;
  std::size_t position_ = 0;

  std::thread thread_;
};

}  // namespace velmo::detail
