#pragma once
// The stored timbre models: a table of their own beside the features, one
// row a song, and the spreads of mutual proximity kept with them.
// Internal to velmo_library; nothing here locks.
//
// An older velmix neither reads nor writes these tables: its songs keep
// their features, and a song it re-analyses drops its model (the row is
// deleted with the song, or found stale by its version) until `update
// --timbre` computes it again. A velmix that stored version 1 of the model
// (velmo/core/timbre.h) reads rows of that version alone: it takes a song
// whose row is of version 2 as one without a model, and its `update
// --timbre` writes a version 1 row for it again, which this one reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/core/timbre.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

inline constexpr std::string_view TIMBRE_TABLE =
    "create table if not exists timbre ("
    " song_id integer primary key,"
    " version integer not null,"
    " model blob not null,"
    " spread_mean real,"
    " spread_deviation real,"
    " spread_full boolean,"
    " foreign key(song_id) references song(id) on delete cascade"
    ")";
// spread_full: set when the spread was measured in a full measure (every
// song's, over one sample), not when only new songs were measured.
// One row: how many songs had a model when every spread was last measured.
inline constexpr std::string_view TIMBRE_SAMPLE_TABLE =
    "create table if not exists timbre_sample ("
    " id integer primary key check (id = 1),"
    " songs integer not null"
    ")";

// Runs the two table statements; existing tables and rows stay as they are.
Result<void> create_timbre_tables(Connection& connection);

// Writes songs' models inside the caller's transaction, with its
// statements prepared once. A model replaces the song's row (its spread is
// measured again at the next refresh); no model deletes the row, so that a
// re-analysed song never keeps the model of what it was before.
class TimbreWriter {
 public:
  static Result<TimbreWriter> open(Connection& connection);
  Result<void> store(std::string_view path, const std::optional<TimbreModel>& model);

 private:
  TimbreWriter(sqlite::Statement insert, sqlite::Statement remove)
      : insert_(std::move(insert)), remove_(std::move(remove)) {}
  sqlite::Statement insert_;
  sqlite::Statement remove_;
};

// The models of the songs analysed with FEATURES_VERSION, in song id order:
// rows of TIMBRE_VERSION as they are, rows of TIMBRE_VERSION_PLAIN made ready
// on reading (marked `plain`); rows of any other version are not read (the
// song counts as without a model). A model that does not read back (wrong
// size, a value that is not finite) is an error naming the song.
Result<std::vector<StoredTimbre>> load_timbres(Connection& connection);
// The same, each handed over as it is read rather than all held at once.
Result<void> each_timbre(Connection& connection, const std::function<void(StoredTimbre&&)>& each);

// Paths of the songs analysed with FEATURES_VERSION that have no model of
// either version read, in id order; CUE tracks are left out (a track's path is
// no file to decode).
Result<std::vector<std::string>> paths_without_timbre(Connection& connection);

// The CUE tracks analysed with FEATURES_VERSION that have no model of
// either version read, in id order: each track's path and its sheet's (the
// .cue file, or the audio file holding a sheet of its own).
Result<std::vector<TrackWithoutTimbre>> tracks_without_timbre(Connection& connection);

// Measures the spreads that mutual proximity needs, in one transaction.
// When the songs with a model changed by more than a tenth since the last
// full measure (songs added or re-analysed since, and songs of that measure
// gone, counted against the songs then),
// or there was none, every song's spread is measured again over a new
// sample; otherwise only the songs without one are, over the sample of the
// songs as they are now. Rows of TIMBRE_VERSION_PLAIN are rewritten as
// TIMBRE_VERSION in the same transaction, without decoding anything.
// Returns the number of spreads written.
Result<std::size_t> refresh_timbre_spreads(Connection& connection);

}  // namespace velmo::detail
