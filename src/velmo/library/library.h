#pragma once
// The song library: one SQLite database of every song the program tried to
// analyse, with its tags, its 20 features or the error that stopped it.
// Library owns the configuration and the one connection; every operation
// holds the connection lock from its first statement to its last.
// The template's implementation is in library_impl.h and update_impl.h;
// An application instantiates Library<its config, its decoder> once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "velmo/core/decoder.h"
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

template <AppConfigTrait C, Decoder D>
class Library {
 public:
  // Creates the configuration folder, opens or creates the database and its
  // tables, and writes the configuration.
  static Result<Library> create(C config);
  // Reads the configuration (default location when no path), opens the
  // database it names without creating anything, and warns when the stored
  // analyses come from several features versions.
  static Result<Library> from_config_path(std::optional<std::filesystem::path> config_path);

  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  ~Library();

  const C& config() const { return config_; }
  C& config_mut() { return config_; }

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

  // Library update: analyses the paths not yet analysed with
  // FEATURES_VERSION; with delete_everything_else, first deletes the analysed
  // songs whose paths are not listed. `durations`, when not empty, holds
  // the length in seconds of each path as the caller knows it (nothing where
  // unknown), in the order of `paths`: the analysis takes the longest first.
  // The lists are taken, so that a caller that moves them in holds
  // nothing of them during the analysis.
  Result<void> update_library(std::vector<std::filesystem::path> paths, bool delete_everything_else,
                              bool show_progress_bar, std::vector<std::optional<double>> durations = {});
  // Analyses every given path, analysed before or not; `durations` as above.
  Result<void> analyze_paths(std::vector<std::filesystem::path> paths, bool show_progress_bar,
                             std::vector<std::optional<double>> durations = {});

 private:
  Library(C config, std::unique_ptr<detail::Connection> connection);
  // One analysis run over paths that are all to be analysed.
  Result<void> _analysis_run(std::vector<std::filesystem::path> paths, bool show_progress_bar,
                             std::vector<std::optional<double>> durations);

  C config_;
  std::unique_ptr<detail::Connection> connection_;
  std::unique_ptr<std::mutex> mutex_;
};

}  // namespace velmo
