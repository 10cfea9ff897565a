#pragma once
// Text as the program shows it: UTF-8 checking, lossy conversion of bytes
// that are not UTF-8, and quoting of paths for messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// Path text with invalid UTF-8 replaced by U+FFFD.
std::string path_to_display(const std::filesystem::path& path);
// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// The path's text in double quotes with quotes, backslashes and control
// characters escaped and invalid bytes shown as \xNN escapes.
std::string path_to_quoted(const std::filesystem::path& path);

}  // namespace velmo
