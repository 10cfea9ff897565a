/*
 * Keeps one timbre model for a song beside its features, lists songs lacking one, and maintains
 * the distance spreads derived from all the models together. TimbreWriter stores or deletes a row
 * by song path, and a newly stored row has no spread until refresh_timbre_spreads measures it.
 * Reading goes through each_timbre, which turns both readable row versions into the packed form;
 * load_timbres collects its output for the refresh. The readers and listings accept a database
 * without the timbre table, whereas the writer and the refresh need create_timbre_tables to have
 * run first.
 */
#include "velmo/library/timbre_store.h"

#include <fmt/format.h>

#include "velmo/core/song.h"
#include "velmo/core/timbre_space.h"

namespace velmo::detail {

Result<void> create_timbre_tables(Connection& connection) {
  if (auto r = connection.execute(TIMBRE_TABLE); !r) return r;
  return connection.execute(TIMBRE_SAMPLE_TABLE);
}

// Both statements find the song id from the path inside SQL, so callers need no id. Preparing
// fails when the timbre table does not exist. The statements keep a raw pointer to the connection,
// which has to outlive the writer.
Result<TimbreWriter> TimbreWriter::open(Connection& connection) {
  auto insert = sqlite::Statement::prepare(
      connection, "insert or replace into timbre (song_id, version, model) select id, ?, ? from song where path = ?");
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto remove = sqlite::Statement::prepare(connection,
                                           "delete from timbre where song_id in (select id from song where path = ?)");
  if (!remove) return std::unexpected(std::move(remove.error()));
  return TimbreWriter(std::move(*insert), std::move(*remove));
}

// A path with no song row matches nothing in either statement, and the call still succeeds without
// writing.
Result<void> TimbreWriter::store(std::string_view path, const std::optional<TimbreModel>& model) {
  if (!model) {
    // The reset comes before the binding because SQLite refuses to bind to a statement that was
    // stepped and not reset, as it is from the second call on.
    remove_.reset();
    if (auto r = remove_.bind_all(path); !r) return r;
    return remove_.run();
  }
  // The insert names neither spread column, so replacing a row leaves both NULL and spread_full
  // NULL. That is how the next refresh recognises the song as unmeasured.
  const std::vector<uint8_t> blob = pack(*model).to_blob();
  insert_.reset();
  if (auto r = insert_.bind(1, int64_t{TIMBRE_VERSION}); !r) return r;
  if (auto r = insert_.bind(2, std::span<const uint8_t>(blob)); !r) return r;
  if (auto r = insert_.bind(3, path); !r) return r;
  return insert_.run();
}

namespace {

// Whether the database has the timbre table: one written by an older
// velmix and opened without creating anything has not.
Result<bool> has_timbre_table(Connection& connection) {
  auto select =
      sqlite::Statement::prepare(connection, "select 1 from sqlite_master where type = 'table' and name = 'timbre'");
  if (!select) return std::unexpected(std::move(select.error()));
  return select->step();
}

}  // namespace

Result<std::vector<StoredTimbre>> load_timbres(Connection& connection) {
  std::vector<StoredTimbre> out;
  // On a failure partway through, the models gathered so far are dropped and the caller gets the
  // error alone.
  if (auto r = each_timbre(connection, [&](StoredTimbre&& stored) { out.push_back(std::move(stored)); }); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

Result<void> each_timbre(Connection& connection, const std::function<void(StoredTimbre&&)>& each) {
  auto exists = has_timbre_table(connection);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // No table means no models: success, with the callback not called.
  if (!*exists) return {};
  // Joining on the song's own version and analyzed flag leaves out models whose song row is stale,
  // so they are also absent from the counts in refresh_timbre_spreads. The placeholders take the
  // two timbre versions first and the features version last.
  auto select = sqlite::Statement::prepare(
      connection,
      "select song.id, song.path, timbre.model, timbre.spread_mean, timbre.spread_deviation, timbre.spread_full"
      ", timbre.version from timbre join song on song.id = timbre.song_id"
      " where timbre.version in (?, ?) and song.analyzed = true and song.version = ? order by song.id");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto r = select->bind_all(int64_t{TIMBRE_VERSION}, int64_t{TIMBRE_VERSION_PLAIN}, int64_t{FEATURES_VERSION}); !r)
    return std::unexpected(std::move(r.error()));
  while (true) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    sqlite3_value* blob = select->column_value(2);
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_value_blob(blob));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(blob));
    // SQLite returns a null pointer for an empty blob, which becomes an empty span here. The span
    // points into the current row, so the model has to be read from it before the next step.
    const std::span<const uint8_t> stored_bytes(bytes, bytes == nullptr ? 0 : size);
    const bool plain = select->column_int64(6) == TIMBRE_VERSION_PLAIN;
    std::optional<PackedTimbre> model;
    if (plain) {
      if (auto read = TimbreModel::from_blob(stored_bytes)) model = pack(*read);
    } else {
      model = PackedTimbre::from_blob(stored_bytes);
    }
    if (!model) {
      // One unreadable model ends the whole read, though songs of lower id have already been
      // handed over.
      return provider_error(fmt::format(
          "invalid data in the song library for '{}': a timbre model that does not read back", select->column_text(1)));
    }
    StoredTimbre stored{
        static_cast<uint32_t>(select->column_int64(0)), select->column_text(1), *model, std::nullopt, false, plain};
    // A spread counts only when both its numbers are present; a NULL in either column leaves it
    // empty, and spread_full is then false whatever its column holds.
    if (sqlite::is_number(select->column_type(3)) && sqlite::is_number(select->column_type(4)))
      stored.spread =
          DistanceSpread{static_cast<float>(select->column_double(3)), static_cast<float>(select->column_double(4))};
    stored.spread_full = stored.spread && select->column_int64(5) != 0;
    each(std::move(stored));
  }
}

Result<std::vector<std::string>> paths_without_timbre(Connection& connection) {
  auto exists = has_timbre_table(connection);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    // The query further down names the timbre table and would not even prepare without it. With no
    // table, every analysed song of the current version that is not a CUE track lacks a model.
    auto all = sqlite::Statement::prepare(
        connection, "select path from song where analyzed = true and version = ? and cue_path is null order by id");
    if (!all) return std::unexpected(std::move(all.error()));
    if (auto r = all->bind_all(int64_t{FEATURES_VERSION}); !r) return std::unexpected(std::move(r.error()));
    std::vector<std::string> out;
    while (true) {
      auto row = all->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      out.push_back(all->column_text(0));
    }
  }
  auto select = sqlite::Statement::prepare(
      connection,
      "select path from song where analyzed = true and version = ? and cue_path is null and not exists"
      " (select 1 from timbre where timbre.song_id = song.id and timbre.version in (?, ?)) order by id");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto r = select->bind_all(int64_t{FEATURES_VERSION}, int64_t{TIMBRE_VERSION}, int64_t{TIMBRE_VERSION_PLAIN}); !r)
    return std::unexpected(std::move(r.error()));
  std::vector<std::string> out;
  while (true) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(select->column_text(0));
  }
  return out;
}

Result<std::vector<TrackWithoutTimbre>> tracks_without_timbre(Connection& connection) {
  auto exists = has_timbre_table(connection);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // The extra condition brings two more placeholders, so the binding below must follow the same
  // choice: three values with the table, one without. Binding a position the text lacks is an
  // error.
  const std::string without =
      *exists ? " and not exists (select 1 from timbre where timbre.song_id = song.id and timbre.version in (?, ?))"
              : "";
  auto select = sqlite::Statement::prepare(
      connection, "select path, cue_path from song where analyzed = true and version = ? and cue_path is not null" +
                      without + " order by id");
  if (!select) return std::unexpected(std::move(select.error()));
  auto bound = *exists
                   ? select->bind_all(int64_t{FEATURES_VERSION}, int64_t{TIMBRE_VERSION}, int64_t{TIMBRE_VERSION_PLAIN})
                   : select->bind_all(int64_t{FEATURES_VERSION});
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::vector<TrackWithoutTimbre> out;
  while (true) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back({select->column_text(0), select->column_text(1)});
  }
}

namespace {

// An empty result means no full measure was ever recorded, which differs from a recorded count of
// 0. The timbre_sample table itself must exist.
Result<std::optional<int64_t>> songs_at_last_measure(Connection& connection) {
  auto select = sqlite::Statement::prepare(connection, "select songs from timbre_sample where id = 1");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(select->column_int64(0));
}

// Rewrites the rows read from version 1 as version 2, with the model as it
// was made ready on reading: nothing is decoded, the spreads stay.
Result<void> upgrade_plain_rows(Connection& connection, const std::vector<StoredTimbre>& stored) {
  std::optional<sqlite::Statement> rewrite;
  for (const StoredTimbre& s : stored) {
    if (!s.plain) continue;
    if (!rewrite) {
      // An update rather than the writer's insert or replace, which would clear the spread
      // columns. It is prepared at the first plain row, so a library without any skips it.
      auto prepared =
          sqlite::Statement::prepare(connection, "update timbre set version = ?, model = ? where song_id = ?");
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      rewrite.emplace(std::move(*prepared));
    }
    const std::vector<uint8_t> blob = s.model.to_blob();
    rewrite->reset();
    if (auto r = rewrite->bind(1, int64_t{TIMBRE_VERSION}); !r) return r;
    if (auto r = rewrite->bind(2, std::span<const uint8_t>(blob)); !r) return r;
    if (auto r = rewrite->bind(3, int64_t{s.song_id}); !r) return r;
    if (auto r = rewrite->run(); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::size_t> refresh_timbre_spreads(Connection& connection) {
  // Reading, deciding and writing share one transaction, so the counts match the rows being
  // changed. Each early error return below rolls everything back, the version rewrites included.
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto stored = load_timbres(connection);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto then = songs_at_last_measure(connection);
  if (!then) return std::unexpected(std::move(then.error()));

  // What changed since the last full measure.
  const auto now = static_cast<int64_t>(stored->size());
  int64_t kept = 0;
  for (const StoredTimbre& s : *stored) kept += s.spread_full;
  // New songs are now - kept and lost ones then - kept. With 100 songs at the last measure, 10
  // additions give 100 > 100, not full; 11 give 110, full. A re-analysed song counts on both
  // sides, so 6 of them give (6 + 6) * 10 = 120 and force a full measure.
  const bool full = !*then || ((now - kept) + std::max<int64_t>(0, **then - kept)) * 10 > **then;

  if (auto r = upgrade_plain_rows(connection, *stored); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < stored->size(); ++i)
    if (full || !(*stored)[i].spread) which.push_back(i);
  // The commit is needed even with nothing to measure, since plain rows may just have been
  // rewritten. With no models at all, no sample count is recorded, so a first full measure stays
  // due.
  if (which.empty()) {
    if (auto r = transaction->commit(); !r) return std::unexpected(std::move(r.error()));
    return std::size_t{0};
  }

  TimbreSpace space;
  // Every model goes in, in the order of stored, because the indices in which refer to that order
  // and a partial measure still compares against all songs. The resulting spreads line up with
  // which, not with stored.
  for (const StoredTimbre& s : *stored) space.add(s.model);
  const std::vector<DistanceSpread> spreads = distance_spreads(space, SPREAD_SAMPLE, which);

  auto update = sqlite::Statement::prepare(
      connection, "update timbre set spread_mean = ?, spread_deviation = ?, spread_full = ? where song_id = ?");
  if (!update) return std::unexpected(std::move(update.error()));
  for (std::size_t k = 0; k < which.size(); ++k) {
    update->reset();
    // A partial measure writes spread_full as 0, so its songs keep counting as changed. After 100
    // measured songs, adding 6 and later 5 more reaches 11 and triggers a full measure, though
    // neither batch would alone.
    if (auto r = update->bind_all(double{spreads[k].mean}, double{spreads[k].deviation}, int64_t{full},
                                  int64_t{(*stored)[which[k]].song_id});
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = update->run(); !r) return std::unexpected(std::move(r.error()));
  }
  // Recorded for full measures alone, since this count is the base of the one-tenth test. Right
  // afterwards it equals both now and kept, so the measured change starts again from 0.
  if (full) {
    auto record =
        sqlite::Statement::prepare(connection, "insert or replace into timbre_sample (id, songs) values (1, ?)");
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto r = record->bind_all(now); !r) return std::unexpected(std::move(r.error()));
    if (auto r = record->run(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(std::move(r.error()));
  return which.size();
}

}  // namespace velmo::detail
