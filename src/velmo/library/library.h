#pragma once
// The song library: one SQLite database of every song the program tried to
// analyse, with its tags, its 20 features or the error that stopped it.
// Library owns the one connection; every operation holds the connection
// lock from its first statement to its last. It knows of the application's
// configuration only the base fields it is opened with; analysing songs into
// it is the stage above (velmo/update).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/core/song.h"
#include "velmo/core/song_candidates.h"
#include "velmo/library/config.h"

struct sqlite3;

namespace velmo {

// A positional parameter of a statement.
using SqlParam = std::variant<std::string, int64_t>;

// "?,?,?" for n >= 1.
std::string repeat_vars(std::size_t n);

namespace detail {
struct Connection;  // RAII owner of the sqlite3 handle (library/sqlite.h)
}

class Library {
 public:
  // Creates the configuration's folder (the parent of base.config_path;
  // the application writes its file there), then opens or creates the
  // database at base.database_path and its tables.
  static Result<Library> create(const BaseConfig& base);
  // Opens the database at base.database_path without creating anything in
  // it, and warns when the stored analyses come from several features
  // versions.
  static Result<Library> open(const BaseConfig& base);

  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  ~Library();

  // The features version whose analyses the listings give.
  uint16_t features_version() const { return features_version_; }
  void set_features_version(uint16_t version) { features_version_ = version; }

  // Song records.
  Result<void> store_song(const LibrarySong& song);
  Result<void> store_failed_song(const std::filesystem::path& path, const VelmoError& error);
  // The analysed song stored under exactly that path (any features version).
  Result<LibrarySong> song_from_path(std::string_view path);
  // Like song_from_path, but a missing row is no song rather than an error.
  Result<std::optional<LibrarySong>> find_song_from_path(std::string_view path);
  // The general list reader: walks a songs statement (13 columns, id last)
  // and a features statement (value, song id) in step.
  Result<std::vector<LibrarySong>> _songs_from_statement(std::string_view songs_sql, std::string_view features_sql,
                                                         const std::vector<SqlParam>& params);
  // Every song analysed with the configuration's features version, in id order.
  Result<std::vector<LibrarySong>> analyzed_songs();
  // The same list without the songs whose path text (invalid UTF-8
  // replaced) is one of `paths`; rather than erasing them afterwards, which
  // moves every song after the first one erased.
  Result<std::vector<LibrarySong>> analyzed_songs_except(const std::unordered_set<std::string>& paths);
  // The songs of analyzed_songs and analyzed_songs_except as candidates:
  // the same songs and errors, each song made only when a playlist takes it.
  Result<SongCandidates> analyzed_candidates();
  Result<SongCandidates> analyzed_candidates_except(const std::unordered_set<std::string>& paths);
  // The analysed songs of one album title, by track number then id.
  Result<std::vector<LibrarySong>> album_songs(std::string_view album);

  // Paths of the songs analysed with FEATURES_VERSION, in id order.
  Result<std::vector<std::string>> analyzed_paths();
  // Deletes the songs stored under these paths (in chunks, one transaction).
  Result<void> delete_paths(const std::vector<std::string>& paths);
  // Empties both tables.
  Result<void> delete_all();

  // Timbre models (velmo/core/timbre.h): those of TIMBRE_VERSION of the
  // songs analysed with FEATURES_VERSION, in id order, with their spreads;
  // none for a database written before models were stored.
  Result<std::vector<StoredTimbre>> timbre_models();
  // The same, each handed over as it is read (none held by the library).
  Result<void> each_timbre_model(const std::function<void(StoredTimbre&&)>& each);
  // Paths of the analysed songs without such a model, in id order (CUE
  // tracks left out: their model comes with their sheet's analysis).
  Result<std::vector<std::string>> paths_without_timbre();
  // The CUE tracks without such a model, with their sheets (see
  // tracks_without_timbre in timbre_store.h).
  Result<std::vector<TrackWithoutTimbre>> tracks_without_timbre();
  // Stores one analysed song's model, its features left as they are.
  Result<void> store_timbre(std::string_view path, const TimbreModel& model);
  // Measures the spreads of mutual proximity where the songs changed (see
  // refresh_timbre_spreads in timbre_store.h); the number measured.
  Result<std::size_t> refresh_timbre_spreads();

  // The connection and its lock, for the stage above that writes through
  // the library's internal writer (velmo/update): hold mutex() around
  // every use of connection().
  std::mutex& mutex() { return *mutex_; }
  detail::Connection& connection() { return *connection_; }

 private:
  Library(uint16_t features_version, std::unique_ptr<detail::Connection> connection);

  uint16_t features_version_;
  std::unique_ptr<detail::Connection> connection_;
  std::unique_ptr<std::mutex> mutex_;
};

}  // namespace velmo
