// The gate every request passes: the listen address, the names the Host
// and Origin headers may carry, the token; and the version the page
// follows.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "velmix/serve/impl.h"
#include "velmo/core/text.h"

namespace velmix::serve {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char matters: std::tolower is undefined for negative values, which bytes above
  // 127 would be where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

Result<ListenAddress> parse_listen(std::string_view text) {
  const auto wrong = [&] {
    return error(
        fmt::format("--listen takes HOST:PORT (127.0.0.1:6681, [::1]:6681), not '{}'.", velmo::printable(text)));
  };
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For [::1]:6681 the bracket closes at index 4, the host is ::1 and the port text starts at
    // index 6.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return wrong();
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // A second colon is refused: in ::1:6681 nothing tells where the address ends, so IPv6 needs
    // brackets.
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) return wrong();
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing must use up the whole text, which refuses 80x; a sign does not parse, and 70000 is
  // above the limit.
  if (out.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return wrong();
  }
  out.port = static_cast<std::uint16_t>(value);
  out.loopback = is_loopback(out.host);
  return out;
}

Gate::Gate(const ListenAddress& listen, std::uint16_t port, const std::vector<std::string>& allow_hosts) {
  const std::string with_port = fmt::format(":{}", port);
  const bool v6 = listen.host.find(':') != std::string::npos;
  // An IPv6 host gets its brackets back, as a Host header writes it: ::1 on port 6681 is kept as
  // [::1]:6681.
  hosts_.insert(lower(v6 ? "[" + listen.host + "]" : listen.host) + with_port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) hosts_.insert(name + with_port);
  for (const std::string& name : allow_hosts) {
    // A name as given (a proxy in front may send it without a port), and
    // with this server's port.
    hosts_.insert(lower(name));
    if (name.find(':') == std::string::npos || name.ends_with(']')) hosts_.insert(lower(name) + with_port);
  }
}

bool Gate::host_allowed(std::string_view host) const { return hosts_.contains(lower(host)); }

// A request without an Origin passes. One that has it must be plain http with an allowed host,
// port included, so the literal "null" is refused.
bool Gate::origin_allowed(std::optional<std::string_view> origin) const {
  if (!origin) return true;
  constexpr std::string_view scheme = "http://";
  if (!origin->starts_with(scheme)) return false;
  return host_allowed(origin->substr(scheme.size()));
}

// Runs over all of `given` without stopping early, so the time does not tell where the first
// difference lies. Unequal lengths count as a difference from the start: "abab" against "ab"
// matches byte for byte through the wrapped index and still fails.
bool same_token(std::string_view given, std::string_view token) {
  unsigned char differs = given.size() == token.size() ? 0 : 1;
  for (std::size_t k = 0; k < given.size(); ++k) {
    differs |= static_cast<unsigned char>(given[k] ^ token[token.empty() ? 0 : k % token.size()]);
  }
  return differs == 0 && !token.empty();
}

void Changes::bump() {
  {
    // Changed under the lock so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(mutex_);
    ++version_;
  }
  moved_.notify_all();
}

void Changes::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  moved_.notify_all();
}

std::uint64_t Changes::wait_past(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Any other version ends the wait, even a lower one, so a page holding a number from an earlier
  // run is answered at once. After a timeout or stop() the result may equal `seen`.
  moved_.wait_for(lock, timeout, [&] { return version_ != seen || stopping_; });
  return version_;
}

std::uint64_t Changes::version() {
  std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace velmix::serve
