#pragma once
// The dialogue's terminal: raw mode held by one object for one turn, single
// key presses read from standard input, the clear-screen sequence, and the
// signals that must not leave the terminal raw. Everything here runs on the
// main thread.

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
    Suspend,    // Ctrl+Z: byte 0x1a, for the same reason
    End,        // end of input, or a terminal that can no longer be read
    Other,      // an escape sequence or a lone Esc
    Resumed,    // no key: the program was stopped and has been continued
  };
  Kind kind = Kind::Other;
  char ch = 0;
};

namespace detail {
struct SavedMode;  // the descriptors, the attributes and the signal actions to put back
struct RestoreMode {
  void operator()(SavedMode* saved) const noexcept;
};
}  // namespace detail

// Raw mode (no line buffering, no echo, no signal keys, no output
// processing) on the terminal of the output descriptor, for as long as the
// object lives: its destruction puts the previous attributes back, on every
// way out of the scope that holds it (a return, an error, an exception).
//
// While it lives, signals are handled so that the terminal is never left
// raw: SIGTERM, SIGHUP, SIGINT and SIGQUIT put the previous attributes back
// and then end the program as the signal would have (a signal ignored when
// the object was made stays ignored); SIGTSTP puts them back and stops the
// program; SIGCONT sets raw mode again, drops the input typed while the
// program was stopped, and makes read_key() return Resumed, so that the
// dialogue can draw its screen again. At most one object exists at a time.
class RawTerminal {
 public:
  // Fails, changing nothing, when the output descriptor is no terminal or
  // refuses the new attributes, or when another RawTerminal lives.
  static Result<RawTerminal> enable(int input_fd, int output_fd);

  // Blocks until one key press is complete, or until the program has been
  // stopped and continued (Resumed). Interrupted reads are retried; a read
  // that fails otherwise means the terminal is gone and reads as End, so
  // that a hung-up terminal cannot keep the dialogue spinning.
  Key read_key();
  // Stops the program as Ctrl+Z does in a cooked terminal: SIGTSTP to the
  // program's process group. Returns once it has been continued; the next
  // read_key() is Resumed.
  void suspend();
  // Moves the cursor home and clears the screen: ESC "[H" ESC "[2J".
  Result<void> clear_screen();
  // Writes the text with each "\n" as "\r\n", as raw mode no longer turns
  // line feeds into new lines itself.
  Result<void> write_lines(std::string_view text);

 private:
  RawTerminal(std::unique_ptr<detail::SavedMode, detail::RestoreMode> saved, int input_fd, int output_fd)
      : saved_(std::move(saved)), input_fd_(input_fd), output_fd_(output_fd) {}

  enum class Wait { Input, Resumed, Gone };
  // Waits until input can be read or the program was continued.
  Wait wait_for_input();
  // One byte, or none at the end of input.
  bool read_byte(unsigned char& byte);
  // Whether a byte can be read at once (the rest of an escape sequence
  // arrives together with its ESC; a lone Esc has nothing behind it).
  bool byte_ready() const;
  void skip_escape_sequence();
  Result<void> write_all(std::string_view bytes);

  std::unique_ptr<detail::SavedMode, detail::RestoreMode> saved_;
  int input_fd_;
  int output_fd_;
};

}  // namespace velmix
