#pragma once
// Test helpers: temporary folders, running programs as a user would, and
// audio files made with the ffmpeg command line.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmix_test {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with no value, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> input;  // standard input; /dev/null when absent
  std::optional<std::filesystem::path> cwd;
  std::chrono::seconds timeout{120};
};

// This process's environment with the changes on top (a variable without a
// value is removed), as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Runs a program (looked up on PATH) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built velmix binary with these arguments.
RunResult run_velmix(const std::vector<std::string>& args, const RunOptions& options = {});

// A program running in the background while the test goes on (to signal it,
// or to look at what it writes as it runs). It gets its own process group,
// like run()'s programs; its output is read on a thread of its own, so it
// never stalls on a full pipe. The destructor kills a program still running
// and waits for it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal to the program (not to its group).
  void signal(int sig) const;
  // Whether the program has not ended yet; reaps it when it has.
  bool running();
  // Waits for the end (killing the group once the options' timeout is over)
  // and returns the status and everything written.
  RunResult wait();
  // What the program has written to its standard error so far.
  std::string err_so_far() const;
  // Whether its standard error says `text` (at least `times` times) within
  // the timeout: a test waits on what a running program reports having
  // done, not on a time it guesses the program needs.
  bool says(const std::string& text, std::size_t times = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Output;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once reaped
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<Output> output_;
};
// Child running the built velmix binary with these arguments.
std::unique_ptr<Child> start_velmix(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `ffmpeg -y -loglevel error <args>`; fails the current test on error.
void ffmpeg(const std::vector<std::string>& args);
// A sine tone file of the given length, format chosen by the extension.
void make_tone(const std::filesystem::path& file, double seconds, double frequency = 440.0,
               const std::vector<std::string>& extra = {});

// Gives a FLAC file (one ffmpeg made, with its STREAMINFO block first) a cue
// sheet metadata block: one track per start, in samples of the file's rate,
// each with its INDEX 01 there, and the lead-out track at `total_samples`.
// FFmpeg writes no such block itself; the bytes are laid out as the FLAC
// format defines them.
void add_flac_cue_sheet_block(const std::filesystem::path& file, const std::vector<uint64_t>& starts,
                              uint64_t total_samples);

// A loopback TCP port that was free a moment ago (a server started on it may
// still lose it to another process). Throws when none can be had.
uint16_t free_port();

// A hash of samples bit for bit (FNV-1a over each float's bits): equal
// hashes, the same samples.
uint64_t sample_hash(std::span<const float> samples);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace velmix_test
