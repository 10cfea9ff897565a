/*
 * Turns errors and analyses into text, and builds an analysis from a run of floats. Printing an
 * analysis pairs each value with the name at the same index and passes the value through
 * format_feature. That function takes the shortest digits that read back as the same float, then
 * places the decimal point itself.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "velmo/core/error.h"
#include "velmo/core/song.h"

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
  // The order must follow the AnalysisIndex values, since the index is used directly and without a
  // range check.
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
  // Any other length gives nothing, so the copy below exactly fills the array.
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

std::string format_feature(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is handled here because it would otherwise fall under the 1e-4 limit and come out with an
  // exponent.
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
  // std::from_chars accepts a minus sign but not a plus, so "+03" must lose its sign first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  float magnitude = std::fabs(value);
  // Past this branch the exponent lies between -4 and 15, which bounds the zeros added below.
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
    return out;
  }
  if (exponent >= 0) {
    // 1234.5 has digits "12345" and exponent 3, so four digits precede the point; 100 has digits
    // "1" and is padded to "100.0".
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 0.00123 has digits "123" and exponent -3, so two zeros follow the point.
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

}  // namespace velmo
