#pragma once
// Test helpers: temporary folders, running programs as a user would, and
// audio files made with the ffmpeg command line.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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

// Runs a program (looked up on PATH) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built velmix binary with these arguments.
RunResult run_velmix(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `ffmpeg -y -loglevel error <args>`; fails the current test on error.
void ffmpeg(const std::vector<std::string>& args);
// A sine tone file of the given length, format chosen by the extension.
void make_tone(const std::filesystem::path& file, double seconds, double frequency = 440.0,
               const std::vector<std::string>& extra = {});

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace velmix_test
