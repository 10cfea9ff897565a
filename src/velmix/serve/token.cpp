// The token that state-changing requests carry: made at start and kept
// where only the user can read it, or read from the user's own file.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "velmix/serve/impl.h"
#include "velmo/core/text.h"

namespace velmix::serve {

// Fills 32 bytes from the kernel's random source and spells them as 64 lowercase hex digits, plain
// ASCII that a header can carry.
Result<std::string> make_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error("could not make the token: " + velmo::os_error_text(errno));
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // Two digits for each byte, zero-padded: 10 becomes "0a", which keeps the length fixed.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Writes a temporary file and renames it over the final one, so that a reader finds either the old
// token or the whole new one. Returns the final path.
Result<std::filesystem::path> write_runtime_token(const std::string& token) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is refused too, as it would depend on the working directory.
  if (runtime == nullptr || *runtime != '/') {
    return error(
        "XDG_RUNTIME_DIR is not set, so the token has nowhere private to go: set it, or give --token-file FILE.");
  }
  const std::filesystem::path folder = std::filesystem::path(runtime) / "velmix";
  // A folder that already exists is used as it is.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return error(fmt::format("could not make the folder {}: {}", velmo::path_to_quoted(folder.string()),
                             velmo::os_error_text(errno)));
  }
  const std::filesystem::path file = folder / "serve-token";
  // In the same folder, since rename cannot cross filesystems; the process id keeps two servers
  // from sharing it.
  const std::filesystem::path temporary = folder / fmt::format(".serve-token.{}", ::getpid());
  velmo::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  const auto failed = [&](const std::filesystem::path& path) {
    // Taken first, because unlink may overwrite errno.
    const int code = errno;
    ::unlink(temporary.c_str());
    return error(fmt::format("could not write the token to {}: {}", velmo::path_to_quoted(path.string()),
                             velmo::os_error_text(code)));
  };
  if (!fd) return failed(temporary);
  const std::string line = token + "\n";
  // The mode given to open counts only for a file it creates; a leftover one is narrowed here,
  // before the token goes in.
  if (::fchmod(fd.get(), 0600) != 0 ||
      ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return failed(temporary);
  }
  fd = velmo::UniqueFd();
  if (::rename(temporary.c_str(), file.c_str()) != 0) return failed(file);
  return file;
}

// Takes the first line only, without its trailing blanks; leading ones stay part of the token.
Result<std::string> read_token_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return error(fmt::format("could not read the token from --token-file {}", velmo::path_to_quoted(file.string())));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Measured after trimming: 15 characters and a carriage return count as 15 and are refused, as
  // is a blank first line.
  if (line.size() < 16) {
    return error(fmt::format(
        "The token in --token-file {} is shorter than 16 characters: make a longer one (for example with `head -c 24 "
        "/dev/urandom | base64`).",
        velmo::path_to_quoted(file.string())));
  }
  return line;
}

}  // namespace velmix::serve
