/*
 * Speaks the MPD protocol over one connection through libmpdclient and turns the replies into
 * plain values. connect opens a stream and hands it to open, which reads the greeting, gives the
 * socket to libmpdclient, sends the password if there is one and limits the tags before a client
 * is returned. From then on a command takes one path: text arguments are checked, the command or
 * command list is sent, its reply is read, and the response is finished so that the next command
 * can go out. Failures pass through take_error, which clears those the connection survives, so
 * that broken can tell afterwards whether a reconnect is needed. The methods share this one
 * connection, so a reply must be read to its end before another command is sent.
 */
#include "velmix/mpd/client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

#include "velmix/mpd/libmpdclient.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

using detail::argument;

// libmpdclient's own line limit; a longer greeting is no MPD greeting.
constexpr std::size_t kMaxGreeting = 4096;
constexpr std::string_view kGreetingPrefix = "OK MPD ";

// A song's length in seconds, none when MPD gives none.
std::optional<double> duration_of(const mpd_song* song) {
  // libmpdclient gives 0 for a song without a length, so 0 becomes no value instead of a song of
  // no length. A length of 245320 ms becomes 245.32.
  if (unsigned ms = mpd_song_get_duration_ms(song); ms > 0) return static_cast<double>(ms) / 1000.0;
  return std::nullopt;
}

// With `queued` the position is filled in, and the duration and modification time are left unset;
// without it, the reverse. A caller that needs the duration of a queued song has to set it itself,
// as status_and_current_song does.
MpdSong to_song(const mpd_song* song, bool queued) {
  MpdSong out;
  out.file = mpd_song_get_uri(song);
  if (queued) {
    out.pos = mpd_song_get_pos(song);
  } else {
    out.duration = duration_of(song);
    if (time_t at = mpd_song_get_last_modified(song); at > 0) out.modified = static_cast<int64_t>(at);
  }
  for (int t = 0; t < MPD_TAG_COUNT; ++t) {
    auto type = static_cast<mpd_tag_type>(t);
    // A tag can have several values: the index rises until libmpdclient returns null, and each
    // value becomes a pair of its own under the same name.
    for (unsigned i = 0;; ++i) {
      const char* value = mpd_song_get_tag(song, type, i);
      if (!value) break;
      out.tags.emplace_back(mpd_tag_name(type), value);
    }
  }
  return out;
}

// libmpdclient writes with plain send(): a write to a connection the server
// has closed would raise SIGPIPE and end the whole process. Ignored, the
// write fails with EPIPE and comes back as an error. Process-wide, once.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

MpdPlayerState player_state(mpd_state state) {
  switch (state) {
    case MPD_STATE_STOP:
      return MpdPlayerState::Stop;
    case MPD_STATE_PLAY:
      return MpdPlayerState::Play;
    case MPD_STATE_PAUSE:
      return MpdPlayerState::Pause;
    default:
      return MpdPlayerState::Unknown;
  }
}

MpdStatus read_status(const mpd_status* status) {
  MpdStatus out;
  out.random = mpd_status_get_random(status);
  out.repeat = mpd_status_get_repeat(status);
  // The state is more than on or off: the one-shot mode, which switches itself off after a song,
  // counts as single too.
  out.single = mpd_status_get_single_state(status) != MPD_SINGLE_OFF;
  out.consume = mpd_status_get_consume(status);
  out.state = player_state(mpd_status_get_state(status));
  // libmpdclient gives -1 when there is no current song. The check comes before the cast, which
  // would turn -1 into the largest unsigned value and make it look like a position; the id below
  // is treated alike.
  if (int pos = mpd_status_get_song_pos(status); pos >= 0) out.song_pos = static_cast<unsigned>(pos);
  if (int id = mpd_status_get_song_id(status); id >= 0) out.song_id = static_cast<unsigned>(id);
  out.queue_length = mpd_status_get_queue_length(status);
  out.queue_version = mpd_status_get_queue_version(status);
  out.elapsed_ms = mpd_status_get_elapsed_ms(status);
  // The total time comes in whole seconds: 245 becomes 245000. The elapsed time above has real
  // milliseconds, so near the end of a song it can exceed this value.
  out.duration_ms = mpd_status_get_total_time(status) * 1000u;
  out.updating = mpd_status_get_update_id(status);
  return out;
}

}  // namespace

// The protocol ends a command at a newline, which quoting does not escape:
// an argument holding one would smuggle a second command to the server.
Result<std::string> detail::argument(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    return std::unexpected(Error("refusing to send an MPD argument that contains a line break"));
  }
  // The copy also gives the callers a terminated string for c_str(), which a string_view does not
  // promise.
  return std::string(text);
}

void detail::ConnectionFree::operator()(mpd_connection* connection) const noexcept { mpd_connection_free(connection); }

std::optional<std::string> MpdSong::tag(std::string_view name) const {
  // The first value wins when a tag has several, in the order in which to_song stored them. The
  // name must match exactly, upper and lower case included.
  for (const auto& [key, value] : tags) {
    if (key == name) return value;
  }
  return std::nullopt;
}

MpdClient::MpdClient(std::unique_ptr<mpd_connection, detail::ConnectionFree> connection, MpdAddress address,
                     MPDStream::Kind kind, std::chrono::milliseconds timeout, std::string version)
    : connection_(std::move(connection)),
      address_(std::move(address)),
      kind_(kind),
      timeout_(timeout),
      version_(std::move(version)) {}

MpdClient::MpdClient(MpdClient&&) noexcept = default;
MpdClient& MpdClient::operator=(MpdClient&&) noexcept = default;
MpdClient::~MpdClient() = default;

namespace {

// The wait handed to libmpdclient: whole seconds, rounded up. The
// libmpdclient of Debian 12 (2.20) takes the part below a second as
// microseconds, so that 500 ms would wait half a millisecond for each
// reply; a whole number of seconds means the same to it as to a library
// that reads it right.
std::chrono::milliseconds library_timeout(std::chrono::milliseconds asked) {
  // 500 ms becomes 1000 ms, 1500 ms becomes 2000 ms, and 2000 ms stays as it is. Zero or a
  // negative wait is first raised to 1 ms and so ends as one second, never as no wait at all.
  // Rounding a value twice changes nothing, so reconnect can pass on the stored timeout.
  return std::chrono::ceil<std::chrono::seconds>(std::max(asked, std::chrono::milliseconds(1)));
}

}  // namespace

Result<MpdClient> MpdClient::connect(MpdAddress address, std::chrono::milliseconds timeout) {
  auto stream = MPDStream::connect(address.host, address.port, timeout);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The address is moved only here, after its host and port have served to connect. The client
  // keeps it, password included, for reconnect.
  return open(std::move(*stream), std::move(address));
}

// Ownership of the socket passes from the stream to the async object and then to the connection.
// Each step lets go of the old owner only once the new one exists, so that an early return closes
// the socket exactly once.
Result<MpdClient> MpdClient::open(MPDStream stream, MpdAddress address) {
  ignore_sigpipe();
  // The greeting, read by us so that libmpdclient can take the stream as it is.
  auto line = stream.read_line(kMaxGreeting);
  if (!line) return std::unexpected(std::move(line.error()));
  // A line with the prefix and nothing after it is refused as well, so the version taken below is
  // never empty.
  if (!line->starts_with(kGreetingPrefix) || line->size() == kGreetingPrefix.size()) {
    return std::unexpected(Error("the server did not greet as MPD does (\"OK MPD\" and a version)"));
  }
  std::string version = line->substr(kGreetingPrefix.size());
  const auto kind = stream.kind();
  const auto timeout = library_timeout(stream.timeout());

  // If this allocation fails, the stream still owns the descriptor and closes it on return.
  mpdc::Async async(mpd_async_new(stream.fd()));
  if (!async) return std::unexpected(Error("out of memory"));
  (void)std::move(stream).release();  // the async object closes the socket from now on
  // The greeting has already been taken off the socket, so libmpdclient gets its text here instead
  // of waiting for a line that will not come again. On null the async object is still ours and is
  // freed by its own wrapper.
  std::unique_ptr<mpd_connection, detail::ConnectionFree> connection(
      mpd_connection_new_async(async.get(), line->c_str()));
  if (!connection) return std::unexpected(Error("out of memory"));
  (void)async.release();  // freed with the connection
  mpd_connection_set_timeout(connection.get(), static_cast<unsigned>(timeout.count()));

  // The client is built before the remaining checks, because take_error and password are its
  // methods; an early return from here on frees the connection with it.
  MpdClient client(std::move(connection), std::move(address), kind, timeout, std::move(version));
  // libmpdclient parses the version in the greeting itself and can reject one that passed the
  // prefix check above. Such a failure is stored in the connection, not returned as null.
  if (mpd_connection_get_error(client.connection_.get()) != MPD_ERROR_SUCCESS) {
    return std::unexpected(client.take_error());
  }
  // The password goes first, since a server that asks for one may refuse the commands below
  // without it.
  if (client.address_.password) {
    if (auto ok = client.password(*client.address_.password); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Only the Album tag is read; other tags could exceed libmpdclient's line limit.
  if (!mpd_run_clear_tag_types(client.connection_.get())) return std::unexpected(client.take_error());
  // With the other tags switched off, the tag loop in to_song finds album values only, so asking a
  // song for another tag gives nothing.
  const mpd_tag_type wanted[] = {MPD_TAG_ALBUM};
  if (!mpd_run_enable_tag_types(client.connection_.get(), wanted, 1)) return std::unexpected(client.take_error());
  return client;
}

// The new connection is complete, password and tags included, before the old one is replaced. If
// it fails, this client is left as it was; if it succeeds, the move assignment frees the old
// connection. Nothing of an unfinished command is sent again: that is up to the caller.
Result<void> MpdClient::reconnect() {
  auto fresh = connect(address_, timeout_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  *this = std::move(*fresh);
  return {};
}

void MpdClient::set_timeout(std::chrono::milliseconds timeout) {
  // The rounded value is kept, as it is the wait that really applies and the one take_error names
  // in its message.
  timeout_ = library_timeout(timeout);
  mpd_connection_set_timeout(connection_.get(), static_cast<unsigned>(timeout_.count()));
}

// Looks at the socket without waiting and without sending anything. Meant for the time between two
// commands, when no reply is under way.
bool MpdClient::closed_by_server() const {
  int fd = mpd_connection_get_fd(connection_.get());
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;  // nothing has come: still open
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte;
  // A readable socket can mean data or the end of the stream, and only a read tells which: 0 bytes
  // is the end. The byte is peeked at, so that libmpdclient still finds it, and a waiting byte
  // counts as open.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// After take_error, an error still held here is one that could not be cleared. A server's refusal
// has been cleared by then and does not count as broken.
bool MpdClient::broken() const {
  return interrupted_ || mpd_connection_get_error(connection_.get()) != MPD_ERROR_SUCCESS;
}

// Must be called before anything else touches the connection's error, as it reads the error and
// then clears it. Code that needs more than the text, such as the server's error code in add_ids,
// has to fetch that first.
Error MpdClient::take_error() {
  mpd_connection* c = connection_.get();
  std::string text;
  switch (mpd_connection_get_error(c)) {
    case MPD_ERROR_SUCCESS:
      // A call can fail without leaving an error in the connection, for instance when a reply
      // lacks the expected value; the caller still gets a message.
      text = "unknown MPD error";
      break;
    case MPD_ERROR_TIMEOUT:
      text = timeout_message(timeout_);
      break;
    case MPD_ERROR_OOM:
      text = "out of memory";
      break;
    default: {
      // The message belongs to the connection and is gone once the error is cleared, so it is
      // copied into `text` first.
      const char* message = mpd_connection_get_error_message(c);
      text = message ? velmo::to_utf8_lossy(message) : "unknown MPD error";
    }
  }
  // A server's refusal leaves the connection usable; anything else ends it.
  mpd_connection_clear_error(c);
  return Error(std::move(text));
}

// The second half of the commands whose reply carries no data. `sent` is the result of the send
// call, taken as an argument so that a failed send and a refused command are reported in the same
// way.
Result<void> MpdClient::finish(bool sent) {
  if (!sent) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return ok;
  if (!mpd_response_finish(connection_.get())) return std::unexpected(take_error());
  return {};
}

// The receive functions return null both at the end of a reply and on an error, so a loop over
// them cannot tell a full list from a broken one. Finishing the response does: it fails if an
// error ended the loop. Results gathered so far must not be returned before this check.
Result<void> MpdClient::finish_read() {
  if (!mpd_response_finish(connection_.get())) return std::unexpected(take_error());
  return {};
}

Result<std::vector<MpdSong>> MpdClient::receive_songs(bool queued) {
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MpdSong> songs;
  while (mpdc::Song song{mpd_recv_song(connection_.get())}) songs.push_back(to_song(song.get(), queued));
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return songs;
}

Result<void> MpdClient::password(std::string_view password) {
  auto text = argument(password);
  // Replaces the general message with one that says it was the password, without showing its text.
  if (!text) return std::unexpected(Error("refusing to send a password that contains a line break"));
  return finish(mpd_send_password(connection_.get(), text->c_str()));
}

Result<MpdStatus> MpdClient::status() {
  mpd_connection* c = connection_.get();
  // The `true` asks for a separator after each command's reply, which mpd_response_next needs to
  // step from the status to the reply after it.
  bool sent = mpd_command_list_begin(c, true) && mpd_send_status(c) && mpd_send_replay_gain_status(c) &&
              mpd_command_list_end(c);
  if (!sent) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  mpdc::Status status(mpd_recv_status(c));
  if (!status) return std::unexpected(take_error());
  MpdStatus out = read_status(status.get());
  // The replay gain reply is read and dropped.
  if (!mpd_response_next(c)) return std::unexpected(take_error());
  while (mpd_pair* pair = mpd_recv_pair(c)) mpd_return_pair(c, pair);
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<std::optional<MpdSong>> MpdClient::current_song() {
  mpd_connection* c = connection_.get();
  // No current song is an ordinary, empty reply, and gives an empty optional with success.
  if (!mpd_send_current_song(c)) return std::unexpected(take_error());
  std::optional<MpdSong> out;
  if (mpdc::Song song{mpd_recv_song(c)}) out = to_song(song.get(), true);
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<std::pair<MpdStatus, std::optional<MpdSong>>> MpdClient::status_and_current_song() {
  mpd_connection* c = connection_.get();
  // Both commands go out in one list, which saves a round trip; the replies are read in the order
  // in which they were sent.
  bool sent =
      mpd_command_list_begin(c, true) && mpd_send_status(c) && mpd_send_current_song(c) && mpd_command_list_end(c);
  if (!sent) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  mpdc::Status status(mpd_recv_status(c));
  if (!status) return std::unexpected(take_error());
  std::pair<MpdStatus, std::optional<MpdSong>> out{read_status(status.get()), std::nullopt};
  if (!mpd_response_next(c)) return std::unexpected(take_error());
  if (mpdc::Song song{mpd_recv_song(c)}) {
    out.second = to_song(song.get(), true);
    // to_song leaves the duration out for queued songs, so it is added here.
    out.second->duration = duration_of(song.get());
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<std::vector<MpdSong>> MpdClient::playlist_info() {
  if (!mpd_send_list_queue_meta(connection_.get())) return std::unexpected(take_error());
  return receive_songs(true);
}

Result<std::vector<MpdSong>> MpdClient::playlist_info_from(unsigned start) {
  // UINT_MAX leaves the end of the range open, so the queue's length need not be known.
  if (!mpd_send_list_queue_range_meta(connection_.get(), start, UINT_MAX)) return std::unexpected(take_error());
  return receive_songs(true);
}

// The window is half-open: 0 and 100 give the songs 0 to 99, and the next page starts at 100.
Result<std::vector<MpdSong>> MpdClient::list_songs(unsigned start, unsigned end) {
  mpd_connection* c = connection_.get();
  // "search file """: an empty text is contained in every path.
  bool sent = mpd_search_db_songs(c, false) && mpd_search_add_uri_constraint(c, MPD_OPERATOR_DEFAULT, "") &&
              mpd_search_add_window(c, start, end) && mpd_search_commit(c);
  if (!sent) {
    // A search is built up in the connection over several calls. One given up halfway has to be
    // dropped, or the next search could not begin.
    mpd_search_cancel(c);
    return std::unexpected(take_error());
  }
  return receive_songs(false);
}

// The end is not included: 2 and 5 remove the songs at 2, 3 and 4, and those behind move up by
// three.
Result<void> MpdClient::delete_range(unsigned start, unsigned end) {
  return finish(mpd_send_delete_range(connection_.get(), start, end));
}

Result<void> MpdClient::delete_from(unsigned start) {
  return finish(mpd_send_delete_range(connection_.get(), start, UINT_MAX));
}

Result<void> MpdClient::add_id(std::string_view file) {
  auto uri = argument(file);
  if (!uri) return std::unexpected(std::move(uri.error()));
  // The call returns the new song's id, which is not passed on, or -1 on failure.
  if (mpd_run_add_id(connection_.get(), uri->c_str()) < 0) return std::unexpected(take_error());
  return {};
}

Result<void> MpdClient::add_id_at(std::string_view file, unsigned pos) {
  auto uri = argument(file);
  if (!uri) return std::unexpected(std::move(uri.error()));
  if (mpd_run_add_id_to(connection_.get(), uri->c_str(), pos) < 0) return std::unexpected(take_error());
  return {};
}

// `end` is not included, and `to` is where the first moved song stands afterwards. In a queue A B
// C D E, moving 0 to 2 to position 3 gives C D E A B.
Result<void> MpdClient::move_range(unsigned start, unsigned end, unsigned to) {
  return finish(mpd_send_move_range(connection_.get(), start, end, to));
}

Result<void> MpdClient::random_off() { return finish(mpd_send_random(connection_.get(), false)); }

Result<std::vector<std::string>> MpdClient::list_playlists() {
  mpd_connection* c = connection_.get();
  if (!mpd_send_list_playlists(c)) return std::unexpected(take_error());
  std::vector<std::string> names;
  while (mpdc::Playlist playlist{mpd_recv_playlist(c)}) names.emplace_back(mpd_playlist_get_path(playlist.get()));
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return names;
}

Result<std::vector<MpdSong>> MpdClient::list_playlist(std::string_view name) {
  auto text = argument(name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!mpd_send_list_playlist(connection_.get(), text->c_str())) return std::unexpected(take_error());
  // The server lists only the paths here, so the songs come back without tags or duration.
  return receive_songs(false);
}

Result<void> MpdClient::playlist_clear(std::string_view name) {
  auto text = argument(name);
  if (!text) return std::unexpected(std::move(text.error()));
  return finish(mpd_send_playlist_clear(connection_.get(), text->c_str()));
}

Result<void> MpdClient::playlist_add(std::string_view name, std::string_view file) {
  auto text = argument(name);
  if (!text) return std::unexpected(std::move(text.error()));
  auto uri = argument(file);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return finish(mpd_send_playlist_add(connection_.get(), text->c_str(), uri->c_str()));
}

Result<void> MpdClient::playlist_remove(std::string_view name) {
  auto text = argument(name);
  if (!text) return std::unexpected(std::move(text.error()));
  return finish(mpd_send_rm(connection_.get(), text->c_str()));
}

// With `replacing`, the playlist named `to` must exist: a command list stops at its first refusal,
// so a failed removal means that the rename is not tried.
Result<void> MpdClient::playlist_rename(std::string_view from, std::string_view to, bool replacing) {
  auto old_name = argument(from);
  if (!old_name) return std::unexpected(std::move(old_name.error()));
  auto new_name = argument(to);
  if (!new_name) return std::unexpected(std::move(new_name.error()));
  mpd_connection* c = connection_.get();
  // The removal comes first because MPD does not rename onto an existing playlist.
  bool sent = mpd_command_list_begin(c, false) && (!replacing || mpd_send_rm(c, new_name->c_str())) &&
              mpd_send_rename(c, old_name->c_str(), new_name->c_str()) && mpd_command_list_end(c);
  return finish(sent);
}

// Sends the same request as playlist_info_from but keeps the ids. An id stays with its song when
// others are added or removed, whereas a position shifts.
Result<std::vector<MpdQueueEntry>> MpdClient::queue_entries_from(unsigned start) {
  mpd_connection* c = connection_.get();
  if (!mpd_send_list_queue_range_meta(c, start, UINT_MAX)) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MpdQueueEntry> entries;
  while (mpdc::Song song{mpd_recv_song(c)}) {
    entries.push_back({mpd_song_get_uri(song.get()), mpd_song_get_pos(song.get()), mpd_song_get_id(song.get())});
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return entries;
}

// Success does not mean that all files were queued: when the server refuses one, `refused` is set
// and `ids` holds those queued before it. With three files and the second refused, `ids` has one
// entry and the third was never tried.
Result<MpdAdded> MpdClient::add_ids(const std::vector<std::string>& files) {
  // All paths are checked before anything is sent, so one with a line break leaves the queue
  // unchanged.
  std::vector<std::string> uris;
  for (const std::string& file : files) {
    auto uri = argument(file);
    if (!uri) return std::unexpected(std::move(uri.error()));
    uris.push_back(std::move(*uri));
  }
  MpdAdded out;
  if (uris.empty()) return out;
  mpd_connection* c = connection_.get();
  bool sent = mpd_command_list_begin(c, true);
  for (const std::string& uri : uris) sent = sent && mpd_send_add_id(c, uri.c_str());
  sent = sent && mpd_command_list_end(c);
  if (!sent) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  for (std::size_t i = 0; i < uris.size(); ++i) {
    // A negative id means that the list stopped at this file or that the connection failed; which
    // of the two is sorted out below.
    int id = mpd_recv_song_id(c);
    if (id < 0) break;
    out.ids.push_back(static_cast<unsigned>(id));
    if (!mpd_response_next(c)) break;
  }
  // Read before finish_read, whose take_error clears the error and the server's code with it.
  const bool failed = mpd_connection_get_error(c) == MPD_ERROR_SERVER;
  const auto server_error = failed ? mpd_connection_get_server_error(c) : MPD_SERVER_ERROR_UNK;
  if (auto ok = finish_read(); !ok) {
    // A lost connection is an error of the whole call, since it is unknown how many songs the
    // server queued. A refusal leaves the connection usable and goes into the result instead.
    if (broken()) return std::unexpected(std::move(ok.error()));
    out.refused = std::move(ok.error());
    out.no_such_song = server_error == MPD_SERVER_ERROR_NO_EXIST;
    out.queue_full = server_error == MPD_SERVER_ERROR_PLAYLIST_MAX;
  }
  return out;
}

// The list stops at the first id the server refuses; the songs deleted before it stay deleted.
Result<void> MpdClient::delete_ids(const std::vector<unsigned>& ids) {
  mpd_connection* c = connection_.get();
  bool sent = mpd_command_list_begin(c, false);
  for (unsigned id : ids) sent = sent && mpd_send_delete_id(c, id);
  return finish(sent && mpd_command_list_end(c));
}

// The steps run in order, and each one's positions refer to the queue as the steps before it left
// it. After deleting 0 to 1, position 3 is the song that stood at 4.
Result<void> MpdClient::arrange_queue(const std::vector<QueueStep>& steps) {
  if (steps.empty()) return {};
  mpd_connection* c = connection_.get();
  bool sent = mpd_command_list_begin(c, false);
  for (const QueueStep& step : steps) {
    const unsigned end = step.end == QUEUE_END ? UINT_MAX : step.end;
    sent = sent && (step.kind == QueueStep::Kind::Move ? mpd_send_move_range(c, step.start, end, step.to)
                                                       : mpd_send_delete_range(c, step.start, end));
  }
  return finish(sent && mpd_command_list_end(c));
}

// Entries are the songs that are new or have moved since `version`. Songs cut from the end of the
// queue do not show up among them; only the queue length in the status tells of those. The queue
// version in the same status is the one to pass next time.
Result<std::pair<MpdStatus, std::vector<MpdQueueEntry>>> MpdClient::status_and_changes(unsigned version) {
  mpd_connection* c = connection_.get();
  bool sent = mpd_command_list_begin(c, true) && mpd_send_status(c) && mpd_send_queue_changes_meta(c, version) &&
              mpd_command_list_end(c);
  if (!sent) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  mpdc::Status status(mpd_recv_status(c));
  if (!status) return std::unexpected(take_error());
  std::pair<MpdStatus, std::vector<MpdQueueEntry>> out{read_status(status.get()), {}};
  if (!mpd_response_next(c)) return std::unexpected(take_error());
  while (mpdc::Song song{mpd_recv_song(c)}) {
    out.second.push_back({mpd_song_get_uri(song.get()), mpd_song_get_pos(song.get()), mpd_song_get_id(song.get())});
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<void> MpdClient::play() { return finish(mpd_send_play(connection_.get())); }
// Taking an id, it still starts the intended song when the queue has shifted since the id was
// read.
Result<void> MpdClient::play_id(unsigned id) { return finish(mpd_send_play_id(connection_.get(), id)); }

}  // namespace velmix
