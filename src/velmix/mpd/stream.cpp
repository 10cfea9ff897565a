/*
 * Opens a socket to MPD and moves bytes over it without ever blocking past a time limit. The
 * connect function picks a transport from the host text; each transport builds its address and
 * passes it to connect_address, whose non-blocking descriptor the new stream then owns. Reads and
 * writes try the system call first and go to wait_for only when the socket is not ready. A read,
 * or a whole line, has one deadline for the entire call, while a write starts a new one at each
 * wait. Failures travel back as error values carrying the system's text.
 */
#include "velmix/mpd/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmix {
namespace {

using Clock = std::chrono::steady_clock;

// The operating system's text for an errno value, as the tool shows it.
Error os_error(int code) { return Error(velmo::os_error_text(code)); }

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int millis_left(Clock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms left becomes 0. A passed deadline must also become 0,
  // because poll takes a negative number as no limit at all.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the descriptor is ready for the events or the deadline has
// passed (the timeout error).
Result<void> wait_for(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  // The remaining time is worked out anew on each turn: a signal 10 s into a 30 s wait leaves a
  // poll of 20 s, not another 30.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millis_left(deadline));
    // Also reached when poll reports an error or hang-up, so ready does not mean healthy; the
    // caller's next system call finds out which.
    if (r > 0) return {};
    if (r == 0) return std::unexpected(Error(timeout_message(timeout)));
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// A non-blocking stream socket connected to the address, within the timeout.
Result<UniqueFd> connect_address(int family, const sockaddr* address, socklen_t length,
                                 std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error(errno));
  if (::connect(fd.get(), address, length) == 0) return fd;
  // An interrupted connect carries on in the background like one in progress, so it is waited for
  // rather than called again.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
  if (auto ready = wait_for(fd.get(), POLLOUT, Clock::now() + timeout, timeout); !ready) {
    return std::unexpected(ready.error());
  }
  // A socket turns writable when the attempt ends, whether it worked or not; SO_ERROR holds the
  // outcome, 0 for connected.
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) return std::unexpected(os_error(errno));
  if (code != 0) return std::unexpected(os_error(code));
  return fd;
}

// Frees the whole linked list from its head, so the entries are valid only while the owner lives.
struct AddrInfoFree {
  void operator()(addrinfo* p) const noexcept { ::freeaddrinfo(p); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace

std::string timeout_message(std::chrono::milliseconds timeout) {
  auto millis = timeout.count();
  // Whole seconds read as seconds: 30000 gives "30 s", 1500 gives "1500 ms".
  std::string span = millis % 1000 == 0 ? std::to_string(millis / 1000) + " s" : std::to_string(millis) + " ms";
  return "the MPD server did not answer in time (waited " + span + ")";
}

std::string MPDStream::expand_home(std::string_view host) {
  if (host != "~" && !host.starts_with("~/")) return std::string(host);
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return std::string(host);
  // Only the "~" is cut, so the slash after it stays: "~/mpd/socket" with HOME "/home/me" becomes
  // "/home/me/mpd/socket".
  return std::string(home) + std::string(host.substr(1));
}

std::string MPDStream::address_text(std::string_view host, uint16_t port) {
  if (host.starts_with('~')) return expand_home(host);
  if (host.starts_with('/') || host.starts_with('@')) return std::string(host);
  // An IPv6 address has colons of its own: brackets keep the port apart.
  bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  // A host already in brackets is not wrapped a second time, and a name without colons needs none.
  return bare_ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Result<MPDStream> MPDStream::connect(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  // The transports return the bare reason; gathering their results here lets one place add the
  // address and the advice.
  Result<MPDStream> stream = [&] {
    if (host.starts_with('~')) return connect_unix(expand_home(host), timeout);
    if (host.starts_with('/')) return connect_unix(host, timeout);
    if (host.starts_with('@')) return connect_abstract(host.substr(1), timeout);
    return connect_tcp(host, port, timeout);
  }();
  if (!stream) {
    return std::unexpected(
        Error(fmt::format("Could not connect to MPD at {}: {}. Check that MPD runs there, or set "
                          "MPD_HOST and MPD_PORT to the server's address.",
                          address_text(host, port), stream.error().message)));
  }
  return stream;
}

Result<MPDStream> MPDStream::connect_tcp(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  std::string name(host);
  // The resolver takes an IPv6 literal without brackets. The size check keeps a lone "[" from
  // matching as both ends.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; the resolver's own text would only say that a
    // system error occurred.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(Error("failed to lookup address information: " + reason));
  }
  AddrInfo addresses(found);
  Error last("could not resolve to any addresses");
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    // Each address gets the full timeout, so three silent ones at 30 s can take 90 s in all.
    auto fd = connect_address(a->ai_family, a->ai_addr, a->ai_addrlen, timeout);
    if (fd) return MPDStream(std::move(*fd), Kind::Tcp, timeout);
    last = std::move(fd.error());
  }
  return std::unexpected(std::move(last));
}

Result<MPDStream> MPDStream::connect_unix(std::string_view path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, as one byte must remain for the closing NUL: with a 108-byte field
  // the longest path is 107.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(
        Error("socket path must be shorter than " + std::to_string(sizeof address.sun_path) + " bytes"));
  }
  // A path ends at its first NUL, so one inside the text would name a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error("socket path contains a NUL byte"));
  std::memcpy(address.sun_path, path.data(), path.size());
  // The extra 1 counts the closing NUL, which the zeroed structure already holds.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  auto fd = connect_address(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, timeout);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return MPDStream(std::move(*fd), Kind::Unix, timeout);
}

Result<MPDStream> MPDStream::connect_abstract(std::string_view name, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path is the NUL that marks an abstract name.
  if (name.size() + 1 > sizeof address.sun_path) {
    return std::unexpected(Error("invalid input: abstract socket name must be shorter than " +
                                 std::to_string(sizeof address.sun_path) + " bytes"));
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, trailing zeros included, so the
  // length must be exact: "mpd" counts 4 bytes, the marker and three letters.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto fd = connect_address(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, timeout);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return MPDStream(std::move(*fd), Kind::Unix, timeout);
}

Result<std::size_t> MPDStream::read(std::span<char> buffer) {
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    // An empty buffer also yields 0, which callers read as a closed stream, so pass room for at
    // least one byte.
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (auto ready = wait_for(fd_.get(), POLLIN, deadline, timeout_); !ready) return std::unexpected(ready.error());
  }
}

Result<void> MPDStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error value instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A send may take only part of the bytes; the rest stays for the next turn. After an error
      // the caller is not told how much went out.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (auto ready = wait_for(fd_.get(), POLLOUT, Clock::now() + timeout_, timeout_); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

Result<std::string> MPDStream::read_line(std::size_t max_length) {
  // Set once for the line, so a server that trickles single bytes cannot stretch the wait.
  auto deadline = Clock::now() + timeout_;
  std::string line;
  for (;;) {
    char c = 0;
    // One byte at a time: whatever follows the line belongs to the next reader.
    ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    if (n == 1) {
      if (c == '\n') return line;
      // Tested after the newline, so a line of exactly max_length bytes passes: with 4, "abcd" and
      // its newline is returned, while "abcde" fails at the "e".
      if (line.size() >= max_length)
        return std::unexpected(Error("line longer than " + std::to_string(max_length) + " bytes received from MPD"));
      line.push_back(c);
      continue;
    }
    // A close before the newline is an error, and the part already read is dropped.
    if (n == 0) return std::unexpected(Error("connection closed by the server"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (auto ready = wait_for(fd_.get(), POLLIN, deadline, timeout_); !ready) return std::unexpected(ready.error());
  }
}

}  // namespace velmix
