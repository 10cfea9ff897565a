#pragma once
// The dialogue's terminal: raw mode held by one object for one turn, single
// key presses read from standard input, and the clear-screen sequence.
// Everything here runs on the main thread.

#include <memory>

#include "velmix/error.h"

namespace velmix {

// Whether both descriptors are terminals; the dialogue needs both.
bool is_terminal(int input_fd, int output_fd);

// One key press as the dialogue sees it. Escape sequences (arrow and
// function keys, Alt chords) come out whole as Other, so that the digits
// inside them are never taken for digit keys.
struct Key {
  enum class Kind {
    Enter,      // '\r' or '\n'
    Char,       // any other single byte; see `ch`
    Interrupt,  // Ctrl+C: with signal keys off it arrives as byte 0x03
    End,        // end of input, or a terminal that can no longer be read
    Other,      // an escape sequence or a lone Esc
  };
  Kind kind = Kind::Other;
  char ch = 0;
};

namespace detail {
struct SavedMode;  // the descriptor and the attributes to put back
struct RestoreMode {
  void operator()(SavedMode* saved) const noexcept;
};
}  // namespace detail

// Raw mode (no line buffering, no echo, no signal keys, no output
// processing) on the terminal of the output descriptor, for as long as the
// object lives: its destruction puts the previous attributes back, on every
// way out of the scope that holds it.
class RawTerminal {
 public:
  // Fails, changing nothing, when the output descriptor is no terminal or
  // refuses the new attributes.
  static Result<RawTerminal> enable(int input_fd, int output_fd);

  // Blocks until one key press is complete. Interrupted reads are retried;
  // a read that fails otherwise means the terminal is gone and reads as End,
  // so that a hung-up terminal cannot keep the dialogue spinning.
  Key read_key();
  // Writes ESC "[2J".
  Result<void> clear_screen();

 private:
  RawTerminal(std::unique_ptr<detail::SavedMode, detail::RestoreMode> saved, int input_fd, int output_fd)
      : saved_(std::move(saved)), input_fd_(input_fd), output_fd_(output_fd) {}

  // One byte, or none at the end of input.
  bool read_byte(unsigned char& byte);
  // Whether a byte can be read at once (the rest of an escape sequence
  // arrives together with its ESC; a lone Esc has nothing behind it).
  bool byte_ready() const;
  void skip_escape_sequence();

  std::unique_ptr<detail::SavedMode, detail::RestoreMode> saved_;
  int input_fd_;
  int output_fd_;
};

}  // namespace velmix
