#include "velmo/core/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmo {

namespace {

// What the bytes at s[i] hold: how long a sequence its first byte announces
// (0 for a byte that starts none), and how many of its bytes, the first
// included, fit that sequence.
struct Sequence {
  std::size_t announced;
  std::size_t fitting;
};

Sequence scan_sequence(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = utf8_sequence_length(c);
  if (len == 0) return {0, 1};
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (cc < lo || cc > hi) break;
  }
  return {len, k};
}

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0
// when the bytes there do not start one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  Sequence seq = scan_sequence(s, i);
  return seq.announced != 0 && seq.fitting == seq.announced ? seq.announced : 0;
}

// How many bytes of a broken sequence at s[i] one replacement character
// stands for: the lead byte and the continuation bytes that fit it, as the
// Unicode standard recommends.
std::size_t broken_length(std::string_view s, std::size_t i) { return scan_sequence(s, i).fitting; }

// The length of the longest valid UTF-8 prefix of s.
std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, the usual case, a byte at a time without the checks.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// The visible escape of a control character.
void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  }
}

// The C1 control at s[i] (U+0080 to U+009F, encoded C2 80 to C2 9F), or 0.
char32_t c1_control(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return 0;
  auto next = static_cast<unsigned char>(s[i + 1]);
  return next >= 0x80 && next <= 0x9F ? next : 0;
}

}  // namespace

std::size_t utf8_sequence_length(unsigned char c) {
  return c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
}

std::string printable(std::string_view text) {
  // The usual case, text without anything to change, is returned as it is.
  bool plain = is_valid_utf8(text) && std::ranges::none_of(text, [](char ch) {
                 auto c = static_cast<unsigned char>(ch);
                 return c < 0x20 || c == 0x7F || c == 0xC2;
               });
  if (plain) return std::string(text);
  std::string valid = to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 8);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      append_escape(out, c);
    } else if (char32_t c1 = c1_control(valid, i)) {
      append_escape(out, c1);
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return valid_prefix(s) == s.size(); }

std::string to_utf8_lossy(std::string_view s) {
  std::size_t i = valid_prefix(s);
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    std::size_t len = sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += broken_length(s, i);
    }
  }
  return out;
}

std::string path_to_display(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::string path_to_quoted(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out = "\"";
  // Walk the raw bytes so that invalid ones can be shown as escapes.
  std::size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      if (char32_t c1 = c1_control(raw, i)) {
        append_escape(out, c1);
        i += 2;
      } else if (std::size_t len = sequence_length(raw, i); len > 0) {
        out.append(raw, i, len);
        i += len;
      } else {
        out += fmt::format("\\x{:02X}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::size_t find_ignoring_case(std::string_view text, std::string_view needle) {
  auto it = std::ranges::search(text, needle, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
  return it.empty() ? std::string_view::npos : static_cast<std::size_t>(it.begin() - text.begin());
}

}  // namespace velmo
