#pragma once
// A terminal progress bar drawn from a text template, such as
// "[{elapsed_precise}] {bar:40} {pos:>7}/{len:7} {wide_msg}".
//
// Keys: elapsed_precise (HH:MM:SS), eta (the time left at the pace so far,
// "HH:MM:SS left " with its trailing space, once 5 % is done; nothing before
// and once all is done), bar[:width] (default 20), pos, len, percent, msg
// and wide_msg (the message, cut to what is left of the line).
// A key may carry an alignment and a width: {pos:>7}, {len:7} (left is the
// default), {x:<7}, {x:^7}.
//
// Drawing goes to one file descriptor (standard error by default), from the
// thread that calls the bar; the bar is not meant to be shared between
// threads. On a terminal the line is redrawn in place, at most about ten
// times a second, and log records never land on it (velmo/core/log.h:
// show_terminal_line). When the output is not a terminal nothing is redrawn:
// only the final line is written, so logs are not flooded. A hidden bar
// takes every call and draws nothing.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/core/error.h"

namespace velmo {

class ProgressBar {
 public:
  // A bar of that length drawing on standard error; an invalid template or
  // fewer than two progress characters (filled ... empty, with the
  // "current" characters between) is an error.
  static Result<ProgressBar> create(uint64_t length, std::string_view tmpl, std::string_view progress_chars);
  // The same on another descriptor, which the bar does not own.
  static Result<ProgressBar> create_on(int fd, uint64_t length, std::string_view tmpl, std::string_view progress_chars);
  static ProgressBar hidden();

  ProgressBar(ProgressBar&& other) noexcept;
  ProgressBar& operator=(ProgressBar&&) = delete;
  // Ends a line left unfinished on a terminal.
  ~ProgressBar();

  // The message is kept as `printable` makes it: it names files, whose
  // control characters must not reach the terminal.
  void set_message(std::string message);
  void inc(uint64_t delta = 1);
  // Lengthens the bar, for work whose size shows only as it is done.
  void inc_length(uint64_t delta);
  // Draws the final line with this message and ends it.
  void finish_with_message(std::string message);

  // Runs f with the bar's line cleared, so that what f writes to the same
  // terminal does not mix with the bar; the bar is drawn again afterwards.
  template <class F>
  void suspend(F&& f) {
    clear_line();
    f();
    if (drawn_) draw(true);
  }

  bool is_hidden() const { return hidden_; }
  uint64_t position() const { return position_; }
  uint64_t length() const { return length_; }
  const std::string& message() const { return message_; }

  // The line as it reads after `elapsed`, for a line of `width` columns
  // (0: no limit, the message is not cut).
  std::string render(std::chrono::nanoseconds elapsed, std::size_t width) const;

 private:
  struct Part {
    enum Kind { Literal, ElapsedPrecise, Eta, Bar, Pos, Len, Percent, Msg, WideMsg } kind = Literal;
    std::string text;  // Literal only
    char align = '<';
    std::size_t width = 0;
  };

  ProgressBar() = default;
  void draw(bool force);
  void clear_line();
  void write_out(std::string_view text) const;

  bool hidden_ = true;
  int fd_ = -1;
  bool terminal_ = false;
  std::vector<Part> parts_;
  std::string filled_, empty_;
  std::vector<std::string> current_;
  uint64_t length_ = 0;
  uint64_t position_ = 0;
  std::string message_;
  bool finished_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace velmo
