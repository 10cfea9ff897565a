#include "velmo/library/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/library/records.h"

namespace velmo::detail {

namespace {

constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

spdlog::logger& log() { return logger("velmo_audio::library"); }
constexpr uint32_t ALL_INDEXES = (uint32_t{1} << NUMBER_FEATURES) - 1;
static_assert(NUMBER_FEATURES < 32);

// A savepoint, which starts a read transaction when none is open and nests
// in the caller's when one is: the listing's statements all see the same
// database. Released when dropped; a listing writes nothing to roll back.
class ReadTransaction {
 public:
  static Result<ReadTransaction> begin(Connection& connection) {
    if (auto r = connection.execute("savepoint listing"); !r) return std::unexpected(r.error());
    return ReadTransaction(connection);
  }
  ReadTransaction(ReadTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction() {
    if (connection_ != nullptr) (void)connection_->execute("release listing");
  }

 private:
  explicit ReadTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Flags of a song's feature rows.
constexpr uint32_t NOT_NUMBER = 1;  // a value that is not a number
constexpr uint32_t IRREGULAR = 2;   // a row the scan could not place by its index

// What the scan found of one song of the songs statement, in its order.
// While the scan is shared out, its scanners add to the last three fields
// atomically (add_tally); read plainly once they are joined.
struct Checked {
  uint32_t id;
  uint32_t position;     // in the output, NONE for a song not kept
  uint32_t indexes = 0;  // bit i: a row of index i was placed
  uint32_t count = 0;    // the song's feature rows
  uint32_t flags = 0;
};

// Song id to its place among the checked songs: a table when the ids are
// dense enough (a library's ids count up from 1 with few holes), a binary
// search over them otherwise.
class IdIndex {
 public:
  explicit IdIndex(const std::vector<Checked>& checked) {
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

  uint32_t find(int64_t id) const {
    if (!table_.empty()) {
      const uint64_t slot = static_cast<uint64_t>(id) - first_;  // an id below first_ wraps far out
      return slot < table_.size() ? table_[slot] : NONE;
    }
    if (id < 0 || id > std::numeric_limits<uint32_t>::max()) return NONE;
    auto it = std::ranges::lower_bound(ids_, std::pair{static_cast<uint32_t>(id), uint32_t{0}});
    return it != ids_.end() && it->first == id ? it->second : NONE;
  }

 private:
  uint32_t first_ = 0;
  std::vector<uint32_t> table_;
  std::vector<std::pair<uint32_t, uint32_t>> ids_;
};

// The output as LibrarySongs, each made from its row.
class SongsOutput {
 public:
  static constexpr bool check_json = false;  // song_from_row parses it
  void reserve(std::size_t n) { songs_.reserve(n); }
  Result<void> check(const sqlite::Statement& row) {
    auto song = song_from_row(row);
    if (!song) return std::unexpected(std::move(song.error()));
    pending_ = std::move(*song);
    return {};
  }
  uint32_t keep(const sqlite::Statement&) {
    songs_.push_back(std::move(pending_));
    return static_cast<uint32_t>(songs_.size() - 1);
  }
  float* values(uint32_t position) { return &songs_[position].song.analysis.at(0); }
  std::vector<LibrarySong> result() && { return std::move(songs_); }

 private:
  LibrarySong pending_;
  std::vector<LibrarySong> songs_;
};

// The output as candidates: the row's texts copied as they are.
class CandidatesOutput {
 public:
  static constexpr bool check_json = true;
  void reserve(std::size_t n) { candidates_.reserve(n); }
  Result<void> check(const sqlite::Statement& row) {
    auto facts = check_song_row(row, true);
    if (!facts) return std::unexpected(std::move(facts.error()));
    facts_ = *facts;
    return {};
  }
  uint32_t keep(const sqlite::Statement& row) {
    SongCandidates::Texts texts;
    for (std::size_t f = 0; f < SongCandidates::FIELD_COUNT; ++f) {
      texts[f] = row.column_view(text_column(static_cast<SongCandidates::Field>(f)));
    }
    // As the row reader makes them: the audio file only with a sheet, a
    // JSON "null" as no value.
    if (!texts[SongCandidates::CUE_PATH]) texts[SongCandidates::AUDIO_FILE_PATH].reset();
    if (texts[SongCandidates::EXTRA_INFO] == "null") texts[SongCandidates::EXTRA_INFO].reset();
    candidates_.append(texts, facts_.duration, facts_.features_version);
    return static_cast<uint32_t>(candidates_.size() - 1);
  }
  float* values(uint32_t position) { return &candidates_.analysis(position).at(0); }
  SongCandidates result() && { return std::move(candidates_); }

 private:
  SongRowFacts facts_;
  SongCandidates candidates_;
};

// The songs statement's ids in its order, up to the first that is no
// unsigned 32-bit number (where that statement stops with an error), as
// songs not yet placed in the output.
Result<std::vector<Checked>> listed_ids(Connection& connection, int64_t version) {
  auto stmt = sqlite::Statement::prepare(connection, LISTED_IDS);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(version); !r) return std::unexpected(r.error());
  std::vector<uint32_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t id = stmt->column_int64(0);
    if (stmt->column_type(0) != SQLITE_INTEGER || id < 0 || id > std::numeric_limits<uint32_t>::max()) break;
    ids.push_back(static_cast<uint32_t>(id));
  }
  std::vector<Checked> checked;
  checked.reserve(ids.size());
  for (uint32_t id : ids) checked.push_back({id, NONE});
  return checked;
}

Result<std::string> stored_path(Connection& connection, uint32_t id) {
  auto stmt = sqlite::Statement::prepare(connection, "select path from song where id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(static_cast<int64_t>(id)); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return path_to_display(stmt->column_text(0));
}

// The values as a shared scan finds them, NUMBER_FEATURES a song in the
// order of the checked songs, left as they are until written: a song's
// are read only once all of its indexes were placed.
class Staged {
 public:
  explicit Staged(std::size_t songs) : values_(std::make_unique_for_overwrite<float[]>(songs * NUMBER_FEATURES)) {}
  float* song(uint32_t c) const { return values_.get() + std::size_t{c} * NUMBER_FEATURES; }

 private:
  std::unique_ptr<float[]> values_;
};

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

// Every row of a scan (the whole table or a share of it), counted and
// placed by its song where `values_of` says (a checked song's place to its
// values, null for none). Scanners of other shares may run at the same
// time: a value is stored atomically, since two of them place the same
// index of a song only in a song that is irregular and read again on its
// own.
template <class ValuesOf>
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
    if (values != nullptr) {
      std::atomic_ref(values[i]).store(static_cast<float>(sqlite3_value_double(value)), std::memory_order_relaxed);
    }
  }
  add_tally(tally, checked);
  return {};
}

// A read-only connection of the scan's own, in a read transaction begun
// while the listing's connection holds its lock: under the rollback
// journal no writer commits while a reader holds its lock, so the two see
// the same database.
struct Scanner {
  std::unique_ptr<Connection> connection;
  std::optional<sqlite::Transaction> transaction;  // ended before the connection closes
};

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

// The shares of a scan, each taken by whichever reader is free: the
// scanners from the start, the listing's connection once it has read the
// song rows.
class Shares {
 public:
  Shares(std::vector<std::pair<int64_t, int64_t>> ranges, std::vector<Checked>& checked, const IdIndex& index,
         const Staged& staged)
      : ranges_(std::move(ranges)), checked_(checked), index_(index), staged_(staged) {}

  // Scans shares on the connection until none is left; a failure ends
  // every reader's work at its next share. Any thread.
  void work(Connection& connection) {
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

  // The first failure; once every reader has stopped.
  Result<void> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::vector<std::pair<int64_t, int64_t>> ranges_;
  std::vector<Checked>& checked_;
  const IdIndex& index_;
  const Staged& staged_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::optional<VelmoError> error_;
};

// The values of a song in feature_index order, read on their own.
Result<void> read_song_features(Connection& connection, uint32_t id, float* values) {
  auto stmt = sqlite::Statement::prepare(connection, SONG_FEATURES);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(static_cast<int64_t>(id)); !r) return std::unexpected(r.error());
  for (std::size_t i = 0;; ++i) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (i < NUMBER_FEATURES) values[i] = static_cast<float>(stmt->column_double(0));
  }
}

// The first fault in listing order, as the pair reports it: a value that
// is not a number, then a count other than NUMBER_FEATURES. A song whose
// rows were all in range and distinct is complete once it has that many.
template <class Output>
Result<void> check_features(Connection& connection, const std::vector<Checked>& checked, Output& output) {
  for (const Checked& song : checked) {
    if (song.flags == 0 && song.count == NUMBER_FEATURES) continue;
    auto path = stored_path(connection, song.id);
    if (!path) return std::unexpected(path.error());
    if ((song.flags & NOT_NUMBER) != 0) return invalid_song_data(*path, "a feature value is not a number");
    if (song.count != NUMBER_FEATURES) return feature_count_error(song.id, *path);
    if (song.position == NONE) continue;
    if (auto r = read_song_features(connection, song.id, output.values(song.position)); !r) return r;
  }
  return {};
}

// The scan's readers: the scanners, each on a thread of its own, start on
// the shares at once; the listing's connection takes what is left once it
// has read the song rows. Joined when dropped.
class ScanThreads {
 public:
  ScanThreads(std::vector<Scanner>& scanners, Shares& shares) {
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
  void join() { threads_.clear(); }

 private:
  std::vector<std::jthread> threads_;
};

// Copies the staged values of every kept song whose rows were regular;
// check_features reads the others again.
template <class Output>
void place_values(const std::vector<Checked>& checked, const Staged& staged, Output& output) {
  for (uint32_t c = 0; c < checked.size(); ++c) {
    const Checked& song = checked[c];
    if (song.position == NONE || song.flags != 0 || song.count != NUMBER_FEATURES) continue;
    std::copy_n(staged.song(c), NUMBER_FEATURES, output.values(song.position));
  }
}

// Reads the song rows into the output and places each checked song there
// (or nowhere, when `keep` refuses it). The rows read before the first bad
// one, whose error is `row_error`.
template <class Output>
Result<std::size_t> read_song_rows(Connection& connection, int64_t version, const KeepPath& keep,
                                   std::vector<Checked>& checked, Output& output,
                                   std::optional<VelmoError>& row_error) {
  auto songs = sqlite::Statement::prepare(connection, LIST_SONGS);
  if (!songs) return std::unexpected(songs.error());
  if (auto r = songs->bind_all(version); !r) return std::unexpected(r.error());
  for (std::size_t rows = 0;; ++rows) {
    auto more = songs->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    if (auto r = output.check(*songs); !r) {
      row_error = std::move(r.error());
      return rows;
    }
    auto id = checked_song_id(*songs);
    if (!id) {
      row_error = std::move(id.error());
      return rows;
    }
    // Both statements read one database in one transaction.
    if (rows >= checked.size() || checked[rows].id != *id) return provider_error("the song table changed while listed");
    const bool kept = !keep || keep(*songs->column_view(text_column(SongCandidates::PATH)));
    checked[rows].position = kept ? output.keep(*songs) : NONE;
  }
}

template <class Output>
Result<Output> list_analyzed(Connection& connection, int64_t version, const KeepPath& keep,
                             const ScanSharing& sharing) {
  const bool in_transaction = sqlite3_get_autocommit(connection.get()) == 0;
  auto tx = ReadTransaction::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  // The connection holds its lock from this first step on.
  auto ids = listed_ids(connection, version);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Checked>& checked = *ids;
  std::vector<Scanner> scanners;
  std::string why;
  if (auto single = why_one_connection(connection, static_cast<int64_t>(checked.size()), in_transaction, sharing)) {
    why = std::move(*single);
  } else {
    scanners = open_scanners(connection, sharing.readers - 1, why);
  }
  if (scanners.empty()) {
    log().debug("the feature scan runs on one connection: {}", why);
  } else {
    log().debug("the feature scan runs on {} connections", scanners.size() + 1);
  }
  const IdIndex index(checked);
  // The scanners place values before the song rows have placed their
  // songs; on its own, the listing's connection places them in the output.
  const Staged staged(scanners.empty() ? 0 : checked.size());
  // A few shares a reader, so that none waits long for the slowest.
  auto ranges = scanners.empty() ? std::vector<std::pair<int64_t, int64_t>>{}
                                 : rowid_ranges(connection, 4 * (scanners.size() + 1));
  if (!ranges) return std::unexpected(ranges.error());
  Shares shares(std::move(*ranges), checked, index, staged);
  ScanThreads threads(scanners, shares);  // declared after what it uses: joined before that is dropped

  Output output;
  output.reserve(checked.size());
  // The pair fails at the first bad song row, after the features of the
  // songs before it: a row error waits for their check.
  std::optional<VelmoError> row_error;
  auto read = read_song_rows(connection, version, keep, checked, output, row_error);
  if (!read) return std::unexpected(read.error());
  const std::size_t rows = *read;

  if (scanners.empty()) {
    if (rows > 0) {
      auto scan = sqlite::Statement::prepare(connection, SCAN_FEATURES);
      if (!scan) return std::unexpected(scan.error());
      auto values_of = [&](uint32_t c) {
        return checked[c].position == NONE ? nullptr : output.values(checked[c].position);
      };
      if (auto r = scan_rows(*scan, checked, index, values_of); !r) return std::unexpected(r.error());
    }
  } else {
    shares.work(connection);
    threads.join();
    if (auto r = std::move(shares).result(); !r && rows > 0) return std::unexpected(r.error());
  }
  // The songs after a bad row are not checked: the pair stops there.
  checked.resize(rows);
  if (!scanners.empty()) place_values(checked, staged, output);
  if (auto r = check_features(connection, checked, output); !r) return std::unexpected(r.error());
  if (row_error) return std::unexpected(std::move(*row_error));
  return output;
}

}  // namespace

KeepPath keep_except(const std::unordered_set<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return [&paths](std::string_view path) {
    // A path that is valid UTF-8 is its own text.
    if (!is_valid_utf8(path)) return !paths.contains(to_utf8_lossy(path));
    // A few seeds are looked at one by one, without a string per song.
    if (paths.size() <= 8) return std::ranges::none_of(paths, [&](const std::string& p) { return p == path; });
    return !paths.contains(std::string(path));
  };
}

ScanSharing default_sharing() { return {available_cores(4), 20'000}; }

Result<std::vector<LibrarySong>> list_analyzed_songs(Connection& connection, int64_t version, const KeepPath& keep,
                                                     const ScanSharing& sharing) {
  auto output = list_analyzed<SongsOutput>(connection, version, keep, sharing);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(*output).result();
}

Result<SongCandidates> list_analyzed_candidates(Connection& connection, int64_t version, const KeepPath& keep,
                                                const ScanSharing& sharing) {
  auto output = list_analyzed<CandidatesOutput>(connection, version, keep, sharing);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(*output).result();
}

}  // namespace velmo::detail
