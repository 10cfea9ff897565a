#pragma once
// The write side of the song library: the song upsert, its features and the
// failed rows, stored in group commits. Internal to velmo_library; nothing
// here locks (the Library's lock guards every call).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "velmo/library/library.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

// The first feature of the song that is not a finite number, as an analysis
// error naming it; none when all 20 are finite. SQLite would store NaN as
// NULL, which the feature table refuses.
std::optional<VelmoError> non_finite_feature(const Song& song);

// What the library update needs to know of the stored rows, by path key
// (path_key): which paths are analysed with FEATURES_VERSION, which CUE
// sheets (or audio files with a sheet of their own) have tracks analysed
// with it, and which paths hold a failed row.
struct StoredKeys {
  struct Analyzed {
    std::string path;  // as stored
    std::string key;
    std::optional<std::string> sheet_key;  // the key of the track's sheet
    std::optional<double> duration;        // seconds, as stored
    // When the row last took the file's tags (its stamp), in seconds
    // since the epoch.
    std::optional<int64_t> stamp;
  };
  std::vector<Analyzed> analyzed;  // in id order
  std::unordered_set<std::string> analyzed_keys, sheet_keys, failed_keys;

  // Whether the update can skip the path: analysed itself, or a sheet whose
  // tracks are analysed and which holds no failed row (one of its tracks
  // failed, or could not be cut).
  bool up_to_date(const std::string& key) const {
    return analyzed_keys.contains(key) || (sheet_keys.contains(key) && !failed_keys.contains(key));
  }
};
Result<StoredKeys> stored_keys(Connection& connection);

// The tags a file has now, for the analysed song stored under its path.
struct Retag {
  std::string path;  // as stored
  Song tags;         // its tag fields only
  // When the file last changed: the stamp becomes the later of it and now,
  // so that the file is not taken as changed again until it changes.
  int64_t modified = 0;
};
// Writes the tags of each song (its analysis stays as it is) and moves its
// stamp, in one transaction; the number of songs whose tags differed.
Result<std::size_t> retag_songs(Connection& connection, const std::vector<Retag>& retags);
// Moves the stamp of each row as retag_songs does, its tags left as they
// are (songs analysed again from a changed file), in one transaction; a
// sheet's path (its key, as path_key gives it) moves its tracks'. A row
// whose stamp is already at or after the file's time keeps it.
Result<void> move_stamps(Connection& connection, const std::vector<Retag>& rows);

// Why one song could not be stored.
struct StoreFailure {
  VelmoError error;
  // The database itself is failing (full, read-only, corrupt, locked, I/O):
  // no further song can be stored. Otherwise only this song was refused
  // (a constraint, a value too big), and the next may well be stored.
  bool database_failing = false;
};

// Stores songs into one connection in group commits: the first write opens
// a transaction, and commit() ends it; each song is stored under a
// savepoint of its own, so a song that fails to store is rolled back alone
// and the songs before it stay in the transaction. The statements are
// prepared once, when the writer is opened. A writer must not outlive its
// connection; dropped with a transaction open, it commits what it holds.
//
// While a transaction is open, other operations on the same connection run
// inside it (they see the songs stored so far); one that begins a
// transaction of its own fails.
class SongWriter {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<SongWriter> open(Connection& connection);
  SongWriter(SongWriter&&) noexcept;
  SongWriter& operator=(SongWriter&&) = delete;
  ~SongWriter();

  // Stores an analysed song and its 20 features; an existing row of the
  // path keeps its id and stamp, and loses its error text. Non-finite
  // features are refused (not a failure of the database).
  std::expected<void, StoreFailure> store_song(const LibrarySong& song);
  // Replaces whatever row the path had with a failed one carrying the error.
  std::expected<void, StoreFailure> store_failed_song(const std::filesystem::path& path, const VelmoError& error);
  // Deletes the failed row stored under the path, if there is one.
  std::expected<void, StoreFailure> delete_failed_song(const std::filesystem::path& path);

  // Whether songs were stored since the last commit.
  bool has_uncommitted() const { return in_transaction_; }
  // When the open transaction was begun (the previous commit's moment for
  // a run storing without pause); meaningful only with has_uncommitted().
  Clock::time_point transaction_start() const { return started_; }
  // Commits the open transaction, if any. When SQLite already rolled it
  // back on its own (some I/O and memory errors end a transaction), the
  // songs of that transaction are stored again in a new one first, so that
  // every song stored before a failure is kept when the disk allows it.
  Result<void> commit();

 private:
  struct Statements;
  // A song or a failed row as it was stored, kept until its transaction is
  // committed.
  struct Failed {
    std::filesystem::path path;
    VelmoError error;
  };
  struct DeletedFailure {
    std::filesystem::path path;
  };
  using Written = std::variant<LibrarySong, Failed, DeletedFailure>;

  SongWriter(Connection& connection, std::unique_ptr<Statements> statements);
  // Runs one write under its savepoint, beginning the transaction first
  // when none is open.
  template <class F>
  std::expected<void, StoreFailure> in_savepoint(F&& write);
  std::expected<void, StoreFailure> write(const Written& item);
  StoreFailure failure(VelmoError error) const;

  Connection* connection_;
  std::unique_ptr<Statements> statements_;
  bool in_transaction_ = false;
  Clock::time_point started_{};
  std::vector<Written> uncommitted_;
};

}  // namespace velmo::detail
