#include "velmo/library/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "velmo/core/text.h"
#include "velmo/library/records.h"

namespace velmo::detail {

namespace {

constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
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

// What the scan found of one song of the songs statement, in its order.
struct Checked {
  uint32_t id;
  uint32_t position;     // in the output, NONE for a song not kept
  uint32_t indexes = 0;  // bit i: a row of index i was placed
  uint32_t count = 0;    // the song's feature rows
  bool not_number = false;
  bool irregular = false;  // a row the scan could not place by its index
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

Result<int64_t> count_analyzed(Connection& connection, int64_t version) {
  auto stmt = sqlite::Statement::prepare(connection, COUNT_ANALYZED);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(version); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

Result<std::string> stored_path(Connection& connection, uint32_t id) {
  auto stmt = sqlite::Statement::prepare(connection, "select path from song where id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(static_cast<int64_t>(id)); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return path_to_display(stmt->column_text(0));
}

// Every row of the feature table, counted and placed by its song.
template <class Output>
Result<void> scan_features(Connection& connection, std::vector<Checked>& checked, const IdIndex& index,
                           Output& output) {
  auto scan = sqlite::Statement::prepare(connection, SCAN_FEATURES);
  if (!scan) return std::unexpected(scan.error());
  for (;;) {
    auto more = scan->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // The pair joins on song.id = feature.song_id: a song id stored as
    // anything but an integer matches no song.
    sqlite3_value* song_id = scan->column_value(0);
    if (sqlite3_value_type(song_id) != SQLITE_INTEGER) continue;
    const uint32_t c = index.find(sqlite3_value_int64(song_id));
    if (c == NONE) continue;
    Checked& song = checked[c];
    ++song.count;
    sqlite3_value* value = scan->column_value(2);
    if (!sqlite::is_number(sqlite3_value_type(value))) song.not_number = true;
    sqlite3_value* index_value = scan->column_value(1);
    const int64_t i = sqlite3_value_int64(index_value);
    const uint32_t bit = uint32_t{1} << (i & 31);
    if (sqlite3_value_type(index_value) != SQLITE_INTEGER || i < 0 || i >= static_cast<int64_t>(NUMBER_FEATURES) ||
        (song.indexes & bit) != 0) {
      song.irregular = true;
      continue;
    }
    song.indexes |= bit;
    if (song.position != NONE) output.values(song.position)[i] = static_cast<float>(sqlite3_value_double(value));
  }
}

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
    if (!song.not_number && song.count == NUMBER_FEATURES && !song.irregular) continue;
    auto path = stored_path(connection, song.id);
    if (!path) return std::unexpected(path.error());
    if (song.not_number) return invalid_song_data(*path, "a feature value is not a number");
    if (song.count != NUMBER_FEATURES) return feature_count_error(song.id, *path);
    if (song.position == NONE) continue;
    if (auto r = read_song_features(connection, song.id, output.values(song.position)); !r) return r;
  }
  return {};
}

template <class Output>
Result<Output> list_analyzed(Connection& connection, int64_t version, const KeepPath& keep) {
  auto tx = ReadTransaction::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto count = count_analyzed(connection, version);
  if (!count) return std::unexpected(count.error());
  Output output;
  output.reserve(static_cast<std::size_t>(*count));
  std::vector<Checked> checked;
  checked.reserve(static_cast<std::size_t>(*count));

  auto songs = sqlite::Statement::prepare(connection, LIST_SONGS);
  if (!songs) return std::unexpected(songs.error());
  if (auto r = songs->bind_all(version); !r) return std::unexpected(r.error());
  // The pair fails at the first bad song row, after the features of the
  // songs before it: a row error waits for their check.
  std::optional<VelmoError> row_error;
  for (;;) {
    auto more = songs->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = output.check(*songs); !r) {
      row_error = std::move(r.error());
      break;
    }
    auto id = checked_song_id(*songs);
    if (!id) {
      row_error = std::move(id.error());
      break;
    }
    const bool kept = !keep || keep(*songs->column_view(text_column(SongCandidates::PATH)));
    checked.push_back({*id, kept ? output.keep(*songs) : NONE});
  }

  if (!checked.empty()) {
    if (auto r = scan_features(connection, checked, IdIndex(checked), output); !r) return std::unexpected(r.error());
    if (auto r = check_features(connection, checked, output); !r) return std::unexpected(r.error());
  }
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

Result<std::vector<LibrarySong>> list_analyzed_songs(Connection& connection, int64_t version, const KeepPath& keep) {
  auto output = list_analyzed<SongsOutput>(connection, version, keep);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(*output).result();
}

Result<SongCandidates> list_analyzed_candidates(Connection& connection, int64_t version, const KeepPath& keep) {
  auto output = list_analyzed<CandidatesOutput>(connection, version, keep);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(*output).result();
}

}  // namespace velmo::detail
