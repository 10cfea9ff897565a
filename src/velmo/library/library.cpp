/*
 * Opens the song database and runs its operations one at a time over a single connection. An
 * operation takes the mutex and hands the connection to a function in detail, which does the SQL;
 * errors travel back as results. Methods built on another public method take no lock themselves,
 * since the mutex is not recursive. The listings also pass on the features version held here, so
 * changing it changes what they return without touching the database.
 */
#include "velmo/library/library.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/library/library.h"
#include "velmo/library/listing.h"
#include "velmo/library/records.h"
#include "velmo/library/sqlite.h"
#include "velmo/library/timbre_store.h"

namespace velmo {

// The mutex lives on the heap because a std::mutex cannot be moved, while a Library is returned by
// value. A moved-from Library holds neither mutex nor connection, so it may only be assigned to or
// destroyed.
Library::Library(uint16_t features_version, std::unique_ptr<detail::Connection> connection)
    : features_version_(features_version), connection_(std::move(connection)), mutex_(std::make_unique<std::mutex>()) {}

// Defaulted here and not in the header, where Connection is only declared: unique_ptr needs the
// whole type to delete it.
Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;
Library::~Library() = default;

Result<Library> Library::create(const BaseConfig& base) {
  namespace fs = std::filesystem;
  // With "config.json" the parent is empty and no folder is made; with "/" the relative part is
  // empty and the call fails before anything is created.
  const fs::path& config_path = base.config_path;
  // No parent: the empty path or the root alone.
  if (config_path.relative_path().empty()) {
    return provider_error(fmt::format("specified path {} is not a valid file path.", path_to_display(config_path)));
  }
  // Only the configuration's folder is created; the database's must exist.
  fs::path folder = config_path.parent_path();
  // The error_code overloads turn a file system failure into a returned error instead of an
  // exception. A failed is_directory is not final: create_directories sets ec anew.
  std::error_code ec;
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      return provider_error(fmt::format("could not create the folder '{}': {}", path_to_display(folder), ec.message()));
    }
  }

  auto connection = detail::Connection::open(base.database_path);
  if (!connection) return std::unexpected(connection.error());
  if (auto r = detail::create_tables(**connection); !r) return std::unexpected(r.error());
  return Library(base.features_version, std::move(*connection));
}

Result<Library> Library::open(const BaseConfig& base) {
  // No table statement here: a database without tables fails the check below.
  auto connection = detail::Connection::open(base.database_path);
  if (!connection) return std::unexpected(connection.error());
  // Built before the count so that the connection has its owner, which closes it on the error
  // return too.
  Library library(base.features_version, std::move(*connection));

  Result<int64_t> versions;
  {
    // The block releases the lock before the warning is logged and the library is moved out.
    std::lock_guard lock(*library.mutex_);
    versions = detail::count_versions(*library.connection_);
  }
  if (!versions) return std::unexpected(versions.error());
  // Failed songs have no version and do not count.
  if (*versions > 1) {
    logger("velmo_audio::library")
        .warn(
            "Songs have been analyzed with different versions of velmo; older versions will be ignored from "
            "playlists. Update your velmo library to correct the issue.");
  }
  return library;
}

Result<void> Library::store_song(const LibrarySong& song) {
  std::lock_guard lock(*mutex_);
  return detail::store_song(*connection_, song);
}

Result<void> Library::store_failed_song(const std::filesystem::path& path, const VelmoError& error) {
  std::lock_guard lock(*mutex_);
  return detail::store_failed_song(*connection_, path, error);
}

// Takes no lock: find_song_from_path does, and locking twice on one thread would deadlock.
Result<LibrarySong> Library::song_from_path(std::string_view path) {
  auto song = find_song_from_path(path);
  if (!song) return std::unexpected(song.error());
  // The lookup of a missing row reports what SQLite says of a finished query.
  if (!*song) return provider_error(sqlite3_errstr(SQLITE_DONE));
  // The first star opens the result, the second the optional; both were checked above.
  return std::move(**song);
}

Result<std::optional<LibrarySong>> Library::find_song_from_path(std::string_view path) {
  std::lock_guard lock(*mutex_);
  return detail::find_song_from_path(*connection_, path);
}

Result<std::vector<LibrarySong>> Library::_songs_from_statement(std::string_view songs_sql,
                                                                std::string_view features_sql,
                                                                const std::vector<SqlParam>& params) {
  std::lock_guard lock(*mutex_);
  return detail::songs_from_statement(*connection_, songs_sql, features_sql, params);
}

Result<std::vector<LibrarySong>> Library::analyzed_songs() {
  std::lock_guard lock(*mutex_);
  // A null filter refuses no song.
  return detail::list_analyzed_songs(*connection_, features_version_, nullptr);
}

Result<std::vector<LibrarySong>> Library::analyzed_songs_except(const std::unordered_set<std::string>& paths) {
  std::lock_guard lock(*mutex_);
  // The filter refers to the caller's set without copying it, which holds because it is used only
  // during this call. An empty set gives a null filter, hence the full list.
  return detail::list_analyzed_songs(*connection_, features_version_, detail::keep_except(paths));
}

Result<SongCandidates> Library::analyzed_candidates() {
  std::lock_guard lock(*mutex_);
  return detail::list_analyzed_candidates(*connection_, features_version_, nullptr);
}

Result<SongCandidates> Library::analyzed_candidates_except(const std::unordered_set<std::string>& paths) {
  std::lock_guard lock(*mutex_);
  return detail::list_analyzed_candidates(*connection_, features_version_, detail::keep_except(paths));
}

Result<std::vector<LibrarySong>> Library::album_songs(std::string_view album) {
  // The lock is taken inside this call. The parameters keep this order: title, then version.
  return _songs_from_statement(detail::ALBUM_SONGS, detail::ALBUM_FEATURES,
                               {std::string(album), static_cast<int64_t>(features_version_)});
}

Result<std::vector<std::string>> Library::analyzed_paths() {
  std::lock_guard lock(*mutex_);
  // Takes no version from this object, so set_features_version does not affect it.
  return detail::analyzed_paths(*connection_);
}

Result<void> Library::delete_paths(const std::vector<std::string>& paths) {
  std::lock_guard lock(*mutex_);
  return detail::delete_paths(*connection_, paths);
}

Result<void> Library::delete_all() {
  std::lock_guard lock(*mutex_);
  return detail::delete_all(*connection_);
}

Result<std::vector<StoredTimbre>> Library::timbre_models() {
  std::lock_guard lock(*mutex_);
  return detail::load_timbres(*connection_);
}

// The callback runs with the lock held: calling a locking method of this same library from it
// would deadlock.
Result<void> Library::each_timbre_model(const std::function<void(StoredTimbre&&)>& each) {
  std::lock_guard lock(*mutex_);
  return detail::each_timbre(*connection_, each);
}

Result<std::vector<std::string>> Library::paths_without_timbre() {
  std::lock_guard lock(*mutex_);
  return detail::paths_without_timbre(*connection_);
}

Result<std::vector<TrackWithoutTimbre>> Library::tracks_without_timbre() {
  std::lock_guard lock(*mutex_);
  return detail::tracks_without_timbre(*connection_);
}

Result<void> Library::store_timbre(std::string_view path, const TimbreModel& model) {
  std::lock_guard lock(*mutex_);
  // Opening a library creates no tables, so they are ensured here before the writer needs them.
  // One lock spans all three steps, keeping other users of the connection out between them.
  if (auto r = detail::create_timbre_tables(*connection_); !r) return r;
  auto writer = detail::TimbreWriter::open(*connection_);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->store(path, model);
}

Result<std::size_t> Library::refresh_timbre_spreads() {
  std::lock_guard lock(*mutex_);
  if (auto r = detail::create_timbre_tables(*connection_); !r) return std::unexpected(std::move(r.error()));
  return detail::refresh_timbre_spreads(*connection_);
}

}  // namespace velmo
