#pragma once
// The error of every velmo operation: a kind and a message.

#include <expected>
#include <string>
#include <utility>

namespace velmo {

class VelmoError {
 public:
  enum class Kind { DecodingError, AnalysisError, ProviderError };
  // What the user can do about it, which the application says in its own
  // words: nothing particular, have the song analysed again (its stored
  // analysis is unusable), or try again once another program has finished
  // writing to the database.
  enum class Remedy { None, AnalyseAgain, WaitForOtherWriter };

  static VelmoError decoding(std::string message) { return {Kind::DecodingError, std::move(message)}; }
  static VelmoError analysis(std::string message) { return {Kind::AnalysisError, std::move(message)}; }
  static VelmoError provider(std::string message) { return {Kind::ProviderError, std::move(message)}; }

  VelmoError(Kind kind, std::string message, Remedy remedy = Remedy::None)
      : kind_(kind), message_(std::move(message)), remedy_(remedy) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  Remedy remedy() const { return remedy_; }

  // "error happened while decoding file – {}" and so on; this is the text
  // stored for failed songs and printed by the tool.
  std::string to_string() const;

  bool operator==(const VelmoError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  Remedy remedy_ = Remedy::None;
};

template <class T>
using Result = std::expected<T, VelmoError>;

inline std::unexpected<VelmoError> decoding_error(std::string message) {
  return std::unexpected(VelmoError::decoding(std::move(message)));
}
inline std::unexpected<VelmoError> analysis_error(std::string message) {
  return std::unexpected(VelmoError::analysis(std::move(message)));
}
inline std::unexpected<VelmoError> provider_error(std::string message) {
  return std::unexpected(VelmoError::provider(std::move(message)));
}

}  // namespace velmo
