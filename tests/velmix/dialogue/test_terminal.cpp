// The dialogue's raw mode on a real pseudo-terminal of the test's own: what
// is put back, however the scope that holds it is left.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "velmix/dialogue/terminal.h"

namespace {

// Checks that raw mode changes a terminal only while a RawTerminal is alive, and how the bytes
// typed there are read as keys. Each test gets a fresh terminal pair: RawTerminal works on the
// slave end, and the test types into the master end. The constructor records the slave's mode
// before anything touches it, so as_before can compare against it once the raw scope is left.
class Pty : public ::testing::Test {
 protected:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    before_ = mode();
  }
  ~Pty() override {
    ::close(master_);
    ::close(slave_);
  }
  termios mode() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  // Compares the input, output and local flags and the control characters; the control flags and
  // line speeds are not looked at.
  bool as_before() const {
    termios now = mode();
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag && now.c_lflag == before_.c_lflag &&
           std::memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
  }
  // With a null new action, sigaction only reads the current one, so asking changes nothing.
  static bool default_action(int sig) {
    struct sigaction action {};
    ::sigaction(sig, nullptr, &action);
    return action.sa_handler == SIG_DFL;
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
};

TEST_F(Pty, EveryWayOutOfTheScopePutsTheModeAndTheSignalActionsBack) {
  // An error return and an exception.
  auto turn = [&](bool throws) -> velmix::Result<void> {
    auto raw = velmix::RawTerminal::enable(slave_, slave_);
    if (!raw) return std::unexpected(raw.error());
    EXPECT_EQ(mode().c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_FALSE(default_action(SIGTERM));
    // One raw terminal at a time.
    EXPECT_FALSE(velmix::RawTerminal::enable(slave_, slave_));
    if (throws) throw std::runtime_error("thrown while raw");
    return velmix::error("failed while raw");
  };
  EXPECT_FALSE(turn(false));
  EXPECT_TRUE(as_before());
  // This also shows that the first turn gave up the one raw terminal allowed: had enable failed
  // here, turn would return an error and throw nothing.
  EXPECT_THROW((void)turn(true), std::runtime_error);
  EXPECT_TRUE(as_before());
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGCONT}) {
    EXPECT_TRUE(default_action(sig)) << sig;
  }
}

TEST_F(Pty, KeysAndAContinueAsTheDialogueReadsThem) {
  auto raw = velmix::RawTerminal::enable(slave_, slave_);
  ASSERT_TRUE(raw) << raw.error().message;
  ASSERT_EQ(::write(master_,
                    "\x1a"
                    "\x1b[2~"
                    "7\r",
                    8),
            8);
  // With ISIG off, Ctrl-Z arrives as the byte 0x1a instead of stopping the test process.
  EXPECT_EQ(raw->read_key().kind, velmix::Key::Kind::Suspend);
  // The four bytes of the escape sequence make one key, so the next read starts at the 7.
  EXPECT_EQ(raw->read_key().kind, velmix::Key::Kind::Other);
  auto seven = raw->read_key();
  EXPECT_EQ(seven.kind, velmix::Key::Kind::Char);
  EXPECT_EQ(seven.ch, '7');
  EXPECT_EQ(raw->read_key().kind, velmix::Key::Kind::Enter);
  // A continue drops what was typed and is read as Resumed, raw again.
  ASSERT_EQ(::write(master_, "5", 1), 1);
  ::usleep(50000);
  ::raise(SIGCONT);
  EXPECT_EQ(raw->read_key().kind, velmix::Key::Kind::Resumed);
  EXPECT_EQ(mode().c_lflag & (ICANON | ECHO | ISIG), 0u);
  // The q is typed only after Resumed has been read; typed earlier, it could be dropped like the
  // 5.
  ASSERT_EQ(::write(master_, "q", 1), 1);
  auto q = raw->read_key();
  EXPECT_EQ(q.ch, 'q');
}

}  // namespace
