#pragma once
// The database side of the song library: the schema, the statements, and
// the operations on songs, written against one connection. Library
// wraps each of them in its connection lock; nothing here locks.
// Internal to velmo_library.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/library/library.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

inline constexpr std::string_view SONG_TABLE =
    "create table if not exists song ("
    " id integer primary key,"
    " path text not null unique,"
    " duration float,"
    " album_artist text,"
    " artist text,"
    " title text,"
    " album text,"
    " track_number text,"
    " genre text,"
    " cue_path text,"
    " audio_file_path text,"
    " stamp timestamp default current_timestamp,"
    " version integer,"
    " analyzed boolean default false,"
    " extra_info json,"
    " error text"
    ")";

inline constexpr std::string_view FEATURE_TABLE =
    "create table if not exists feature ("
    " id integer primary key,"
    " song_id integer not null,"
    " feature real not null,"
    " feature_index integer not null,"
    " unique(song_id, feature_index),"
    " foreign key(song_id) references song(id) on delete cascade"
    ")";

// The listing pair of analyzed_songs; parameter: the features version.
inline constexpr std::string_view LIST_SONGS =
    "select path, artist, title, album, album_artist, track_number, genre, duration, version, extra_info,"
    " cue_path, audio_file_path, id from song where analyzed = true and version = ? order by id";
inline constexpr std::string_view LIST_FEATURES =
    "select feature, song.id from feature join song on song.id = feature.song_id"
    " where song.analyzed = true and song.version = ? order by song_id, feature_index";

// The album listing pair; parameters: the album title, the features version.
inline constexpr std::string_view ALBUM_SONGS =
    "select path, artist, title, album, album_artist, track_number, genre, duration, version, extra_info,"
    " cue_path, audio_file_path, id from song where album = ? and analyzed = true and version = ?"
    " order by cast(track_number as integer), id";
inline constexpr std::string_view ALBUM_FEATURES =
    "select feature, song.id from feature join song on song.id = feature.song_id"
    " where song.album = ? and song.analyzed = true and song.version = ?"
    " order by cast(song.track_number as integer), song_id, feature_index";

// Runs the two table statements; existing tables and rows stay as they are.
Result<void> create_tables(Connection& connection);
// "select count(distinct version) from song": 0 when there is no row.
Result<int64_t> count_versions(Connection& connection);

// Stores an analysed song and its features in one transaction (an existing
// row keeps its id and stamp, its error text is cleared); on failure the
// database holds exactly what it held before. Both are in song_writer.cpp.
Result<void> store_song(Connection& connection, const LibrarySong& song);
// Replaces whatever row the path had with a failed one carrying the error.
Result<void> store_failed_song(Connection& connection, const std::filesystem::path& path, const VelmoError& error);
// The analysed song under exactly that path; no song when there is no such
// row, an error for anything else (including a wrong feature count).
Result<std::optional<LibrarySong>> find_song_from_path(Connection& connection, std::string_view path);
// Where a songs statement's row (LIST_SONGS, ALBUM_SONGS, the song by
// path) holds each stored text of a song, by its SongCandidates field; the
// values that are no text have columns of their own.
constexpr int text_column(SongCandidates::Field field) {
  constexpr int columns[SongCandidates::FIELD_COUNT] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 9};
  return columns[field];
}
inline constexpr int DURATION_COLUMN = 7;
inline constexpr int VERSION_COLUMN = 8;
inline constexpr int ID_COLUMN = 12;

// What the checks of a song row read besides its texts.
struct SongRowFacts {
  Duration duration{0};
  uint16_t features_version = 0;
};
// The checks song_from_row makes of a row, in its order, without making its
// texts; extra_info (which song_from_row checks last, as it parses it) only
// with check_json.
Result<SongRowFacts> check_song_row(const sqlite::Statement& row, bool check_json);
// The id of a songs statement's row (its thirteenth column) as a listing
// takes it: an unsigned 32-bit number, else an error naming the song.
Result<uint32_t> checked_song_id(const sqlite::Statement& row);
// The songs a listing left out because their rows cannot be read whole (a
// duration that is no number, feature values other than NUMBER_FEATURES
// finite numbers), the first few by path.
struct LeftOut {
  static constexpr std::size_t NAMED = 5;
  std::vector<std::string> named;  // as messages show them
  std::size_t count = 0;
  void add(std::string path);
};
// Whether a songs statement's row has no number for its duration, which
// leaves its song out of a listing. A row without a path is not: its
// error says so.
bool duration_unreadable(const sqlite::Statement& row);
// One warning naming the songs left out, if any.
void warn_left_out(const LeftOut& left_out);

// The row's first twelve columns (path, artist, title, album, album_artist,
// track_number, genre, duration, version, extra_info, cue_path,
// audio_file_path) as a song with an all-zero analysis. Invalid data is an
// error naming the song.
Result<LibrarySong> song_from_row(const sqlite::Statement& row);
// Walks a songs statement (the twelve columns, then id) and a features
// statement (value, song id) in step, both with the same parameters. A
// song that cannot be read whole is left out, with one warning for all of
// them; any other invalid data fails the whole call. With
// `keep`, only the songs it accepts are listed (the others are read and
// checked all the same).
Result<std::vector<LibrarySong>> songs_from_statement(Connection& connection, std::string_view songs_sql,
                                                      std::string_view features_sql,
                                                      const std::vector<SqlParam>& params,
                                                      const std::function<bool(const LibrarySong&)>& keep = nullptr);

// Paths of the songs analysed with FEATURES_VERSION, in id order.
Result<std::vector<std::string>> analyzed_paths(Connection& connection);
// Deletes the songs under these paths, in chunks that stay far below
// SQLite's parameter limit, all in one transaction.
Result<void> delete_paths(Connection& connection, const std::vector<std::string>& paths);
// "delete from feature", then "delete from song", in one transaction.
Result<void> delete_all(Connection& connection);

// The path's components joined by "/", so that paths equal component by
// component get equal keys ("a//b/" and "a/b"; a "." that does not lead is
// dropped).
std::string path_key(const std::filesystem::path& path);

}  // namespace velmo::detail
