/*
 * Parses a template once into a list of parts and renders those parts to a line of text at each
 * draw. The setters change the counters or the message, and draw limits how often the result goes
 * to show_terminal_line. Off a terminal draw does nothing, and the one line written comes from
 * finish_with_message. Once finished_ is set, the line is neither drawn nor dropped again.
 */
#include "velmo/core/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>

#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Redraws closer together than this are skipped.
constexpr auto REDRAW_INTERVAL = 100ms;

// The share of the work done, in percent, from which the time left shows.
constexpr uint64_t ETA_FROM_PERCENT = 5;

// The code points of a UTF-8 text, each as its own bytes; a byte that leads
// no sequence stands alone.
std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = std::max<std::size_t>(utf8_sequence_length(static_cast<unsigned char>(text[i])), 1);
    // A sequence cut off by the end of the text becomes a shorter last piece instead of reading
    // past it.
    len = std::min(len, text.size() - i);
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Columns a text takes, counted as one per code point (wide characters are
// rare in tags and paths, and a slightly short line does no harm).
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each code point once,
    // at its lead byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `n` columns of a text.
std::string cut(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the first code point that no longer fits, so no sequence is
      // split; with n = 0 the result is empty.
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// Only ever adds spaces: a text already as wide as the field comes back whole. Centring puts the
// odd space on the right, so 3 spare columns become 1 before and 2 after.
std::string pad(std::string text, char align, std::size_t width) {
  std::size_t used = columns(text);
  if (used >= width) return text;
  std::size_t space = width - used;
  switch (align) {
    case '>':
      return std::string(space, ' ') + text;
    case '^':
      return std::string(space / 2, ' ') + text + std::string(space - space / 2, ' ');
    default:
      return text + std::string(space, ' ');
  }
}

// Asked anew at each draw, so a resized window is followed; 80 columns stand in when the size
// cannot be had or is reported as 0.
std::size_t terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

Result<ProgressBar> ProgressBar::create(uint64_t length, std::string_view tmpl, std::string_view progress_chars) {
  return create_on(STDERR_FILENO, length, tmpl, progress_chars);
}

Result<ProgressBar> ProgressBar::create_on(int fd, uint64_t length, std::string_view tmpl,
                                           std::string_view progress_chars) {
  // The bar starts hidden and stays so until parsing has succeeded, so an early error return
  // destroys a bar whose destructor does nothing.
  ProgressBar bar;
  auto chars = code_points(progress_chars);
  if (chars.size() < 2) return provider_error("progress characters need at least a filled and an empty one");
  bar.filled_ = chars.front();
  bar.empty_ = chars.back();
  // What lies between the first and last characters; with exactly two characters this is empty and
  // render draws no partly filled cell.
  bar.current_.assign(chars.begin() + 1, chars.end() - 1);

  std::string literal;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '}') return provider_error(fmt::format("unmatched '}}' in progress template \"{}\"", tmpl));
    if (c != '{') {
      literal += c;
      continue;
    }
    auto close = tmpl.find('}', i);
    if (close == std::string_view::npos) {
      return provider_error(fmt::format("unmatched '{{' in progress template \"{}\"", tmpl));
    }
    std::string_view field = tmpl.substr(i + 1, close - i - 1);
    // The loop's own increment then steps past the closing brace.
    i = close;
    if (!literal.empty()) bar.parts_.push_back({Part::Literal, std::move(literal)});
    // A moved-from string has no specified content, so it is emptied before the next literal is
    // gathered.
    literal.clear();

    Part part;
    // Without a colon find gives npos and the key is the whole field, which is how the size
    // comparison below tells that no format follows.
    std::string_view key = field.substr(0, field.find(':'));
    static constexpr std::pair<std::string_view, Part::Kind> keys[] = {
        {"elapsed_precise", Part::ElapsedPrecise},
        {"eta", Part::Eta},
        {"bar", Part::Bar},
        {"pos", Part::Pos},
        {"len", Part::Len},
        {"percent", Part::Percent},
        {"msg", Part::Msg},
        {"wide_msg", Part::WideMsg},
    };
    auto it = std::find_if(std::begin(keys), std::end(keys), [&](const auto& k) { return k.first == key; });
    if (it == std::end(keys)) return provider_error(fmt::format("unknown progress template key '{}'", key));
    part.kind = it->second;
    // Set before the format is read, so that {bar:40} overrides it and a plain {bar} keeps it.
    if (part.kind == Part::Bar) part.width = 20;
    if (key.size() < field.size()) {
      std::string_view spec = field.substr(key.size() + 1);
      if (!spec.empty() && (spec.front() == '<' || spec.front() == '>' || spec.front() == '^')) {
        part.align = spec.front();
        spec.remove_prefix(1);
      }
      auto [end, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), part.width);
      // The number must take up all that is left of the format: {pos:}, {pos:>} and {pos:7x} are
      // all errors.
      if (spec.empty() || ec != std::errc() || end != spec.data() + spec.size()) {
        return provider_error(fmt::format("invalid format '{}' in progress template \"{}\"", field, tmpl));
      }
    }
    bar.parts_.push_back(std::move(part));
  }
  if (!literal.empty()) bar.parts_.push_back({Part::Literal, std::move(literal)});

  bar.hidden_ = false;
  bar.fd_ = fd;
  bar.terminal_ = isatty(fd) == 1;
  bar.length_ = length;
  bar.start_ = std::chrono::steady_clock::now();
  return bar;
}

ProgressBar ProgressBar::hidden() { return ProgressBar(); }

ProgressBar::ProgressBar(ProgressBar&& other) noexcept
    : hidden_(other.hidden_),
      fd_(other.fd_),
      terminal_(other.terminal_),
      parts_(std::move(other.parts_)),
      filled_(std::move(other.filled_)),
      empty_(std::move(other.empty_)),
      current_(std::move(other.current_)),
      length_(other.length_),
      position_(other.position_),
      message_(std::move(other.message_)),
      finished_(other.finished_),
      drawn_(other.drawn_),
      start_(other.start_),
      last_draw_(other.last_draw_) {
  // The source turns hidden, so its destructor does not end the line that the new bar now keeps.
  other.hidden_ = true;
}

ProgressBar::~ProgressBar() {
  if (!hidden_ && terminal_ && drawn_ && !finished_) drop_terminal_line(fd_, true);
}

void ProgressBar::set_message(std::string message) {
  if (hidden_) return;
  message_ = printable(message);
  draw(false);
}

void ProgressBar::inc(uint64_t delta) {
  if (hidden_) return;
  position_ += delta;
  // Reaching the length exactly forces a draw, since the redraw interval could otherwise swallow
  // the step that fills the bar.
  draw(position_ == length_);
}

void ProgressBar::inc_length(uint64_t delta) {
  if (hidden_) return;
  length_ += delta;
}

void ProgressBar::finish_with_message(std::string message) {
  if (hidden_ || finished_) return;
  message_ = printable(message);
  if (terminal_) {
    // Must come before finished_ is set, because draw returns at once on a finished bar; forced,
    // so that the final message is shown whatever the interval.
    draw(true);
    drop_terminal_line(fd_, true);
  } else {
    // Width 0 leaves the message uncut, as there is no terminal line to fit.
    write_out(render(std::chrono::steady_clock::now() - start_, 0) + "\n");
  }
  finished_ = true;
}

// Builds one text per part and adds up their columns, then fills the slot of the wide message
// last, when the room left over is known. It changes no state, so the same counters, message and
// arguments give the same line.
std::string ProgressBar::render(std::chrono::nanoseconds elapsed, std::size_t width) const {
  std::vector<std::string> texts;
  std::size_t used = 0;
  std::optional<std::size_t> wide;
  for (const Part& part : parts_) {
    std::string text;
    switch (part.kind) {
      case Part::Literal:
        text = part.text;
        break;
      case Part::ElapsedPrecise: {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        text = pad(fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60), part.align,
                   part.width);
        break;
      }
      case Part::Eta:
        // Guessed from the pace so far, once there is enough of it to go by.
        if (length_ > 0 && position_ < length_ && position_ * 100 >= length_ * ETA_FROM_PERCENT) {
          // The percentage test above also rules out a position of 0, so the division is sound.
          // With 10 of 40 done after 30 seconds, 30 * 30 / 10 gives 90 seconds, shown as "00:01:30
          // left ".
          const double left = std::chrono::duration<double>(elapsed).count() *
                              static_cast<double>(length_ - position_) / static_cast<double>(position_);
          const auto seconds = static_cast<long long>(std::ceil(left));
          text = pad(fmt::format("{:02}:{:02}:{:02} left ", seconds / 3600, seconds / 60 % 60, seconds % 60),
                     part.align, part.width);
        }
        break;
      case Part::Bar: {
        // A bar past its length (tracks of a CUE sheet counted against the
        // sheet) stays full.
        double fraction = length_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(position_) / length_);
        // The whole part of fill is the count of filled cells and its fraction picks the character
        // of the next one. For 7 of 16 at width 20, fill is 8.75: 8 filled cells, then with three
        // current characters 0.75 * 3 = 2.25 picks index 2, and 11 empty cells follow.
        double fill = fraction * static_cast<double>(part.width);
        auto full = static_cast<std::size_t>(fill);
        std::size_t head = (full < part.width && position_ > 0 && !current_.empty()) ? 1 : 0;
        for (std::size_t i = 0; i < full; ++i) text += filled_;
        if (head) {
          auto which = static_cast<std::size_t>((fill - static_cast<double>(full)) * current_.size());
          text += current_[std::min(which, current_.size() - 1)];
        }
        for (std::size_t i = full + head; i < part.width; ++i) text += empty_;
        break;
      }
      case Part::Pos:
        text = pad(std::to_string(position_), part.align, part.width);
        break;
      case Part::Len:
        text = pad(std::to_string(length_), part.align, part.width);
        break;
      case Part::Percent:
        text = pad(std::to_string(length_ == 0 ? 100 : position_ * 100 / length_), part.align, part.width);
        break;
      case Part::Msg:
        text = pad(message_, part.align, part.width);
        break;
      case Part::WideMsg:
        // Remembers the slot, which gets an empty text for now and so adds nothing to used. If the
        // template has several, only the last is filled.
        wide = texts.size();
        break;
    }
    used += columns(text);
    texts.push_back(std::move(text));
  }
  // With width 79 and 60 columns used by the other parts, the message is cut to 19; when they
  // already fill the line it is dropped.
  if (wide) texts[*wide] = width == 0 ? message_ : cut(message_, width > used ? width - used : 0);
  std::string line;
  for (const auto& text : texts) line += text;
  return line;
}

void ProgressBar::draw(bool force) {
  if (hidden_ || !terminal_ || finished_) return;
  auto now = std::chrono::steady_clock::now();
  // The first draw passes whatever the interval, as drawn_ is still false.
  if (!force && drawn_ && now - last_draw_ < REDRAW_INTERVAL) return;
  // The last column stays free: writing into it makes some terminals wrap.
  std::size_t width = terminal_columns(fd_);
  show_terminal_line(fd_, render(now - start_, width > 1 ? width - 1 : width));
  drawn_ = true;
  last_draw_ = now;
}

void ProgressBar::clear_line() {
  // Leaves drawn_ set, which is how suspend knows to draw the bar again.
  if (!hidden_ && terminal_ && drawn_ && !finished_) drop_terminal_line(fd_, false);
}

// A write may take only part of the text, so the loop goes on with the rest.
void ProgressBar::write_out(std::string_view text) const {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a progress bar that cannot be drawn is no failure
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velmo
