#include "velmo/library/feature_scan.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace velmo::detail {

IdIndex::IdIndex(const std::vector<Checked>& checked) {
  ids_.reserve(checked.size());
  for (uint32_t c = 0; c < checked.size(); ++c) ids_.emplace_back(checked[c].id, c);
  // The songs statement lists by id; any other order is sorted here.
  if (!std::ranges::is_sorted(ids_)) std::ranges::sort(ids_);
  if (ids_.empty()) return;
  first_ = ids_.front().first;
  const uint64_t span = uint64_t{ids_.back().first} - first_ + 1;
  if (span <= 4 * uint64_t{ids_.size()} + 4096) {
    table_.assign(span, NONE);
    for (const auto& [id, c] : ids_) table_[id - first_] = c;
    ids_ = {};
  }
}

uint32_t IdIndex::find(int64_t id) const {
  if (!table_.empty()) {
    const uint64_t slot = static_cast<uint64_t>(id) - first_;  // an id below first_ wraps far out
    return slot < table_.size() ? table_[slot] : NONE;
  }
  if (id < 0 || id > std::numeric_limits<uint32_t>::max()) return NONE;
  auto it = std::ranges::lower_bound(ids_, std::pair{static_cast<uint32_t>(id), uint32_t{0}});
  return it != ids_.end() && it->first == id ? it->second : NONE;
}

namespace {

// The rows one scanner met of one song since it last came to another;
// rows of one song are stored together, so a song usually has one tally.
struct Tally {
  uint32_t c = NONE;  // the song's place among the checked songs
  uint32_t indexes = 0;
  uint32_t count = 0;
  uint32_t flags = 0;
};

// Adds a tally to its song. An index that another tally of the song (of
// this scanner or another) placed already makes the song irregular, as a
// second row of one index does within a tally.
void add_tally(const Tally& tally, std::vector<Checked>& checked) {
  if (tally.c == NONE) return;
  Checked& song = checked[tally.c];
  std::atomic_ref(song.count).fetch_add(tally.count, std::memory_order_relaxed);
  const uint32_t before = std::atomic_ref(song.indexes).fetch_or(tally.indexes, std::memory_order_relaxed);
  const uint32_t flags = tally.flags | ((before & tally.indexes) != 0 ? IRREGULAR : 0);
  if (flags != 0) std::atomic_ref(song.flags).fetch_or(flags, std::memory_order_relaxed);
}

// Opens a scanner while the listing's connection holds its lock. Without a
// busy timeout, one that cannot begin its read at once fails: a writer is
// about to commit.
Result<Scanner> open_scanner(const std::string& file) {
  auto reader = Connection::open_read_only(file);
  if (!reader) return std::unexpected(reader.error());
  auto transaction = sqlite::Transaction::begin(**reader);
  if (!transaction) return std::unexpected(transaction.error());
  // The lock is taken at the first read and held to the transaction's end.
  if (auto r = (*reader)->execute("select 1 from feature limit 1"); !r) return std::unexpected(r.error());
  return Scanner{std::move(*reader), std::move(*transaction)};
}

}  // namespace

// Every row of a scan (the whole table or a share of it), counted and
// placed by its song where `values_of` says (a checked song's place to its
// values, null for none). Scanners of other shares may run at the same
// time: a value is stored atomically, since two of them place the same
// index of a song only in a song that is irregular and read again on its
// own.
Result<void> scan_rows(sqlite::Statement& scan, std::vector<Checked>& checked, const IdIndex& index,
                       const ValuesOf& values_of) {
  Tally tally;
  float* values = nullptr;
  int64_t last_id = 0;
  bool any = false;
  for (;;) {
    auto more = scan.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The pair joins on song.id = feature.song_id: a song id stored as
    // anything but an integer matches no song.
    sqlite3_value* song_id = scan.column_value(0);
    if (sqlite3_value_type(song_id) != SQLITE_INTEGER) continue;
    const int64_t id = sqlite3_value_int64(song_id);
    if (!any || id != last_id) {
      add_tally(tally, checked);
      any = true;
      last_id = id;
      tally = {index.find(id)};
      if (tally.c != NONE) values = values_of(tally.c);
    }
    if (tally.c == NONE) continue;
    ++tally.count;
    sqlite3_value* value = scan.column_value(2);
    if (!sqlite::is_number(sqlite3_value_type(value))) tally.flags |= NOT_NUMBER;
    sqlite3_value* index_value = scan.column_value(1);
    const int64_t i = sqlite3_value_int64(index_value);
    const uint32_t bit = uint32_t{1} << (i & 31);
    if (sqlite3_value_type(index_value) != SQLITE_INTEGER || i < 0 || i >= static_cast<int64_t>(NUMBER_FEATURES) ||
        (tally.indexes & bit) != 0) {
      tally.flags |= IRREGULAR;
      continue;
    }
    tally.indexes |= bit;
    // SQLite holds no NaN, but it holds +/-inf and doubles beyond a float.
    const auto number = static_cast<float>(sqlite3_value_double(value));
    if (!std::isfinite(number)) tally.flags |= NOT_FINITE;
    if (values != nullptr) std::atomic_ref(values[i]).store(number, std::memory_order_relaxed);
  }
  add_tally(tally, checked);
  return {};
}

// Why the scan stays on the listing's connection, which holds its lock;
// nothing when it may be shared out.
std::optional<std::string> why_one_connection(Connection& connection, int64_t songs, bool in_transaction,
                                              const ScanSharing& sharing) {
  if (sharing.readers <= 1) return "one reader";
  if (songs < sharing.from_songs) return fmt::format("{} songs", songs);
  if (in_transaction) return "inside a transaction";
  const char* file = sqlite3_db_filename(connection.get(), "main");
  if (file == nullptr || *file == '\0') return "no database file";
  if (sqlite3_threadsafe() == 0) return "SQLite without threads";
  // Readers of a WAL file each read the snapshot of their own first read.
  auto mode = sqlite::Statement::prepare(connection, "pragma journal_mode");
  if (!mode) return mode.error().to_string();
  if (auto row = mode->step(); !row || !*row) return "no journal mode";
  if (mode->column_text(0) == "wal") return "WAL mode";
  return std::nullopt;
}

// n scanners, or none (and `why`) when one of them cannot begin.
std::vector<Scanner> open_scanners(Connection& connection, std::size_t n, std::string& why) {
  const std::string file = sqlite3_db_filename(connection.get(), "main");
  std::vector<Scanner> scanners;
  scanners.reserve(n);
  while (scanners.size() < n) {
    auto scanner = open_scanner(file);
    if (!scanner) {
      why = scanner.error().to_string();
      return {};
    }
    scanners.push_back(std::move(*scanner));
  }
  return scanners;
}

// The first and the last rowid of each of n shares of the feature table;
// none when it is empty.
Result<std::vector<std::pair<int64_t, int64_t>>> rowid_ranges(Connection& connection, std::size_t n) {
  // Each bound on its own: asked together, min and max scan the table.
  auto stmt = sqlite::Statement::prepare(connection,
                                         "select (select min(rowid) from feature), (select max(rowid) from feature)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (!*row || stmt->is_null(0)) return ranges;
  const int64_t first = stmt->column_int64(0);
  const int64_t last = stmt->column_int64(1);
  // In unsigned arithmetic: the span of every rowid wraps to 0.
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
  const uint64_t share = std::max<uint64_t>(span == 0 ? UINT64_MAX / n : span / n, 1);
  int64_t start = first;
  for (std::size_t k = 0; k < n; ++k) {
    const bool last_share = k + 1 == n || static_cast<uint64_t>(last) - static_cast<uint64_t>(start) < share;
    const int64_t end = last_share ? last : static_cast<int64_t>(static_cast<uint64_t>(start) + share - 1);
    ranges.emplace_back(start, end);
    if (last_share) break;
    start = end + 1;
  }
  return ranges;
}

void Shares::work(Connection& connection) {
  for (std::size_t k; (k = next_.fetch_add(1)) < ranges_.size();) {
    auto scan = sqlite::Statement::prepare(connection, SCAN_FEATURE_RANGE);
    Result<void> r = scan ? scan->bind_all(ranges_[k].first, ranges_[k].second) : std::unexpected(scan.error());
    if (r) r = scan_rows(*scan, checked_, index_, [this](uint32_t c) { return staged_.song(c); });
    if (!r) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(r.error());
      next_ = ranges_.size();
    }
  }
}

ScanThreads::ScanThreads(std::vector<Scanner>& scanners, Shares& shares) {
  threads_.reserve(scanners.size());
  for (Scanner& scanner : scanners) {
    // A scanner without a thread leaves its shares to the others.
    try {
      threads_.emplace_back([&shares, &scanner] { shares.work(*scanner.connection); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

}  // namespace velmo::detail
