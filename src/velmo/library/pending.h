#pragma once
// The paths a rescan still has to analyse, kept in the database while it
// runs: a table of their keys (path_key), filled before the first result
// and emptied as each result is stored, in the transaction that stores it.
// A rescan stopped midway leaves the keys it had not reached, and the next
// update or rescan analyses them. A version that does not know the table
// reads the file as ever. Internal to velmo; nothing here locks.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/library/sqlite.h"

namespace velmo::detail {

// Replaces the keys left by an earlier run with these, in one transaction.
Result<void> mark_pending(Connection& connection, const std::vector<std::string>& keys);
// The keys still pending; none when no rescan was stopped.
Result<std::unordered_set<std::string>> pending_keys(Connection& connection);
// Takes one key out, inside whatever transaction the connection has open.
Result<void> clear_pending(Connection& connection, const std::string& key);
// Drops the table: the run reached every song it was asked for.
Result<void> drop_pending(Connection& connection);

// Every stored row's path (analysed with any version, or failed) and its
// sheet's path for a track, in id order.
struct StoredPath {
  std::string path;
  std::optional<std::string> sheet;
};
Result<std::vector<StoredPath>> stored_paths(Connection& connection);

}  // namespace velmo::detail
