#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "velmo/song/error.h"
#include "velmo/song/song.h"

namespace velmo {

std::string VelmoError::to_string() const {
  switch (kind_) {
    case Kind::DecodingError:
      return "error happened while decoding file \u2013 " + message_;
    case Kind::AnalysisError:
      return "error happened while analyzing file \u2013 " + message_;
    case Kind::ProviderError:
      return "error happened with the music library provider - " + message_;
  }
  return message_;
}

const char* analysis_index_name(AnalysisIndex index) {
  static constexpr const char* names[NUMBER_FEATURES] = {
      "Tempo",
      "Zcr",
      "MeanSpectralCentroid",
      "StdDeviationSpectralCentroid",
      "MeanSpectralRolloff",
      "StdDeviationSpectralRolloff",
      "MeanSpectralFlatness",
      "StdDeviationSpectralFlatness",
      "MeanLoudness",
      "StdDeviationLoudness",
      "Chroma1",
      "Chroma2",
      "Chroma3",
      "Chroma4",
      "Chroma5",
      "Chroma6",
      "Chroma7",
      "Chroma8",
      "Chroma9",
      "Chroma10",
  };
  return names[static_cast<std::size_t>(index)];
}

std::optional<Analysis> Analysis::from_values(std::span<const float> values) {
  if (values.size() != NUMBER_FEATURES) return std::nullopt;
  std::array<float, NUMBER_FEATURES> a{};
  std::copy(values.begin(), values.end(), a.begin());
  return Analysis(a);
}

FeatureVector Analysis::as_arr1() const {
  FeatureVector v(static_cast<Eigen::Index>(NUMBER_FEATURES));
  for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) v(static_cast<Eigen::Index>(i)) = values_[i];
  return v;
}

std::vector<float> Analysis::as_vec() const { return {values_.begin(), values_.end()}; }

std::string format_feature(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out by hand.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  float magnitude = std::fabs(value);
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
    return out;
  }
  if (exponent >= 0) {
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

std::string Analysis::to_string() const {
  std::string out = "Analysis { ";
  std::string list = "[";
  for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) {
    std::string v = format_feature(values_[i]);
    if (i > 0) {
      out += ", ";
      list += ", ";
    }
    out += analysis_index_name(static_cast<AnalysisIndex>(i));
    out += ": " + v;
    list += v;
  }
  return out + " } /* " + list + "] */";
}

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
  std::size_t len = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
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

}  // namespace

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
      // Find the length of a valid sequence starting here, if any.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      std::string_view seq(raw.data() + i, std::min(len, raw.size() - i));
      if (len > 1 && seq.size() == len && is_valid_utf8(seq)) {
        out.append(seq);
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
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace velmo
