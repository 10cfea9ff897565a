#include "velmo/core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmo/core/text.h"

namespace velmo {
namespace {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

struct Registry {
  std::mutex mutex;
  std::vector<Directive> directives{{"", spdlog::level::warn}};
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "off") return spdlog::level::off;
  if (t == "error") return spdlog::level::err;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "info") return spdlog::level::info;
  if (t == "debug") return spdlog::level::debug;
  if (t == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= filter.size()) {
    auto end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    std::string item = trim(filter.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (auto level = parse_level(item)) {
        out.push_back({"", *level});
      } else {
        // A bare target name admits everything of that target.
        out.push_back({item, spdlog::level::trace});
      }
    } else if (auto level = parse_level(item.substr(eq + 1))) {
      out.push_back({trim(item.substr(0, eq)), *level});
    }
  }
  if (out.empty()) out.push_back({"", spdlog::level::warn});
  return out;
}

// The most specific directive whose target is the name or a "::" prefix of it.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view name) {
  std::optional<spdlog::level::level_enum> best;
  std::size_t best_len = 0;
  bool have_default = false;
  spdlog::level::level_enum fallback = spdlog::level::off;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      fallback = d.level;
      have_default = true;
      continue;
    }
    bool matches = name == d.target || (name.starts_with(d.target) && name.substr(d.target.size()).starts_with("::"));
    if (matches && d.target.size() >= best_len) {
      best = d.level;
      best_len = d.target.size();
    }
  }
  if (best) return *best;
  return have_default ? fallback : spdlog::level::off;
}

// A sink that changes how records reach the next one: formatting and flushing
// are the next sink's own.
class ForwardingSink : public spdlog::sinks::sink {
 public:
  explicit ForwardingSink(spdlog::sink_ptr next) : next_(std::move(next)) {}

  void flush() override { next_->flush(); }
  void set_pattern(const std::string& pattern) override { next_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    next_->set_formatter(std::move(formatter));
  }

 protected:
  spdlog::sink_ptr next_;
};

// A sink that hands each record on with its message made printable: the
// messages carry tags, paths and other libraries' texts, whose control
// characters must not reach the terminal. The colours the sink below adds
// around the level stay as they are.
class PrintableSink final : public ForwardingSink {
 public:
  using ForwardingSink::ForwardingSink;

  void log(const spdlog::details::log_msg& msg) override {
    std::string text = printable(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg shown = msg;
    shown.payload = spdlog::string_view_t(text.data(), text.size());
    next_->log(shown);
  }
};

// Writes all of a text, as far as the descriptor takes it.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a line that cannot be drawn is no failure
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The progress bar's line, if one is shown. Never destroyed, so that a
// record logged while the process exits finds it.
struct TerminalLine {
  std::mutex mutex;
  int fd = -1;
  std::string text;  // empty: none shown
};

TerminalLine& terminal_line() {
  static auto* line = new TerminalLine;
  return *line;
}

// A sink that keeps records off the progress bar's line: the line is
// cleared before each record and drawn again after it.
class LineKeepingSink final : public ForwardingSink {
 public:
  using ForwardingSink::ForwardingSink;

  void log(const spdlog::details::log_msg& msg) override {
    auto& line = terminal_line();
    std::lock_guard lock(line.mutex);
    if (line.text.empty()) return next_->log(msg);
    write_all(line.fd, "\r\x1b[K");
    next_->log(msg);
    next_->flush();
    write_all(line.fd, line.text);
  }
};

spdlog::sink_ptr make_sink(std::string_view style) {
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  sink->set_pattern("[%Y-%m-%dT%H:%M:%S%z %^%l%$ %n] %v");
  return std::make_shared<LineKeepingSink>(std::make_shared<PrintableSink>(std::move(sink)));
}

}  // namespace

void show_terminal_line(int fd, std::string_view text) {
  auto& line = terminal_line();
  std::lock_guard lock(line.mutex);
  line.fd = fd;
  line.text = "\r" + std::string(text) + "\x1b[K";
  write_all(fd, line.text);
}

void drop_terminal_line(int fd, bool end) {
  auto& line = terminal_line();
  std::lock_guard lock(line.mutex);
  if (line.fd == fd && !line.text.empty()) write_all(fd, end ? "\n" : "\r\x1b[K");
  if (line.fd == fd) line.text.clear();
}

void init_logging(std::string_view filter, std::string_view style) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.directives = parse_filter(filter);
  r.sink = make_sink(style);
  for (auto& [name, log] : r.loggers) {
    log->sinks().clear();
    log->sinks().push_back(r.sink);
    log->set_level(level_for(r.directives, name));
  }
}

void init_logging() {
  const char* filter = std::getenv("VELMIX_LOG");
  const char* style = std::getenv("VELMIX_LOG_STYLE");
  init_logging(filter ? filter : "warn", style ? style : "auto");
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  if (!r.sink) r.sink = make_sink("auto");
  auto log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  log->set_level(level_for(r.directives, target));
  log->flush_on(spdlog::level::trace);
  auto& ref = *log;
  r.loggers.emplace(std::string(target), std::move(log));
  return ref;
}

}  // namespace velmo
