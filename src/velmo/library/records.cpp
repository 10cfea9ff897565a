/*
 * Reads song rows and their feature values into LibrarySong objects, and creates, counts and
 * deletes the rows behind them. A song row passes check_song_row before song_from_row copies its
 * texts; the feature values are then added either by find_song_from_path for one song or by
 * walk_in_step for a whole listing. The two differ on damaged data: the lookup returns an error,
 * while the listing leaves out a song with an unreadable duration or feature set and warns once at
 * the end. Column positions are shared through text_column and the column constants, so the select
 * lists must keep their order.
 */
#include "velmo/library/records.h"

#include "velmo/library/timbre_store.h"

#include "velmo/core/log.h"
#include "velmo/core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velmo::detail {
namespace fs = std::filesystem;

namespace {

// The columns stand in the order text_column and song_from_row expect. There is no id at the end,
// so checked_song_id must not be used on this row.
constexpr std::string_view SONG_BY_PATH =
    "select path, artist, title, album, album_artist, track_number, genre, duration, version, extra_info, cue_path,"
    " audio_file_path from song where path=? and analyzed = true";
constexpr std::string_view FEATURES_BY_PATH =
    "select feature from feature join song on song.id = feature.song_id where song.path = ? order by feature_index";
constexpr std::string_view ANALYZED_PATHS = "select path from song where analyzed = true and version = ? order by id";

using enum SongCandidates::Field;

// Deleting by path binds one parameter per path; one statement for all of
// them fails beyond the connection's parameter limit (32766 by default, 999
// in old builds), so they go in chunks of at most this many.
constexpr int DELETE_CHUNK = 4000;

std::unexpected<VelmoError> invalid_data(const std::string& path, std::string_view what) {
  return provider_error(fmt::format("invalid data in the song library for '{}': {}", path, what));
}

// A stored seconds value as a time span; refuses what no song can last.
std::optional<Duration> duration_from_seconds(double seconds) {
  // The longest span in seconds whose nanoseconds still fit the count type. The test below refuses
  // the bound itself too, since the conversion to double may have rounded it up.
  constexpr double max_seconds = static_cast<double>(std::numeric_limits<Duration::rep>::max()) / 1e9;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= max_seconds) return std::nullopt;
  // Whole seconds and fraction are converted apart, so a large value does not cost the fraction
  // its precision: 215.25 becomes 215 s plus 250,000,000 ns. A fraction that rounds up to 1e9 ns
  // simply carries into the next second.
  double whole = std::floor(seconds);
  auto nanos = static_cast<Duration::rep>(std::llround((seconds - whole) * 1e9));
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<int64_t>(whole))) + Duration(nanos);
}

// A feature value read back as the 32-bit float it was stored from.
Result<float> feature_value(const sqlite::Statement& row, int column, const std::string& path) {
  // The type is tested first because SQLite would turn text or null into a number, usually 0,
  // without an error.
  if (!sqlite::is_number(row.column_type(column))) return invalid_data(path, "a feature value is not a number");
  const auto value = static_cast<float>(row.column_double(column));
  // Tested after the narrowing, so a stored double too large for a float, such as 1e300, is
  // refused as well.
  if (!std::isfinite(value)) return invalid_data(path, "a feature value is not a finite number");
  return value;
}

}  // namespace

Result<void> create_tables(Connection& connection) {
  if (auto r = connection.execute(SONG_TABLE); !r) return r;
  if (auto r = connection.execute(FEATURE_TABLE); !r) return r;
  return create_timbre_tables(connection);
}

// `count(distinct ...)` skips nulls: versions 1, 1, 2 and null count as 2.
Result<int64_t> count_versions(Connection& connection) {
  auto stmt = sqlite::Statement::prepare(connection, "select count(distinct version) from song");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

namespace {

// Ties a text column to its name in messages and to the Song member it fills.
struct Tag {
  SongCandidates::Field text;
  const char* name;
  std::optional<std::string> Song::*field;
};
// Both check_song_row and song_from_row loop over this table, so a tag added here is checked and
// copied alike. Its order decides which bad tag is reported first.
constexpr Tag TAGS[] = {
    {ARTIST, "artist", &Song::artist},
    {TITLE, "title", &Song::title},
    {ALBUM, "album", &Song::album},
    {ALBUM_ARTIST, "album_artist", &Song::album_artist},
    {TRACK_NUMBER, "track_number", &Song::track_number},
    {GENRE, "genre", &Song::genre},
};

// The path as messages show it, made only for a message.
std::string shown_path(const sqlite::Statement& row) { return path_to_display(row.column_text(text_column(PATH))); }

// The column has numeric affinity, so a stored JSON number comes back as a
// number; its text form is the same JSON. "null" (what this program stores
// for every song) is no value.
std::optional<std::string_view> extra_info_text(const sqlite::Statement& row) {
  auto text = row.column_view(text_column(EXTRA_INFO));
  if (text == "null") return std::nullopt;
  return text;
}

std::unexpected<VelmoError> not_json(const sqlite::Statement& row, const nlohmann::json::exception& e) {
  return invalid_data(shown_path(row), fmt::format("extra_info is not JSON: {}", e.what()));
}

}  // namespace

// The count goes on after the list of names is full; warn_left_out works out the remainder from
// the difference.
void LeftOut::add(std::string path) {
  if (named.size() < NAMED) named.push_back(std::move(path));
  ++count;
}

bool duration_unreadable(const sqlite::Statement& row) {
  return !row.is_null(text_column(PATH)) && !sqlite::is_number(row.column_type(DURATION_COLUMN));
}

void warn_left_out(const LeftOut& left_out) {
  if (left_out.count == 0) return;
  std::string names;
  for (const std::string& path : left_out.named) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", path);
  // With 7 songs left out, 5 are named and the text ends in "and 2 more".
  if (left_out.count > left_out.named.size()) {
    names += fmt::format(" and {} more", left_out.count - left_out.named.size());
  }
  const bool one = left_out.count == 1;
  logger("velmo_audio::library")
      .warn("{} {} left out: {} stored analysis cannot be read whole ({}); an update analyses {} again", left_out.count,
            one ? "song is" : "songs are", one ? "its" : "their", names, one ? "it" : "them");
}

Result<SongRowFacts> check_song_row(const sqlite::Statement& row, bool check_json) {
  // The path first: every later error names the song by it.
  if (row.is_null(text_column(PATH))) return invalid_data("?", "the song has no path");
  // Only this direction is an error. An audio_file_path without a cue_path passes, and
  // song_from_row then ignores it.
  if (!row.is_null(text_column(CUE_PATH)) && row.is_null(text_column(AUDIO_FILE_PATH))) {
    return invalid_data(shown_path(row), "cue_path is set but audio_file_path is not");
  }
  // A null tag passes, as it merely means the song has none.
  for (const auto& tag : TAGS) {
    if (sqlite::is_number(row.column_type(text_column(tag.text)))) {
      return invalid_data(shown_path(row), fmt::format("{} holds a number, not text", tag.name));
    }
  }

  SongRowFacts facts;
  // walk_in_step tests duration_unreadable beforehand and never gets here with such a row; for
  // find_song_from_path this is the error the caller sees.
  if (!sqlite::is_number(row.column_type(DURATION_COLUMN))) {
    return invalid_data(shown_path(row), "duration is not a number");
  }
  double seconds = row.column_double(DURATION_COLUMN);
  auto duration = duration_from_seconds(seconds);
  if (!duration) {
    return invalid_data(shown_path(row), fmt::format("duration {} is not a valid number of seconds", seconds));
  }
  facts.duration = *duration;

  if (row.column_type(VERSION_COLUMN) != SQLITE_INTEGER) {
    return invalid_data(shown_path(row), "version is not an integer");
  }
  int64_t version = row.column_int64(VERSION_COLUMN);
  // The range is checked before the cast, which would otherwise wrap: 65537 would pass for version
  // 1.
  if (version < 0 || version > std::numeric_limits<uint16_t>::max()) {
    return invalid_data(shown_path(row), fmt::format("version {} is out of range", version));
  }
  facts.features_version = static_cast<uint16_t>(version);

  // song_from_row passes false because it parses the text itself and reports the same error, which
  // saves reading the JSON twice.
  if (check_json) {
    auto text = extra_info_text(row);
    // The parser runs again only to say what is wrong.
    if (text && !nlohmann::json::accept(*text)) {
      try {
        [[maybe_unused]] auto parsed = nlohmann::json::parse(*text);
      } catch (const nlohmann::json::exception& e) {
        return not_json(row, e);
      }
    }
  }
  return facts;
}

// The bounds make the final cast exact; 4294967296, for one, would otherwise become 0 and could be
// taken for another song.
Result<uint32_t> checked_song_id(const sqlite::Statement& row) {
  int64_t id = row.column_int64(ID_COLUMN);
  if (row.column_type(ID_COLUMN) != SQLITE_INTEGER || id < 0 || id > std::numeric_limits<uint32_t>::max()) {
    return invalid_data(shown_path(row), "the song id is not an unsigned 32-bit number");
  }
  return static_cast<uint32_t>(id);
}

// Checks the whole row before copying anything, then fills in all but the analysis, which the
// caller must set from the feature rows.
Result<LibrarySong> song_from_row(const sqlite::Statement& row) {
  auto facts = check_song_row(row, false);
  if (!facts) return std::unexpected(std::move(facts.error()));
  LibrarySong out;
  // The path is copied as stored, unlike the tags, which go through to_utf8_lossy. Altered bytes
  // would no longer match the row in a lookup or a delete by path.
  out.song.path = row.column_text(text_column(PATH));
  if (!row.is_null(text_column(CUE_PATH))) {
    // check_song_row has already refused a cue_path without an audio_file_path, so both texts are
    // present here.
    out.song.cue_info = CueInfo{row.column_text(text_column(CUE_PATH)), row.column_text(text_column(AUDIO_FILE_PATH))};
  }
  for (const auto& tag : TAGS) {
    if (auto text = row.column_view(text_column(tag.text))) out.song.*tag.field = to_utf8_lossy(*text);
  }
  out.song.duration = facts->duration;
  out.song.features_version = facts->features_version;

  // Parsed last, so an error in any other column is reported ahead of bad JSON.
  auto extra_info = extra_info_text(row);
  if (!extra_info) return out;
  try {
    out.extra_info = nlohmann::json::parse(*extra_info);
  } catch (const nlohmann::json::exception& e) {
    return not_json(row, e);
  }
  return out;
}

// Runs two statements with the same path: the song row first, then its values in feature_index
// order. A missing song ends the call before the second is prepared.
Result<std::optional<LibrarySong>> find_song_from_path(Connection& connection, std::string_view path) {
  auto songs = sqlite::Statement::prepare(connection, SONG_BY_PATH);
  if (!songs) return std::unexpected(songs.error());
  if (auto r = songs->bind_all(path); !r) return std::unexpected(r.error());
  auto row = songs->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto song = song_from_row(*songs);
  if (!song) return std::unexpected(song.error());

  auto features = sqlite::Statement::prepare(connection, FEATURES_BY_PATH);
  if (!features) return std::unexpected(features.error());
  if (auto r = features->bind_all(path); !r) return std::unexpected(r.error());
  std::vector<float> values;
  std::string shown = path_to_display(song->song.path);
  for (;;) {
    auto more = features->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto value = feature_value(*features, 0, shown);
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
  }
  // The number of values is judged only here, after all rows were read, so the message can give
  // the true count. The remedy sent along tells the caller that a new analysis mends it.
  auto analysis = Analysis::from_values(values);
  if (!analysis) {
    return std::unexpected(
        VelmoError(VelmoError::Kind::ProviderError,
                   fmt::format("Song {} has {} features stored instead of {}.", shown, values.size(), NUMBER_FEATURES),
                   VelmoError::Remedy::AnalyseAgain));
  }
  song->song.analysis = *analysis;
  return std::move(*song);
}

namespace {

// One row of a features statement (value, song id), each column read once.
struct FeatureRow {
  int64_t song_id;
  float value;  // as the analysis keeps it
  bool number;  // the value was stored as an integer or a real
};

// The rows of a features statement, one at a time.
class StepFeatures {
 public:
  // Borrows the statement, which must already be bound and must outlive this object.
  explicit StepFeatures(sqlite::Statement& stmt) : stmt_(stmt) {}

  // Empty after the last row. A value that is no number is only marked, not refused as in
  // feature_value, because the listing leaves such a song out instead of failing.
  Result<std::optional<FeatureRow>> next() {
    auto row = stmt_.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    // Column 0 is the value and column 1 the song id, as LIST_FEATURES and ALBUM_FEATURES select
    // them.
    sqlite3_value* value = stmt_.column_value(0);
    return FeatureRow{sqlite3_value_int64(stmt_.column_value(1)), static_cast<float>(sqlite3_value_double(value)),
                      sqlite::is_number(sqlite3_value_type(value))};
  }

 private:
  sqlite::Statement& stmt_;
};

// Walks the song rows, the first of which is current, and the feature rows
// in step. The feature cursor runs one row ahead: a row of the next song is
// looked at again when that song's turn comes. Nothing is asked of
// `features` after its last row.
Result<std::vector<LibrarySong>> walk_in_step(sqlite::Statement& songs, StepFeatures& features,
                                              const std::function<bool(const LibrarySong&)>& keep) {
  // Both statements must give the songs in the same order. For songs 3 and 5, the cursor reads all
  // rows of 3, stops on the first row of 5 and holds it until song 5 is current. A song without
  // feature rows finds another id waiting and ends with a count of 0.
  auto first = features.next();
  if (!first) return std::unexpected(first.error());
  std::optional<FeatureRow> feature = *first;

  std::vector<LibrarySong> out;
  LeftOut left_out;
  for (;;) {
    // song_from_row would return an error for this row and end the whole listing. An empty song
    // takes its place, so that its feature rows can still be read past.
    const bool unreadable = duration_unreadable(songs);
    Result<LibrarySong> song = unreadable ? LibrarySong{} : song_from_row(songs);
    if (!song) return std::unexpected(song.error());
    // Needed for an unreadable song too, since its feature rows are found by id. A bad id
    // therefore fails the call.
    auto checked_id = checked_song_id(songs);
    if (!checked_id) return std::unexpected(checked_id.error());
    const int64_t id = *checked_id;

    std::array<float, NUMBER_FEATURES> values{};
    std::size_t count = 0;
    bool whole = !unreadable;
    // Reads every row of this song, even after a bad value. A row left behind would never match a
    // later id, and all songs after it would be left out.
    while (feature && feature->song_id == id) {
      whole = whole && feature->number && std::isfinite(feature->value);
      // Surplus values are not stored but still counted, so one row too many fails the test below
      // just as one too few does.
      if (count < values.size()) values[count] = feature->value;
      ++count;
      auto next = features.next();
      if (!next) return std::unexpected(next.error());
      feature = *next;
    }
    if (whole && count == NUMBER_FEATURES) {
      // The count was just found right and the array has that fixed size, so the result is taken
      // without a check.
      song->song.analysis = *Analysis::from_values(values);
      // A song refused by `keep` is whole, so it is dropped without being counted as left out.
      if (!keep || keep(*song)) out.push_back(std::move(*song));
    } else {
      // The path comes from the row because `song` is blank when the duration was unreadable. This
      // has to happen before the step below moves the row on.
      left_out.add(path_to_display(songs.column_text(text_column(PATH))));
    }

    auto song_row = songs.step();
    if (!song_row) return std::unexpected(song_row.error());
    if (!*song_row) {
      // Reached only when the walk completes; a call that fails returns its error without this
      // warning.
      warn_left_out(left_out);
      return out;
    }
  }
}

}  // namespace

Result<std::vector<LibrarySong>> songs_from_statement(Connection& connection, std::string_view songs_sql,
                                                      std::string_view features_sql,
                                                      const std::vector<SqlParam>& params,
                                                      const std::function<bool(const LibrarySong&)>& keep) {
  auto songs = sqlite::Statement::prepare(connection, songs_sql);
  if (!songs) return std::unexpected(songs.error());
  auto features = sqlite::Statement::prepare(connection, features_sql);
  if (!features) return std::unexpected(features.error());
  for (sqlite::Statement* stmt : {&*songs, &*features}) {
    // SQLite treats an unbound parameter as null, and a comparison with null matches no row, so a
    // missing value could pass for an empty library.
    if (static_cast<std::size_t>(stmt->parameter_count()) != params.size()) {
      return provider_error(fmt::format("wrong number of parameters: the statement takes {}, {} were given",
                                        stmt->parameter_count(), params.size()));
    }
    if (auto r = stmt->bind_list(params); !r) return std::unexpected(r.error());
  }

  auto song_row = songs->step();
  if (!song_row) return std::unexpected(song_row.error());
  // Without songs the features statement is never stepped. Otherwise the first song row is now
  // current, as walk_in_step expects.
  if (!*song_row) return std::vector<LibrarySong>{};
  StepFeatures stepped(*features);
  return walk_in_step(*songs, stepped, keep);
}

Result<std::vector<std::string>> analyzed_paths(Connection& connection) {
  auto stmt = sqlite::Statement::prepare(connection, ANALYZED_PATHS);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(static_cast<int64_t>(FEATURES_VERSION)); !r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(stmt->column_text(0));
  }
}

// Names only the song table. The feature rows go by the `on delete cascade` of FEATURE_TABLE,
// which SQLite carries out only while foreign keys are enabled on the connection. Paths without a
// row are passed over.
Result<void> delete_paths(Connection& connection, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // A new limit of -1 changes nothing and returns the current one.
  int limit = sqlite3_limit(connection.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // At least 1, as a chunk of 0 would keep the loop below from advancing. With a limit of 32766,
  // 9,000 paths go as 4,000, 4,000 and 1,000; with a limit of 999, the chunks hold 999.
  auto chunk = static_cast<std::size_t>(std::max(1, std::min(limit, DELETE_CHUNK)));

  auto tx = sqlite::Transaction::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  // At most two statements: one for the full chunks, one for the rest.
  std::optional<sqlite::Statement> full, rest;
  for (std::size_t start = 0; start < paths.size(); start += chunk) {
    std::size_t n = std::min(chunk, paths.size() - start);
    // Only the last chunk can be shorter, so `rest` is prepared at most once.
    auto& slot = n == chunk ? full : rest;
    if (!slot) {
      auto stmt = sqlite::Statement::prepare(connection, "delete from song where path in (" + repeat_vars(n) + ")");
      if (!stmt) return std::unexpected(stmt.error());
      slot.emplace(std::move(*stmt));
    }
    // A full statement has already run when its next chunk comes, and SQLite takes new values only
    // after a reset.
    slot->reset();
    for (std::size_t i = 0; i < n; ++i) {
      // SQLite numbers parameters from 1, the vector from 0.
      if (auto r = slot->bind(static_cast<int>(i + 1), paths[start + i]); !r) return r;
    }
    if (auto r = slot->run(); !r) return r;
  }
  return tx->commit();
}

Result<void> delete_all(Connection& connection) {
  auto tx = sqlite::Transaction::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  // Features go first, so that deleting the songs has no rows left to cascade to, and none are
  // left over where the cascade is off.
  if (auto r = connection.execute("delete from feature"); !r) return r;
  if (auto r = connection.execute("delete from song"); !r) return r;
  return tx->commit();
}

// Works on the text alone and never touches the disk: links are not followed and ".." stays as it
// is. "/a//./b/" gives "/a/b", and "./a" stays "./a". An empty path gives an empty key, "/" gives
// "/".
std::string path_key(const fs::path& path) {
  const std::string& text = path.native();
  bool absolute = !text.empty() && text.front() == '/';
  std::string key = absolute ? "/" : "";
  bool first = true;
  // `<=` lets the empty part after a trailing slash, or of an empty path, take a turn of its own;
  // it is skipped like any other empty part.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('/', start), text.size());
    std::string_view part(text.data() + start, end - start);
    // "." stays only as the leading component of a relative path.
    bool skip = part.empty() || (part == "." && start != 0);
    start = end + 1;
    if (skip) continue;
    // The leading slash is already in the key, so a separator is added only from the second kept
    // component on.
    if (!first) key += '/';
    key.append(part);
    first = false;
  }
  return key;
}

}  // namespace velmo::detail

namespace velmo {

// Builds the placeholders for an `in (...)` list: 3 gives "?,?,?", which is 2 * 3 - 1 = 5
// characters.
std::string repeat_vars(std::size_t n) {
  std::string out;
  // Zero is handled apart because 2 * 0 - 1 would wrap round to a huge unsigned size.
  out.reserve(n == 0 ? 0 : 2 * n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace velmo
