#pragma once
// The plain scan of the feature table behind the listing (listing.h): the
// rows counted and placed by song id, on the listing's connection or shared
// out by rowid ranges over read-only connections of their own, one thread
// each. Internal to velmo_library.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/library/listing.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

// No place: a song not kept, an id not checked.
inline constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// Flags of a song's feature rows.
inline constexpr uint32_t NOT_NUMBER = 1;  // a value that is not a number
inline constexpr uint32_t IRREGULAR = 2;   // a row the scan could not place by its index
inline constexpr uint32_t NOT_FINITE = 4;  // a value that is no finite 32-bit float

// What the scan found of one song of the songs statement, in its order.
// While the scan is shared out, its scanners add to the last three fields
// atomically (add_tally); read plainly once they are joined.
struct Checked {
  uint32_t id;
  uint32_t position;     // in the output, NONE for a song not kept
  uint32_t indexes = 0;  // bit i: a row of index i was placed
  uint32_t count = 0;    // the song's feature rows
  uint32_t flags = 0;
  bool left_out = false;  // a song row that cannot be read whole; set by the song rows' reader
};

// Song id to its place among the checked songs: a table when the ids are
// dense enough (a library's ids count up from 1 with few holes), a binary
// search over them otherwise.
class IdIndex {
 public:
  explicit IdIndex(const std::vector<Checked>& checked);
  // The place of the song with that id; NONE for an id not checked.
  uint32_t find(int64_t id) const;

 private:
  uint32_t first_ = 0;
  std::vector<uint32_t> table_;
  std::vector<std::pair<uint32_t, uint32_t>> ids_;
};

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

// Every row of a scan (the whole table or a share of it), counted and
// placed by its song where `values_of` says (a checked song's place to its
// values, null for none; asked once each time the scan comes to another
// song). Scanners of other shares may run at the same time: a value is
// stored atomically, since two of them place the same index of a song
// only in a song that is irregular and read again on its own.
using ValuesOf = std::function<float*(uint32_t c)>;
Result<void> scan_rows(sqlite::Statement& scan, std::vector<Checked>& checked, const IdIndex& index,
                       const ValuesOf& values_of);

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
                                              const ScanSharing& sharing);

// n scanners, or none (and `why`) when one of them cannot begin.
std::vector<Scanner> open_scanners(Connection& connection, std::size_t n, std::string& why);

// The first and the last rowid of each of n shares of the feature table;
// none when it is empty.
Result<std::vector<std::pair<int64_t, int64_t>>> rowid_ranges(Connection& connection, std::size_t n);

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
  void work(Connection& connection);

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

// The scan's readers: the scanners, each on a thread of its own, start on
// the shares at once; the listing's connection takes what is left once it
// has read the song rows. Joined when dropped.
class ScanThreads {
 public:
  ScanThreads(std::vector<Scanner>& scanners, Shares& shares);
  void join() { threads_.clear(); }

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace velmo::detail
