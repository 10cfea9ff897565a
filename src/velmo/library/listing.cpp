#include "velmo/library/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "velmo/core/cores.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/library/feature_scan.h"
#include "velmo/library/records.h"

namespace velmo::detail {

namespace {

spdlog::logger& log() { return logger("velmo_audio::library"); }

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
  std::size_t size() const { return songs_.size(); }
  float* values(uint32_t position) { return &songs_[position].song.analysis.at(0); }
  // Keeps the songs whose flag is set, in their order.
  void keep_only(const std::vector<bool>& keep) {
    std::size_t i = 0;
    std::erase_if(songs_, [&](const LibrarySong&) { return !keep[i++]; });
  }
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
  std::size_t size() const { return candidates_.size(); }
  float* values(uint32_t position) { return &candidates_.analysis(position).at(0); }
  void keep_only(const std::vector<bool>& keep) { candidates_.keep_only(keep); }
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

// The values of a song in feature_index order, read on their own; whether
// every one of them is a finite number.
Result<bool> read_song_features(Connection& connection, uint32_t id, float* values) {
  auto stmt = sqlite::Statement::prepare(connection, SONG_FEATURES);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(static_cast<int64_t>(id)); !r) return std::unexpected(r.error());
  bool finite = true;
  for (std::size_t i = 0;; ++i) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return finite;
    const auto value = static_cast<float>(stmt->column_double(0));
    finite = finite && sqlite::is_number(stmt->column_type(0)) && std::isfinite(value);
    if (i < NUMBER_FEATURES) values[i] = value;
  }
}

// Leaves out every song that cannot be read whole, in listing order: one
// whose song row was marked so, a value that is not a finite number, a
// count other than NUMBER_FEATURES. A song whose rows
// were all in range and distinct is complete once it has that many; the
// others are read again on their own. The songs a `keep` refused are
// checked too, so that the warning names every unreadable song.
template <class Output>
Result<void> check_features(Connection& connection, const std::vector<Checked>& checked, Output& output,
                            LeftOut& left_out) {
  std::vector<bool> keep;
  auto leave_out = [&](const Checked& song) {
    if (song.position == NONE) return;
    if (keep.empty()) keep.assign(output.size(), true);
    keep[song.position] = false;
  };
  for (const Checked& song : checked) {
    if (!song.left_out && song.flags == 0 && song.count == NUMBER_FEATURES) continue;
    bool whole = !song.left_out && (song.flags & (NOT_NUMBER | NOT_FINITE)) == 0 && song.count == NUMBER_FEATURES;
    if (whole && song.position != NONE) {
      auto finite = read_song_features(connection, song.id, output.values(song.position));
      if (!finite) return std::unexpected(finite.error());
      whole = *finite;
    }
    if (whole) continue;
    auto path = stored_path(connection, song.id);
    if (!path) return std::unexpected(path.error());
    left_out.add(std::move(*path));
    leave_out(song);
  }
  if (!keep.empty()) output.keep_only(keep);
  return {};
}

// Copies the staged values of every kept song whose rows were regular;
// check_features looks at the others.
template <class Output>
void place_values(const std::vector<Checked>& checked, const Staged& staged, Output& output) {
  for (uint32_t c = 0; c < checked.size(); ++c) {
    const Checked& song = checked[c];
    if (song.position == NONE || song.flags != 0 || song.count != NUMBER_FEATURES) continue;
    std::copy_n(staged.song(c), NUMBER_FEATURES, output.values(song.position));
  }
}

// Reads the song rows into the output and places each checked song there
// (or nowhere, when `keep` refuses it). A row without a number for its
// duration cannot be read whole: it is placed nowhere and marked left out.
// The rows read before the first bad one, whose error is `row_error`.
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
    if (duration_unreadable(*songs)) {
      auto id = checked_song_id(*songs);
      if (!id) {
        row_error = std::move(id.error());
        return rows;
      }
      if (rows >= checked.size() || checked[rows].id != *id)
        return provider_error("the song table changed while listed");
      checked[rows].left_out = true;
      continue;
    }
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
  LeftOut left_out;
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
  if (auto r = check_features(connection, checked, output, left_out); !r) return std::unexpected(r.error());
  if (row_error) return std::unexpected(std::move(*row_error));
  warn_left_out(left_out);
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
