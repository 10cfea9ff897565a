#pragma once
// MPDStream: our own connected socket to MPD, TCP or Unix-domain (a path or
// a Linux abstract name). It owns its file descriptor until release() hands
// it to the protocol client. Every wait (connect, read, write) is bounded by
// the stream's timeout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmix/error.h"
#include "velmo/core/fd.h"

namespace velmix {

using velmo::UniqueFd;

inline constexpr std::chrono::milliseconds MPD_TIMEOUT{30000};

// The text of a timeout: the server did not answer in time.
std::string timeout_message(std::chrono::milliseconds timeout);

class MPDStream {
 public:
  enum class Kind { Tcp, Unix };

  // Chooses the kind by the host's first character: "/" or "~" a socket
  // path ("~" alone or before "/" is the home folder, $HOME, as MPD's own
  // clients read it; "~user" is taken literally), "@" the abstract name
  // after it, anything else (the empty host too) TCP to "host:port". A
  // failure names the address tried (address_text) before the reason.
  static Result<MPDStream> connect(std::string_view host, uint16_t port,
                                   std::chrono::milliseconds timeout = MPD_TIMEOUT);
  // The address connect() tries, as the user reads it: "host:port"
  // ("[::1]:6600" for an IPv6 address), the socket path with "~" expanded,
  // or "@name".
  static std::string address_text(std::string_view host, uint16_t port);
  // The host with a leading "~" or "~/" replaced by $HOME (unchanged when
  // HOME is unset or empty).
  static std::string expand_home(std::string_view host);
  // Resolves "host:port" with the system resolver and tries every address
  // in order; when none accepts, the last connection error. A host in
  // brackets ("[::1]") is an IPv6 literal.
  static Result<MPDStream> connect_tcp(std::string_view host, uint16_t port,
                                       std::chrono::milliseconds timeout = MPD_TIMEOUT);
  // A path-named Unix-domain socket, exactly as written.
  static Result<MPDStream> connect_unix(std::string_view path, std::chrono::milliseconds timeout = MPD_TIMEOUT);
  // A Linux abstract socket; a name of 108 bytes or more is refused before
  // any attempt.
  static Result<MPDStream> connect_abstract(std::string_view name, std::chrono::milliseconds timeout = MPD_TIMEOUT);

  Kind kind() const { return kind_; }
  int fd() const { return fd_.get(); }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Reads what is there, up to buffer.size() bytes, waiting for at most the
  // timeout; 0 means the peer closed the stream.
  Result<std::size_t> read(std::span<char> buffer);
  // Writes all bytes, waiting for at most the timeout for each chunk.
  Result<void> write(std::string_view bytes);

  // Reads one line, up to and without its "\n", taking no byte beyond it
  // from the socket (the protocol client reads the rest). At most
  // max_length bytes; the whole line must arrive within the timeout.
  Result<std::string> read_line(std::size_t max_length);

  // Hands the descriptor over; the stream is empty afterwards.
  int release() && { return fd_.release(); }

 private:
  MPDStream(UniqueFd fd, Kind kind, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), kind_(kind), timeout_(timeout) {}

  UniqueFd fd_;
  Kind kind_;
  std::chrono::milliseconds timeout_;
};

}  // namespace velmix
