#pragma once
// MPDLibrary: the song library and the one MPD connection of a run. It owns
// both; dropping it closes the connection and the database. The connection
// sits behind its own lock in a shared holder; an operation takes that lock
// at its start and keeps it until it returns, and may call into the library
// meanwhile (so the MPD lock is always taken before the database lock).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmix/mpd/client.h"
#include "velmix/mpd/mapping.h"

namespace velmix {

using VelmoLibrary = AppLibrary;

// How many songs one listing search asks MPD for.
inline constexpr unsigned SONGS_WINDOW = 10000;

// What a scan analyses: the scan paths (mpd_scan_path) byte-wise sorted
// without repeats, and for each the length MPD reports in seconds (for a
// sheet or an audio file with a sheet of its own, its tracks' lengths
// together), nothing where MPD gives none for one of its songs.
struct ScanList {
  std::vector<std::string> paths;
  std::vector<std::optional<double>> durations;
  // The tracks MPD lists of each sheet, by the sheet's scan path.
  velmo::SheetTracks sheets;
  // When each file last changed as MPD saw it, by its scan path (a sheet's
  // tracks carry their audio file's time).
  velmo::ListedTimes modified;
};

// MPD_HOST split at its first "@" when that is not its first character:
// the password before it, the host after it (which may be empty or begin
// with "@" itself). Without such an "@" the whole value is the host.
struct HostAndPassword {
  std::string host;
  std::optional<std::string> password;
  bool operator==(const HostAndPassword&) const = default;
};
HostAndPassword parse_mpd_host(std::string_view value);

// MPD_PORT as an unsigned 16-bit decimal number; on failure the error
// "while trying to coerce MPD_PORT to an integer" caused by the parser's.
Result<uint16_t> parse_mpd_port(std::string_view value);

// The address from MPD_HOST and MPD_PORT. An unset variable (or one that is
// not valid UTF-8) takes its default, 127.0.0.1 and 6600, and one line at
// info level (target "velmix") says which address that makes; a port left
// unset beside a socket path says nothing. The port is parsed whatever kind
// of host is named.
Result<MpdAddress> mpd_address_from_env();

// The client and the lock that serialises its use.
struct LockedMpdClient {
  explicit LockedMpdClient(MpdClient c) : client(std::move(c)) {}
  std::mutex mutex;
  MpdClient client;
};

// Holds the MPD lock for as long as it lives and gives the client.
class MpdGuard {
 public:
  explicit MpdGuard(LockedMpdClient& locked) : lock_(locked.mutex), client_(&locked.client) {}
  MpdClient& operator*() const { return *client_; }
  MpdClient* operator->() const { return client_; }

 private:
  std::unique_lock<std::mutex> lock_;
  MpdClient* client_;
};

class MPDLibrary {
 public:
  MPDLibrary(VelmoLibrary library, MpdClient client)
      : library_(std::move(library)), mpd_conn_(std::make_unique<LockedMpdClient>(std::move(client))) {}

  // A client connected to the server that MPD_HOST and MPD_PORT name, past
  // its greeting and, with a password in MPD_HOST, logged in.
  static Result<MpdClient> get_mpd_conn();
  // open_library, then get_mpd_conn; either error unchanged.
  static Result<MPDLibrary> from_config_path(const std::optional<std::filesystem::path>& config_path);

  VelmoLibrary& library() { return library_; }
  const VelmoLibrary& library() const { return library_; }
  // Takes the MPD lock; release it (drop the guard) before taking it again.
  MpdGuard lock_mpd() { return MpdGuard(*mpd_conn_); }

  // Every analysable file MPD knows, as scan paths (mpd_scan_path), sorted
  // byte-wise without repeats: the tracks of one sheet give one entry.
  // Lists in windows of that many songs until a window comes back empty;
  // holds the MPD lock throughout. An MPD error is the provider error.
  Result<std::vector<std::string>> get_songs_paths(unsigned window = SONGS_WINDOW);
  // The same list with MPD's durations (ScanList).
  Result<ScanList> get_songs_to_scan(unsigned window = SONGS_WINDOW);
  // Lists MPD's songs, and only once the list is in hand empties the
  // library and analyses them all, showing progress. A failing MPD thus
  // leaves the library as it was, and so does one that lists nothing
  // while the library holds analysed songs, or a music folder that cannot
  // be read (may_replace_library).
  // Analyses in place: every song keeps its row and id, and its old
  // analysis until the new one is stored (velmo::rescan_library). With
  // `first`, the run of init: it stops with an error when none of the
  // first songs MPD lists is under the music folder.
  Result<velmo::UpdateSummary> full_rescan(bool first = false);
  // Lists MPD's songs, deletes the analysed songs it no longer lists and
  // analyses the new ones, with the same guards as full_rescan.
  Result<velmo::UpdateSummary> update();
  // Whether a scan may delete what MPD does not list: false, with a warning
  // saying that nothing was deleted, when the music folder is not a
  // readable directory (an unmounted disk would otherwise cost every
  // analysis) or when MPD lists no songs at all while the library holds
  // analysed songs (a fresh MPD, the wrong one), or lists songs but none of
  // the library's (another MPD, over another folder). Nothing is analysed
  // then either: every analysis would fail, or fill the library with
  // another collection.
  Result<bool> may_replace_library(const std::vector<std::filesystem::path>& paths);
  // Whether MPD lists songs but none of the library's: then it warns,
  // naming MPD's address and the music folder.
  Result<bool> lists_another_collection(const std::vector<std::filesystem::path>& paths);
  // An error when none of the first 20 listed files is on disk: the music
  // folder is not MPD's.
  Result<void> first_songs_found(const std::vector<std::filesystem::path>& paths) const;
  // mpd_library_path under the configuration's mpd_base_path.
  Result<std::filesystem::path> mpd_to_velmo_path(const MpdSong& song) const;
  // The stored song of an MPD song: none when no analysed row has its
  // path; a database error is an error.
  Result<std::optional<velmo::LibrarySong>> mpd_to_velmo_song(const MpdSong& song);

 private:
  VelmoLibrary library_;
  std::unique_ptr<LockedMpdClient> mpd_conn_;
};

}  // namespace velmix
