#include "velmo/cue/cue_parser.h"
#include "velmo/core/fd.h"
#include "velmo/core/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace velmo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first blank-separated word; the rest keeps no leading blanks.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  s = trim(s);
  std::size_t end = 0;
  while (end < s.size() && !is_blank(s[end])) ++end;
  return {s.substr(0, end), trim(s.substr(end))};
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A quoted value ends at the next quote (or, unclosed, at the line's end);
// the rest of the line follows it.
struct Quoted {
  std::string_view value;
  std::string_view rest;
};
std::optional<Quoted> take_quoted(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  s.remove_prefix(1);
  auto close = s.find('"');
  if (close == std::string_view::npos) return Quoted{trim(s), {}};
  return Quoted{s.substr(0, close), trim(s.substr(close + 1))};
}

// TITLE, PERFORMER and REM values: quoted, or else the whole rest of the line
// (unquoted texts with blanks are common in hand-written sheets). Inside the
// quotes, \" is a quote of the text when another quote follows later on the
// line, as sheet writers escape them ("First \"quoted\"" is First "quoted");
// a backslash right before the last quote stays a backslash of the text.
std::string text_value(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::string(trim(s));
  s.remove_prefix(1);
  std::string text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"' && s.find('"', i + 2) != std::string_view::npos) {
      text += '"';
      ++i;
    } else if (s[i] == '"') {
      return text;
    } else {
      text += s[i];
    }
  }
  // Unclosed: the rest of the line, as for any other quoted value.
  return std::string(trim(text));
}

// FILE "name" TYPE, or FILE name TYPE where the last word is the type.
std::optional<std::string> file_name(std::string_view s) {
  if (auto q = take_quoted(s)) return std::string(q->value);
  s = trim(s);
  if (s.empty()) return std::nullopt;
  auto last_blank = s.find_last_of(" \t");
  if (last_blank == std::string_view::npos) return std::string(s);
  return std::string(trim(s.substr(0, last_blank)));
}

template <class T>
std::optional<T> to_number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// mm:ss:ff with 75 frames a second. Minutes are limited to six digits so
// that later sample arithmetic cannot overflow.
std::optional<Duration> parse_msf(std::string_view s) {
  auto c1 = s.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto mm = s.substr(0, c1), ss = s.substr(c1 + 1, c2 - c1 - 1), ff = s.substr(c2 + 1);
  if (!all_digits(mm) || !all_digits(ss) || !all_digits(ff)) return std::nullopt;
  if (mm.size() > 6 || ss.size() > 2 || ff.size() > 2) return std::nullopt;
  auto minutes = to_number<int64_t>(mm), seconds = to_number<int64_t>(ss), frames = to_number<int64_t>(ff);
  if (!minutes || !seconds || !frames || *seconds >= 60 || *frames >= 75) return std::nullopt;
  // One frame is 40000000/3 ns; (x + 1) / 3 rounds x / 3 to the nearest.
  int64_t frame_ns = (*frames * 40'000'000 + 1) / 3;
  return Duration((*minutes * 60 + *seconds) * 1'000'000'000 + frame_ns);
}

class Parser {
 public:
  CueSheet finish() { return std::move(sheet_); }

  void line(std::string_view text) {
    auto [keyword, rest] = split_word(text);
    if (keyword.empty()) return;
    if (equals_ignoring_case(keyword, "FILE")) {
      on_file(rest);
    } else if (equals_ignoring_case(keyword, "TRACK")) {
      on_track(rest);
    } else if (equals_ignoring_case(keyword, "INDEX")) {
      on_index(rest);
    } else if (equals_ignoring_case(keyword, "TITLE")) {
      on_text(rest, &CueSheet::title, &CueTrack::title);
    } else if (equals_ignoring_case(keyword, "PERFORMER")) {
      on_text(rest, &CueSheet::performer, &CueTrack::performer);
    } else if (equals_ignoring_case(keyword, "REM")) {
      on_rem(rest);
    }
    // CATALOG, FLAGS, ISRC, PREGAP, SONGWRITER, ... are not used.
  }

 private:
  void on_file(std::string_view rest) {
    auto name = file_name(rest);
    // The tracks of a FILE line that cannot be read are kept apart rather
    // than attached to the entry before.
    file_open_ = name.has_value();
    track_ = nullptr;
    if (name) sheet_.files.push_back({std::move(*name), {}});
  }

  void on_track(std::string_view rest) {
    seen_track_ = true;
    track_ = nullptr;
    auto [number, after] = split_word(rest);
    if (split_word(after).first != "AUDIO") return;
    auto& tracks = file_open_ ? sheet_.files.back().tracks : sheet_.tracks_without_file;
    tracks.push_back({std::string(number), std::nullopt, std::nullopt, {}, ++positions_});
    track_ = &tracks.back();
  }

  void on_index(std::string_view rest) {
    if (!track_) return;
    auto [number, time] = split_word(rest);
    if (!all_digits(number) || number.size() > 3) return;
    auto offset = parse_msf(split_word(time).first);
    if (!offset) return;
    track_->indexes.push_back({*to_number<unsigned>(number), *offset});
  }

  void on_text(std::string_view rest, std::optional<std::string> CueSheet::*sheet_field,
               std::optional<std::string> CueTrack::*track_field) {
    if (trim(rest).empty()) return;
    if (track_) {
      track_->*track_field = text_value(rest);
    } else if (!seen_track_) {
      sheet_.*sheet_field = text_value(rest);
    }
  }

  void on_rem(std::string_view rest) {
    if (seen_track_) return;
    auto [key, value] = split_word(rest);
    if (key.empty()) return;
    sheet_.rem.emplace_back(std::string(key), text_value(value));
  }

  CueSheet sheet_;
  bool file_open_ = false;     // the last FILE line was read; tracks go to files.back()
  CueTrack* track_ = nullptr;  // the track the lines belong to, the last one added
  bool seen_track_ = false;    // sheet-level texts end at the first TRACK line
  std::size_t positions_ = 0;  // tracks counted so far
};

// Windows-1252 as UTF-8: bytes below 0x80 are ASCII, 0xA0 to 0xFF are the
// code points of the same value (Latin-1), and 0x80 to 0x9F are the
// typographic signs Windows puts there; its five unassigned bytes become
// U+FFFD.
std::string windows_1252_to_utf8(std::string_view bytes) {
  static constexpr char16_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    char32_t code = byte < 0x80 ? byte : byte < 0xA0 ? high[byte - 0x80] : byte;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Converts every text of the sheet but the FILE names.
void texts_from_windows_1252(CueSheet& sheet) {
  auto convert = [](std::optional<std::string>& text) {
    if (text) text = windows_1252_to_utf8(*text);
  };
  auto convert_track = [&](CueTrack& track) {
    track.number = windows_1252_to_utf8(track.number);
    convert(track.title);
    convert(track.performer);
  };
  convert(sheet.title);
  convert(sheet.performer);
  for (auto& [key, value] : sheet.rem) {
    key = windows_1252_to_utf8(key);
    value = windows_1252_to_utf8(value);
  }
  for (auto& file : sheet.files) std::ranges::for_each(file.tracks, convert_track);
  std::ranges::for_each(sheet.tracks_without_file, convert_track);
}

}  // namespace

CueSheet parse_cue_sheet(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Parser parser;
  while (!text.empty()) {
    auto end = text.find_first_of("\r\n");
    parser.line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    std::size_t skip = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return parser.finish();
}

std::expected<CueSheet, std::string> read_cue_sheet(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is then
  // refused as not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto too_big = [] {
    return std::unexpected(fmt::format("larger than {} bytes; not a CUE sheet", MAX_CUE_SHEET_BYTES));
  };
  if (static_cast<uint64_t>(st.st_size) > MAX_CUE_SHEET_BYTES) return too_big();

  // Read at most one byte more than allowed, in case the file grew.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > MAX_CUE_SHEET_BYTES) return too_big();
      bytes.resize(std::min(bytes.size() * 2, MAX_CUE_SHEET_BYTES + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  if (auto nul = bytes.find('\0'); nul != std::string::npos) {
    return std::unexpected(fmt::format("NUL byte at offset {}; not a CUE sheet", nul));
  }
  CueSheet sheet = parse_cue_sheet(bytes);
  if (!is_valid_utf8(bytes)) texts_from_windows_1252(sheet);
  return sheet;
}

std::size_t CueSheet::track_count() const {
  std::size_t count = tracks_without_file.size();
  for (const auto& file : files) count += file.tracks.size();
  return count;
}

}  // namespace velmo
