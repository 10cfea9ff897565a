#pragma once
// Replacing a file's content whole or not at all.

#include <expected>
#include <filesystem>
#include <string_view>

namespace velmo {

// Where replace_file failed, and the errno value the failing call set.
struct ReplaceFileError {
  enum class Step {
    Create,  // making the temporary file
    Write,   // writing, giving it its permissions or syncing it
    Close,   // closing it
    Rename,  // renaming it over the file
  };
  Step step;
  int code;
  std::filesystem::path temporary;  // its name; it is removed again
};

// Writes `text` to `file` so that the file holds either its old content or
// the whole text: into a new temporary file beside it, named
// `temporary_name` with its trailing "XXXXXX" made unique, given the
// permissions of a file made the ordinary way (0666 less the umask),
// synced, closed, then renamed over `file`. On failure the temporary file
// is removed and `file` is as it was. Changes the umask for an instant:
// call it where no other thread creates files.
std::expected<void, ReplaceFileError> replace_file(const std::filesystem::path& file, std::string_view text,
                                                   std::string_view temporary_name);

}  // namespace velmo
