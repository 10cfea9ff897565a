#pragma once
// Test helper: collects the records of the decoder's logger while alive.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "velmo/song/log.h"

// Collects the decoder's log records while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    auto& log = velmo::logger("velmo_audio::song::decoder::ffmpeg");
    previous_level_ = log.level();
    log.set_level(spdlog::level::warn);
    sink_->set_pattern("%n|%l|%v");
    log.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& log = velmo::logger("velmo_audio::song::decoder::ffmpeg");
    auto& sinks = log.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log.set_level(previous_level_);
  }
  // The records as "target|level|message".
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};
