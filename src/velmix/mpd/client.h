#pragma once
// MpdClient: the MPD protocol client, libmpdclient over our own MPDStream.
// It offers exactly the commands the tool sends; libmpdclient quotes every
// argument. One object owns one connection; it is not thread-safe (the
// MPDLibrary serialises its use behind a lock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmix/error.h"
#include "velmix/mpd/stream.h"

struct mpd_connection;

namespace velmix {

// One song as MPD describes it: its path relative to the music directory,
// its 0-based queue position (for queue replies only), its tags as
// name/value pairs, and its length in seconds where MPD knows one (for
// database listings only). The client asks MPD for the Album tag only.
struct MpdSong {
  std::string file;
  std::optional<unsigned> pos;
  std::vector<std::pair<std::string, std::string>> tags;
  std::optional<double> duration = std::nullopt;
  // When the file last changed as MPD saw it (its Last-Modified), in
  // seconds since the epoch; for database listings only.
  std::optional<int64_t> modified = std::nullopt;

  // The first value of the tag of that name ("Album").
  std::optional<std::string> tag(std::string_view name) const;
  bool operator==(const MpdSong&) const = default;
};

enum class MpdPlayerState { Unknown, Stop, Play, Pause };

// status's fields as the tool reads them. The current song's place and id
// are absent when there is no current song; the times are in milliseconds.
struct MpdStatus {
  bool random = false;
  bool repeat = false;
  bool single = false;  // "1" or "oneshot"
  bool consume = false;
  MpdPlayerState state = MpdPlayerState::Unknown;
  std::optional<unsigned> song_pos;
  std::optional<unsigned> song_id;
  unsigned queue_length = 0;
  unsigned queue_version = 0;
  unsigned elapsed_ms = 0;
  unsigned duration_ms = 0;
  // The update job's id while the database is being updated, else 0.
  unsigned updating = 0;
};

// One entry of the queue with the id MPD gave it when it was added.
struct MpdQueueEntry {
  std::string file;
  unsigned pos = 0;
  unsigned id = 0;
  bool operator==(const MpdQueueEntry&) const = default;
};

// The first queue position still to play, given the current song's: the
// current song and those after it are to come; with no current song, the
// whole queue. A caller that knows the queue ran out to its end passes its
// length, and nothing is to come.
inline unsigned first_to_come(std::optional<unsigned> current) { return current.value_or(0); }

// The subsystems of "idle" the tool waits on, as bits.
struct MpdIdle {
  static constexpr unsigned player = 1u << 0;
  static constexpr unsigned queue = 1u << 1;
  static constexpr unsigned options = 1u << 2;
  static constexpr unsigned database = 1u << 3;
  static constexpr unsigned message = 1u << 4;
  static constexpr unsigned sticker = 1u << 5;
};

// What a list of additions did: the ids of the files MPD added, in order,
// and, when it refused one (the file after the last added), why.
struct MpdAdded {
  std::vector<unsigned> ids;
  std::optional<Error> refused;
  // Why MPD refused it, when it said: the song does not exist, or the
  // queue holds as many songs as MPD allows (its max_playlist_length).
  bool no_such_song = false;
  bool queue_full = false;
};

// One step of a rearrangement of the queue (MpdClient::arrange_queue):
// move the songs at START..END-1 to TO, or delete them. An END of
// QUEUE_END runs to the queue's end.
struct QueueStep {
  enum class Kind { Move, Delete };
  Kind kind = Kind::Delete;
  unsigned start = 0;
  unsigned end = 0;
  unsigned to = 0;
  bool operator==(const QueueStep&) const = default;
};
inline constexpr unsigned QUEUE_END = ~0u;

// One song's value of a sticker: the song's path relative to the music
// directory, and the value as MPD keeps it.
struct MpdSticker {
  std::string file;
  std::string value;
  bool operator==(const MpdSticker&) const = default;
};

// One song's stickers, as "sticker list" gives them: name and value each.
// `found` is false when MPD has no such song.
struct MpdSongStickers {
  bool found = true;
  std::vector<std::pair<std::string, std::string>> stickers;
};

struct MpdMessage {
  std::string channel;
  std::string text;
  bool operator==(const MpdMessage&) const = default;
};

// Where and how to connect: the host as MPDStream::connect reads it, the
// TCP port, and the password sent after the greeting (any kind of stream).
// The password is never logged nor put in an error.
struct MpdAddress {
  std::string host;
  uint16_t port = 6600;
  std::optional<std::string> password;
};

namespace detail {
// The text as one argument of a command; an error when it holds a line break.
Result<std::string> argument(std::string_view text);
struct ConnectionFree {
  void operator()(mpd_connection* connection) const noexcept;
};
}  // namespace detail

class MpdClient {
 public:
  // Connects (MPDStream::connect), then opens the client on that stream.
  static Result<MpdClient> connect(MpdAddress address, std::chrono::milliseconds timeout = MPD_TIMEOUT);
  // Reads and checks the greeting ("OK MPD " and a version), logs in when
  // the address has a password, and asks MPD to send the Album tag only
  // ("tagtypes clear", "tagtypes enable Album"): libmpdclient refuses reply
  // lines over 4 KiB, and MPD drops clients whose replies outgrow its
  // output buffer, so other tags must not come at all. The stream's
  // timeout, rounded up to whole seconds, bounds every later command too.
  static Result<MpdClient> open(MPDStream stream, MpdAddress address);

  MpdClient(MpdClient&&) noexcept;
  MpdClient& operator=(MpdClient&&) noexcept;
  ~MpdClient();

  // Connects again to the same address with the same timeout, as open()
  // does; on success the old connection is closed and replaced, on failure
  // the client keeps the old one.
  Result<void> reconnect();
  // Whether the server has closed its end of the connection, as MPD does
  // with clients idle for longer than its connection_timeout. Looks at the
  // socket without waiting and without sending anything; bytes waiting to
  // be read count as open.
  bool closed_by_server() const;
  // Whether the connection failed for good (closed, an I/O error, a
  // timeout): an ACK of the server leaves it usable, this does not.
  bool broken() const;

  // Bounds every later wait for the server, and the waits of reconnect():
  // rounded up to whole seconds.
  void set_timeout(std::chrono::milliseconds timeout);
  // A descriptor that becomes readable when waiting must end (a signal
  // descriptor): every wait for a reply polls it beside the socket, and its
  // becoming readable fails the command at once and breaks the connection.
  // -1 (the default) waits on the socket alone.
  void set_interrupt(int fd) { interrupt_fd_ = fd; }

  MPDStream::Kind kind() const { return kind_; }
  const std::string& server_version() const { return version_; }
  // Where the client connects (its password is never shown).
  const MpdAddress& address() const { return address_; }

  // "password PASSWORD".
  Result<void> password(std::string_view password);
  // "status" and "replay_gain_status" in one command list.
  Result<MpdStatus> status();
  // "currentsong": no song when nothing is current.
  Result<std::optional<MpdSong>> current_song();
  // "status" and "currentsong" in one command list, which MPD runs without
  // another client's command in between: the song is the status's, with its
  // own length (the status's is the decoder's song's, which may be the next).
  Result<std::pair<MpdStatus, std::optional<MpdSong>>> status_and_current_song();
  // "playlistinfo": the whole queue in queue order.
  Result<std::vector<MpdSong>> playlist_info();
  // "playlistinfo START:": the queue from START to its end.
  Result<std::vector<MpdSong>> playlist_info_from(unsigned start);
  // "search file "" window START:END": database songs START to END-1 in the
  // server's order; empty past the last one.
  Result<std::vector<MpdSong>> list_songs(unsigned start, unsigned end);
  // "delete START:END".
  Result<void> delete_range(unsigned start, unsigned end);
  // "delete START:".
  Result<void> delete_from(unsigned start);
  // "addid FILE".
  Result<void> add_id(std::string_view file);
  // "addid FILE POS".
  Result<void> add_id_at(std::string_view file, unsigned pos);
  // "move START:END TO".
  Result<void> move_range(unsigned start, unsigned end, unsigned to);
  // "random 0".
  Result<void> random_off();
  // "config": the music_directory MPD reads, none when it has none. MPD
  // answers only clients on a local socket; any other gets its refusal as
  // the error (and the connection stays usable).
  Result<std::optional<std::string>> music_directory();

  // Stored playlists (MPD's playlist directory). Names and paths are sent
  // as arguments, quoted; a name holding a line break is refused unsent.
  // "listplaylists": the names of the stored playlists.
  Result<std::vector<std::string>> list_playlists();
  // "listplaylist NAME": the playlist's songs in order, `file` only.
  Result<std::vector<MpdSong>> list_playlist(std::string_view name);
  // "playlistclear NAME": empties the playlist.
  Result<void> playlist_clear(std::string_view name);
  // "playlistadd NAME FILE": appends the song, creating the playlist when missing.
  Result<void> playlist_add(std::string_view name, std::string_view file);
  // "rm NAME".
  Result<void> playlist_remove(std::string_view name);
  // "rename FROM TO", after "rm TO" when replacing, in one command list:
  // no other client sees the playlist TO missing.
  Result<void> playlist_rename(std::string_view from, std::string_view to, bool replacing);

  // "playlistinfo START:" with each entry's id.
  Result<std::vector<MpdQueueEntry>> queue_entries_from(unsigned start);
  // "status" and "plchanges VERSION" in one command list: the status, and
  // the entries that are new or moved since that queue version, in queue
  // order (entries past the status's queue length are gone).
  Result<std::pair<MpdStatus, std::vector<MpdQueueEntry>>> status_and_changes(unsigned version);
  // "addid FILE" for each file in one command list. A refused file ends the
  // list there (MPD has run the ones before it); only a broken connection
  // is an error.
  Result<MpdAdded> add_ids(const std::vector<std::string>& files);
  // "deleteid ID" for each id in one command list.
  Result<void> delete_ids(const std::vector<unsigned>& ids);
  // The steps in one command list, which MPD runs in order without another
  // client's command in between; a failing step ends the list there.
  Result<void> arrange_queue(const std::vector<QueueStep>& steps);
  // "play".
  Result<void> play();
  // "playid ID".
  Result<void> play_id(unsigned id);

  // Stickers of songs (stickers.cpp). "sticker find song "" NAME": every
  // song of MPD's database that has the sticker, with its value, in one
  // reply. An MPD without a sticker database refuses it, which leaves the
  // connection usable (broken() is false then).
  Result<std::vector<MpdSticker>> find_song_stickers(std::string_view name);
  // "sticker list song FILE" for each file, in command lists: one answer
  // per file, in order. A file MPD does not know is a song not found; any
  // other refusal (no sticker database) is the error, the connection
  // staying usable.
  Result<std::vector<MpdSongStickers>> list_song_stickers(const std::vector<std::string>& files);

  // The socket, to wait on for the reply of an idle.
  int fd() const;
  // "idle player playlist options database message sticker": returns once
  // sent; the reply comes when one of them changes (or after noidle()).
  Result<void> send_idle();
  // Reads the reply of send_idle(): the subsystems that changed. Waits for
  // it up to the timeout.
  Result<unsigned> receive_idle();
  // "noidle" after send_idle(), then its reply: what changed meanwhile.
  Result<unsigned> noidle();
  // "subscribe CHANNEL".
  Result<void> subscribe(std::string_view channel);
  // "channels": the channels that have a subscriber.
  Result<std::vector<std::string>> channels();
  // "readmessages": the messages sent to our channels since the last call.
  Result<std::vector<MpdMessage>> read_messages();
  // "sendmessage CHANNEL TEXT".
  Result<void> send_message(std::string_view channel, std::string_view text);

  // Writing a song's stickers (sticker_writes.cpp). An MPD without a sticker
  // database refuses them: an error, the connection staying usable.
  // "sticker get song FILE NAME": none when the song has no such sticker.
  Result<std::optional<std::string>> sticker_get(std::string_view file, std::string_view name);
  // "sticker set song FILE NAME VALUE".
  Result<void> sticker_set(std::string_view file, std::string_view name, std::string_view value);
  // "sticker inc song FILE NAME 1": one more, from none as 0; only MPD 0.24
  // on has it (see has_sticker_inc).
  Result<void> sticker_inc(std::string_view file, std::string_view name);
  // Whether the server's protocol is 0.24 or later, which has "sticker inc".
  bool has_sticker_inc() const;

 private:
  MpdClient(std::unique_ptr<mpd_connection, detail::ConnectionFree> connection, MpdAddress address,
            MPDStream::Kind kind, std::chrono::milliseconds timeout, std::string version);

  // The connection's pending error as our error; clears it when the
  // connection stays usable (a server's ACK).
  Error take_error();
  // Waits until the reply has begun to arrive (or the interrupt descriptor
  // is readable, which is an error): libmpdclient's own wait sees only the
  // socket.
  Result<void> await_reply();
  Result<std::vector<MpdSong>> receive_songs(bool queued);
  // The end of a reply: finish() after a command was sent and nothing of
  // its reply read yet, finish_read() once some of it was.
  Result<void> finish(bool sent);
  Result<void> finish_read();

  std::unique_ptr<mpd_connection, detail::ConnectionFree> connection_;
  MpdAddress address_;
  MPDStream::Kind kind_;
  std::chrono::milliseconds timeout_;
  std::string version_;
  int interrupt_fd_ = -1;
  bool interrupted_ = false;
};

}  // namespace velmix
