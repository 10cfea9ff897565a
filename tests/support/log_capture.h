#pragma once
// Records what one logging target writes while the capture lives.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmo/core/log.h"

namespace velmix_test {

class LogCapture {
 public:
  // Attach before the code under test starts any thread that logs. With a
  // level, the target logs from that level on while the capture lives.
  explicit LogCapture(const std::string& target, std::optional<spdlog::level::level_enum> level = std::nullopt)
      : logger_(velmo::logger(target)),
        previous_level_(logger_.level()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    if (level) logger_.set_level(*level);
    sink_->set_pattern("%n|%l|%v");
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records as "target|level|message", oldest first.
  std::vector<std::string> records() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  spdlog::logger& logger_;
  spdlog::level::level_enum previous_level_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace velmix_test
