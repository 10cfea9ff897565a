#pragma once
// Text as the program shows it: UTF-8 checking, lossy conversion of bytes
// that are not UTF-8, control characters made visible, quoting of paths
// for messages, and ASCII letter case.

#include <cstddef>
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
// Text from outside (tags, paths, MPD's and libraries' messages) as it may
// be printed, on a terminal or into a pipe: invalid UTF-8 replaced by
// U+FFFD, and every control character (C0, DEL and C1, ESC above all)
// shown as a visible escape: "\t", "\n", "\r", else "\u{1b}" with the
// code point in hex. All other text, UTF-8 included, is kept unchanged,
// so the text's own backslashes are kept too.
std::string printable(std::string_view text);
// The path's text in double quotes with quotes, backslashes and control
// characters (C1 too) escaped and invalid bytes shown as \xNN escapes.
std::string path_to_quoted(const std::filesystem::path& path);

// How many bytes the UTF-8 sequence led by `c` announces (1 to 4), or 0 for
// a byte that leads none: a continuation byte, or one that well-formed
// UTF-8 never holds.
std::size_t utf8_sequence_length(unsigned char c);

// The letter in lower case when it is an ASCII capital, else `c` unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with its ASCII capitals in lower case; other bytes are kept.
std::string ascii_lower(std::string_view text);
// Whether the texts are equal with ASCII letters compared without case.
bool equals_ignoring_case(std::string_view a, std::string_view b);
// The first position of `needle` in `text`, ASCII letters compared without
// case, or npos (for an empty needle too).
std::size_t find_ignoring_case(std::string_view text, std::string_view needle);

}  // namespace velmo
