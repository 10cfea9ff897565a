#pragma once
// The tool's error: a message and the chain of its causes, outermost first.
// A library error becomes one in a single place, from_velmo (and lift,
// which uses it), where the tool calls velmo.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "velmo/core/error.h"

namespace velmix {

// The exit status of a failure that running again cannot mend (no
// configuration, another service for the same MPD): a service manager
// told so does not start the program again.
inline constexpr int EXIT_CANNOT_RETRY = 3;

struct Error {
  std::string message;
  std::vector<std::string> causes;
  // The program's exit status when this error ends it.
  int exit_status = 1;

  Error(std::string m) : message(std::move(m)) {}  // NOLINT: implicit from text
  Error(std::string m, std::vector<std::string> c) : message(std::move(m)), causes(std::move(c)) {}

  // This error with the given one as its cause.
  Error caused_by(const Error& cause) && {
    causes.push_back(cause.message);
    causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
    return std::move(*this);
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> error(std::string message) { return std::unexpected(Error(std::move(message))); }

// What the tool tells the user to do about a library error ("" for
// nothing), with the space that separates it from the message.
inline std::string advice(velmo::VelmoError::Remedy remedy) {
  switch (remedy) {
    case velmo::VelmoError::Remedy::AnalyseAgain:
      return " Run `velmix update` to analyse it again (or `velmix rescan` for the whole library).";
    case velmo::VelmoError::Remedy::WaitForOtherWriter:
      return " The database is busy: try again once the other velmix or sqlite3 has finished.";
    case velmo::VelmoError::Remedy::None:
      break;
  }
  return "";
}

// A library error as the tool reports it: the text velmo prints for it
// ("error happened with the music library provider - ..."), prefix and all,
// followed by the tool's advice.
inline Error from_velmo(const velmo::VelmoError& e) { return Error(e.to_string() + advice(e.remedy())); }

// A failure of the tool itself that is reported, as it always has been, in
// the words of the library's provider errors.
inline std::unexpected<Error> provider_failure(std::string message) {
  return std::unexpected(from_velmo(velmo::VelmoError::provider(std::move(message))));
}

// Passes a library result up as the tool's.
template <class T>
Result<T> lift(velmo::Result<T>&& r) {
  if (!r) return std::unexpected(from_velmo(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace velmix
