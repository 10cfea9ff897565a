// The MPD stream and protocol client against a real mpd.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "mpd_server.h"
#include "support.h"
#include "velmix/mpd/client.h"
#include "velmix/mpd/stream.h"

namespace {

using namespace std::chrono_literals;
using velmix::MpdAddress;
using velmix::MpdClient;
using velmix::MPDStream;
using velmix_test::MpdServer;
using velmix_test::MpdServerOptions;
using velmix_test::QueueEntry;

// Drives the client through connecting, logging in, queue and database commands, timeouts and
// reconnects, and compares its answers with what the test's own mpd reports. Songs are short
// generated tones that must be in the music folder and the database before they can be queued by
// name. The server handle serves as the second view: it fills or reads the queue apart from the
// client, and it is paused or stopped to provoke failures. Greetings that a real mpd would not
// send come from a small socket peer near the end.
std::vector<std::string> files_of(const std::vector<velmix::MpdSong>& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.file);
  return out;
}

// A song without a position gets 9999, which no queue here reaches, so a missing position shows up
// as a mismatch instead of passing for 0.
std::vector<QueueEntry> entries_of(const std::vector<velmix::MpdSong>& songs) {
  std::vector<QueueEntry> out;
  for (const auto& s : songs) out.push_back({s.file, s.pos.value_or(9999)});
  return out;
}

// Short tones in the server's music folder, then an update.
void add_tones(const MpdServer& server, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // Names may hold folders, as a/b.flac does, and these must exist before the tone is written.
    std::filesystem::create_directories((server.music_dir() / name).parent_path());
    velmix_test::make_tone(server.music_dir() / name, 0.2);
  }
  // One update after the last file is enough, and it has to come after them, since it is what
  // brings the files into the database.
  server.update();
}

enum class Way { TcpName, TcpAddress, SocketPath, Abstract };

// The two socket ways carry port 1 instead of the server's port, so they connect only if the
// client takes the host as a path or, after a leading @, as an abstract socket name.
MpdAddress address_for(const MpdServer& server, Way way, std::optional<std::string> password = {}) {
  switch (way) {
    case Way::TcpName:
      return {"localhost", server.port(), password};
    case Way::TcpAddress:
      return {"127.0.0.1", server.port(), password};
    case Way::SocketPath:
      return {server.socket_path().string(), 1, password};
    case Way::Abstract:
      return {"@" + server.abstract_name(), 1, password};
  }
  // The four named ways have all returned by now; any other value would otherwise run off the end
  // of a function that must return something.
  return {};
}

// Each way is paired with the kind of stream the client must report for it.
const std::vector<std::pair<Way, MPDStream::Kind>> kWays = {
    {Way::TcpName, MPDStream::Kind::Tcp},
    {Way::TcpAddress, MPDStream::Kind::Tcp},
    {Way::SocketPath, MPDStream::Kind::Unix},
    {Way::Abstract, MPDStream::Kind::Unix},
};

TEST(MpdClient, ConnectsEveryWayAndReadsTheQueue) {
  MpdServer server;
  add_tones(server, {"a.flac"});
  server.add("a.flac");
  for (auto [way, kind] : kWays) {
    SCOPED_TRACE(static_cast<int>(way));
    auto client = MpdClient::connect(address_for(server, way));
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->kind(), kind);
    EXPECT_FALSE(client->server_version().empty());
    auto queue = client->playlist_info();
    ASSERT_TRUE(queue) << queue.error().message;
    EXPECT_EQ(entries_of(*queue), (std::vector<QueueEntry>{{"a.flac", 0}}));
  }
}

TEST(MpdClient, ConnectionFailuresCarryTheSystemsText) {
  velmix_test::TempDir dir;
  // A Unix socket address has 108 bytes for its path, and an abstract name spends the first on a
  // zero byte. That leaves 107 for the name: this one just fits, and the case with one more n does
  // not.
  std::string long_name(107, 'n');
  struct Case {
    std::string name;
    std::string host;
    uint16_t port;
    std::string expected;
  };
  // A port nobody listens on: bound, never listened to.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The bind asked for port 0, so the kernel chose a free one, and getsockname tells which. The
  // holder stays open until the loop is done, so that no other process is given the port and
  // starts listening there.
  uint16_t closed_port = ntohs(a.sin_port);

  // The error numbers are Linux's: 111 for a refused connection, 2 for a missing file. The tilde
  // case must fail as a missing file and not as a failed host lookup, which shows that the host
  // was taken for a socket path.
  const std::vector<Case> cases = {
      {"refused port", "127.0.0.1", closed_port, "Connection refused (os error 111)"},
      {"unknown host", "no-such-host.invalid", 6600, "failed to lookup address information"},
      {"empty host", "", 6600, "failed to lookup address information"},
      {"missing socket", (dir / "missing.sock").string(), 6600, "No such file or directory (os error 2)"},
      {"tilde is literal", "~/velmix-no-such-dir/mpd.sock", 6600, "No such file or directory (os error 2)"},
      {"abstract of 107 bytes is tried", "@" + long_name, 6600, "Connection refused (os error 111)"},
      {"abstract of 108 bytes is refused", "@" + long_name + "n", 6600, "invalid input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MpdClient::connect({c.host, c.port, std::nullopt});
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message.find(c.expected), std::string::npos) << client.error().message;
  }
  ::close(holder);
}

TEST(MpdClient, PasswordIsSentOverEveryKindOfStream) {
  MpdServer server(MpdServerOptions{.password = "s3cret", .connection_timeout = {}});
  for (auto [way, kind] : kWays) {
    SCOPED_TRACE(static_cast<int>(way));
    auto good = MpdClient::connect(address_for(server, way, "s3cret"));
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_TRUE(good->playlist_info()) << "logged in, reading is allowed";

    auto anonymous = MpdClient::connect(address_for(server, way));
    // Connecting without a password succeeds, because mpd greets before it asks for any
    // permission; the refusal comes with the first command that needs one.
    ASSERT_TRUE(anonymous) << anonymous.error().message;
    auto refused = anonymous->playlist_info();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("permission"), std::string::npos) << refused.error().message;

    // A wrong password fails connect itself, so the caller gets no client that is only half logged
    // in.
    auto wrong = MpdClient::connect(address_for(server, way, "wrong-guess-42"));
    ASSERT_FALSE(wrong);
    // The whole text is compared, so a message that repeated the guess would fail here.
    EXPECT_EQ(wrong.error().message, "incorrect password");
  }
}

TEST(MpdClient, TagsBeyondTheLineLimitAreNeverSent) {
  MpdServer server;
  std::string huge(6000, 'x');
  velmix_test::make_tone(server.music_dir() / "big.flac", 0.2, 440,
                         {"-metadata", "title=" + huge, "-metadata", "comment=" + huge, "-metadata", "album=Small"});
  server.update();
  server.add("big.flac");
  // Without a playing song, current_song below would have nothing to return.
  server.play(0);

  auto client = MpdClient::connect(address_for(server, Way::SocketPath));
  ASSERT_TRUE(client) << client.error().message;
  // The full tag list is compared, so a title or comment that came through, even cut short, would
  // fail, while the album shows that tags are still read. All three commands that return songs are
  // held to it.
  const std::vector<std::pair<std::string, std::string>> album_only = {{"Album", "Small"}};
  auto queue = client->playlist_info();
  ASSERT_TRUE(queue) << queue.error().message;
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].tags, album_only);
  auto listed = client->list_songs(0, 10);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].tags, album_only);
  auto current = client->current_song();
  ASSERT_TRUE(current) << current.error().message;
  ASSERT_TRUE(*current);
  EXPECT_EQ((*current)->tag("Album"), "Small");
}

TEST(MpdClient, QueueCommands) {
  MpdServer server;
  add_tones(server, {"a.flac", "b.flac", "c.flac", "d.flac"});
  auto connected = MpdClient::connect(address_for(server, Way::SocketPath));
  ASSERT_TRUE(connected) << connected.error().message;
  MpdClient& c = *connected;

  // The result has two layers: the outer one says whether the command worked, the inner one
  // whether there is a current song. An idle server gives success with nothing inside.
  auto none = c.current_song();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(c.add_id("a.flac"));
  ASSERT_TRUE(c.add_id("b.flac"));
  ASSERT_TRUE(c.add_id("c.flac"));
  // Inserting at 1 moves b and c back by one, giving a, d, b, c.
  ASSERT_TRUE(c.add_id_at("d.flac", 1));
  using Q = std::vector<QueueEntry>;
  EXPECT_EQ(server.queue(), (Q{{"a.flac", 0}, {"d.flac", 1}, {"b.flac", 2}, {"c.flac", 3}}));
  EXPECT_EQ(entries_of(c.playlist_info_from(2).value()), (Q{{"b.flac", 2}, {"c.flac", 3}}));

  // The range is half open and the target counts in the queue without the moved songs: a and d (0
  // and 1) are taken out, b and c remain, and position 2 is behind them.
  ASSERT_TRUE(c.move_range(0, 2, 2));
  EXPECT_EQ(server.queue(), (Q{{"b.flac", 0}, {"c.flac", 1}, {"a.flac", 2}, {"d.flac", 3}}));
  // The end is excluded here too, so only c at position 1 goes.
  ASSERT_TRUE(c.delete_range(1, 2));
  EXPECT_EQ(server.queue(), (Q{{"b.flac", 0}, {"a.flac", 1}, {"d.flac", 2}}));

  server.play(1);
  auto current = c.current_song();
  ASSERT_TRUE(current);
  ASSERT_TRUE(*current);
  EXPECT_EQ(**current, (velmix::MpdSong{"a.flac", 1, {}}));

  // Removes everything from position 1 to the end, the song being played included.
  ASSERT_TRUE(c.delete_from(1));
  EXPECT_EQ(server.queue(), (Q{{"b.flac", 0}}));

  server.set_random(true);
  EXPECT_TRUE(c.status().value().random);
  ASSERT_TRUE(c.random_off());
  EXPECT_FALSE(c.status().value().random);
  // Asked of the server as well, so the client cannot pass by only remembering its own command.
  EXPECT_FALSE(server.random());
}

TEST(MpdClient, ListsTheDatabaseInWindows) {
  MpdServer server;
  add_tones(server, {"e.flac", "a/b.flac", "c.flac", "a/a.flac", "d.flac"});
  auto c = MpdClient::connect(address_for(server, Way::SocketPath));
  ASSERT_TRUE(c) << c.error().message;
  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  // The windows are 0-2, 2-4, 4-6 and 6-8 with the end excluded. Five songs fill them with 2, 2, 1
  // and 0; the last starts past the end and must be an empty success, not an error, so that a
  // caller can read on until nothing comes.
  for (unsigned start = 0; start < 8; start += 2) {
    auto window = c->list_songs(start, start + 2);
    ASSERT_TRUE(window) << window.error().message;
    sizes.push_back(window->size());
    for (const auto& s : *window) {
      EXPECT_FALSE(s.pos) << "database songs have no queue position";
      all.push_back(s.file);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
  // The joined windows must match the server's own list in order, so no song is lost or repeated
  // where two windows meet.
  EXPECT_EQ(all, server.database_files());
}

TEST(MpdClient, ArgumentsAreQuoted) {
  MpdServer server;
  // Quotes and backslashes have to be escaped inside a quoted argument, and an unquoted space
  // would split the name in two.
  const std::vector<std::string> names = {"a \"quoted\" name.flac", "back\\slash.flac", "sp ace/ünï.flac",
                                          "semi;colon 'single'.flac"};
  add_tones(server, names);
  auto c = MpdClient::connect(address_for(server, Way::SocketPath));
  ASSERT_TRUE(c) << c.error().message;
  for (const auto& name : names) ASSERT_TRUE(c->add_id(name)) << name;
  EXPECT_EQ(files_of(c->playlist_info().value()), names);

  // The protocol ends a command at a line break, so if this were sent as it stands, clear would
  // run as a command of its own and empty the queue.
  auto smuggled = c->add_id("a.flac\nclear");
  ASSERT_FALSE(smuggled);
  EXPECT_NE(smuggled.error().message.find("line break"), std::string::npos);
  EXPECT_EQ(server.queue().size(), names.size()) << "nothing reached the server";
}

TEST(MpdClient, ServerRefusalLeavesTheConnectionUsable) {
  MpdServer server;
  auto c = MpdClient::connect(address_for(server, Way::SocketPath));
  ASSERT_TRUE(c) << c.error().message;
  auto missing = c->add_id("no/such/song.flac");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
  // An error reply must be read to its end, or the next command would take the rest of it for its
  // own answer.
  EXPECT_TRUE(c->playlist_info()) << "the next command still works";
  EXPECT_FALSE(c->move_range(5, 6, 0)) << "a bad range is the server's error";
  EXPECT_TRUE(c->status());
}

TEST(MpdClient, ASilentServerTimesOut) {
  MpdServer server;
  {
    // The kernel accepts the connection, the stopped server never greets.
    server.pause();
    auto c = MpdClient::connect(address_for(server, Way::SocketPath), 300ms);
    // Resumed before the assertions, because a failed ASSERT leaves the test at once and the
    // server would stay paused.
    server.resume();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("did not answer in time"), std::string::npos) << c.error().message;
  }
  {
    // A command waits no longer than the timeout either.
    auto c = MpdClient::connect(address_for(server, Way::SocketPath));
    ASSERT_TRUE(c) << c.error().message;
    c->set_timeout(300ms);
    server.pause();
    auto status = c->status();
    server.resume();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("did not answer in time"), std::string::npos) << status.error().message;
  }
}

// A timeout below a second waits at least that long for each reply, as given
// to connect and as set later: a server that answers after a tenth of a
// second is in time.
TEST(MpdClient, ATimeoutBelowASecondWaitsThatLongForAReply) {
  MpdServer server;
  struct Case {
    const char* name;
    std::chrono::milliseconds at_connect;
    std::optional<std::chrono::milliseconds> later;
  };
  // Both timeouts are below a second and well above the 100 ms pause. Cut down to whole seconds
  // they would become 0, and the status below would fail.
  const Case cases[] = {
      {"given to connect", 800ms, std::nullopt},
      {"set later", velmix::MPD_TIMEOUT, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MpdClient::connect(address_for(server, Way::SocketPath), c.at_connect);
    ASSERT_TRUE(client) << client.error().message;
    if (c.later) client->set_timeout(*c.later);
    server.pause();
    // The resume needs its own thread, since this one is blocked in status until the server
    // answers.
    std::thread resume([&] {
      std::this_thread::sleep_for(100ms);
      server.resume();
    });
    auto status = client->status();
    // Joined before the result is checked, as destroying a thread that is still joinable ends the
    // process.
    resume.join();
    EXPECT_TRUE(status) << status.error().message;
  }
}

TEST(MpdClient, ReconnectsAfterTheServerDroppedTheConnection) {
  MpdServer server(MpdServerOptions{.password = "pw", .connection_timeout = 1});
  auto c = MpdClient::connect(address_for(server, Way::SocketPath, "pw"));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->status());
  // MPD drops a client that stays silent past connection_timeout.
  std::this_thread::sleep_for(2500ms);
  // The first command after the drop reports the failure; the client does not reconnect by itself.
  auto dropped = c->status();
  ASSERT_FALSE(dropped);
  auto again = c->reconnect();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(c->status()) << "same address, same password";
}

TEST(MpdClient, ReconnectFailureKeepsTheClient) {
  MpdServer server;
  auto c = MpdClient::connect(address_for(server, Way::SocketPath));
  ASSERT_TRUE(c) << c.error().message;
  server.stop();
  // With the server gone, both the command and the reconnect fail, yet the same client object must
  // connect again once the server is back.
  EXPECT_FALSE(c->status());
  EXPECT_FALSE(c->reconnect());
  server.start();
  ASSERT_TRUE(c->reconnect());
  EXPECT_TRUE(c->playlist_info());
}

// A peer that is no MPD server: it sends its line and closes.
class FakePeer {
 public:
  // Listening starts before the constructor returns, so a client can connect at once: the kernel
  // queues the connection even if the thread has not reached accept yet.
  explicit FakePeer(std::string line) : line_(std::move(line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd_, 1);
    port_ = ntohs(a.sin_port);
    // Serves exactly one connection. The thread reads fd_ and line_, so both must be set before it
    // starts and outlive it.
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ::send(client, line_.data(), line_.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // The join waits for accept to return, so a test must connect to each peer, or this blocks. The
  // socket is closed only afterwards, when the thread no longer uses it.
  ~FakePeer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string line_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

TEST(MpdClient, RefusesAPeerThatDoesNotGreetAsMpd) {
  // The second line has the right prefix but no version after it. The third would do but lacks its
  // line break, so the client is still waiting for the rest when the peer closes, and reports that
  // instead of a bad greeting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SSH-2.0-OpenSSH\r\n", "did not greet as MPD"},
      {"OK MPD \n", "did not greet as MPD"},
      {"OK MPD 0.23", "connection closed by the server"},
      {"", "connection closed by the server"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    FakePeer peer(line);
    auto c = MpdClient::connect({"127.0.0.1", peer.port(), std::nullopt});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find(expected), std::string::npos) << c.error().message;
  }
}

}  // namespace
