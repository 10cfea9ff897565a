// The bash completion (doc/velmix.bash) run by bash with bash-completion
// loaded, as an interactive shell would call it on Tab: subcommands and
// options, and the stored playlists of a real MPD after --from-playlist and
// --save.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration.h"

namespace {

namespace fs = std::filesystem;
using velmix_test::Env;
using velmix_test::MpdServer;
using velmix_test::TempDir;

// What the completion offers for `words`, the last being the word under the
// cursor, one reply a line; run in `cwd` with MPD's address from `env`. The
// velmix asked is the built one, first on PATH.
velmix_test::RunResult complete(const std::vector<std::string>& words, Env env, const fs::path& cwd) {
  const std::string script = R"(
    source /usr/share/bash-completion/bash_completion || exit 2
    source "$VELMIX_COMPLETION" || exit 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _velmix "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d'
  )";
  std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c", script, "bash"};
  argv.insert(argv.end(), words.begin(), words.end());
  env["VELMIX_COMPLETION"] = VELMIX_SOURCE_DIR "/doc/velmix.bash";
  env["PATH"] = fs::path(VELMIX_BINARY).parent_path().string() + ":" + std::getenv("PATH");
  velmix_test::RunOptions options;
  options.env = integration::velmix_env(std::move(env));
  options.cwd = cwd;
  return velmix_test::run(argv, options);
}

class Completion : public ::testing::Test {
 protected:
  Completion() {
    for (const char* name : {"Evening", "Evening Mix", "Morning", "Rock $(n)"}) {
      velmix_test::write_file(server_.root() / "playlists" / (std::string(name) + ".m3u"), "");
    }
  }

  TempDir dir_;
  MpdServer server_;
};

struct Case {
  const char* name;
  std::vector<std::string> words;
  std::string expected;  // the replies, one a line
};

TEST_F(Completion, OffersSubcommandsOptionsAndStoredPlaylists) {
  const Case cases[] = {
      {"subcommand", {"velmix", "pl"}, "playlist\n"},
      {"option of a subcommand", {"velmix", "playlist", "--dry"}, "--dry-run\n"},
      {"value of --distance", {"velmix", "playlist", "--distance", ""}, "euclidean\ncosine\n"},
      {"every stored playlist",
       {"velmix", "playlist", "--from-playlist", ""},
       "Evening\nEvening\\ Mix\nMorning\nRock\\ \\$\\(n\\)\n"},
      {"by prefix, for --save", {"velmix", "playlist", "--save", "Eve"}, "Evening\nEvening\\ Mix\n"},
      {"a prefix with an escaped space", {"velmix", "playlist", "--save", "Evening\\ M"}, "Evening\\ Mix\n"},
      {"inside an opened quote", {"velmix", "playlist", "--save", "'Evening M"}, "'Evening Mix\n"},
      {"a prefix with a shell character", {"velmix", "playlist", "--save", "Rock\\ \\$"}, "Rock\\ \\$\\(n\\)\n"},
      {"no name with that prefix", {"velmix", "playlist", "--from-playlist", "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = complete(c.words, server_.env_socket(), dir_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
  }
  // The same names over TCP, MPD_HOST and MPD_PORT read as any velmix run reads them.
  auto tcp = complete({"velmix", "playlist", "--save", "M"}, server_.env_tcp(), dir_.path());
  EXPECT_EQ(tcp.out, "Morning\n") << tcp.err;
}

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The options a help text lists: "  -c,--config-path TEXT  ..." gives -c and
// --config-path.
std::set<std::string> options_in_help(const std::string& help) {
  std::set<std::string> options;
  for (const auto& line : lines_of(help)) {
    if (!line.starts_with("  -")) continue;
    std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
    for (std::string name; std::getline(names, name, ',');) options.insert(name);
  }
  return options;
}

// The subcommands the main help lists, but `help` itself.
std::vector<std::string> subcommands_in_help(const std::string& help) {
  std::vector<std::string> names;
  bool listing = false;
  for (const auto& line : lines_of(help)) {
    if (line == "Subcommands:") {
      listing = true;
    } else if (listing && line.starts_with("  ") && line[2] != ' ') {
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      if (name != "help") names.push_back(name);
    } else if (listing && line.empty()) {
      listing = false;
    }
  }
  return names;
}

// The completion keeps up with the command line: every subcommand and every
// option the help texts list is offered, so a new option is never missing
// from it.
TEST(CompletionAndHelp, OffersEverySubcommandAndOptionTheHelpLists) {
  TempDir dir;
  const auto main_help = velmix_test::run_velmix({"--help"}).out;
  const auto subcommands = subcommands_in_help(main_help);
  ASSERT_FALSE(subcommands.empty()) << main_help;
  const auto offered_words = [&](std::vector<std::string> words) {
    auto lines = lines_of(complete(words, {}, dir.path()).out);
    return std::set<std::string>(lines.begin(), lines.end());
  };

  const auto top = offered_words({"velmix", ""});
  for (const auto& name : subcommands)
    EXPECT_TRUE(top.contains(name)) << "the subcommand " << name << " is not offered";
  const auto global = offered_words({"velmix", "-"});
  for (const auto& option : options_in_help(main_help))
    EXPECT_TRUE(global.contains(option)) << "velmix " << option << " is not offered";

  for (const auto& name : subcommands) {
    const auto help = velmix_test::run_velmix({"help", name}).out;
    const auto offered = offered_words({"velmix", name, "-"});
    for (const auto& option : options_in_help(help)) {
      EXPECT_TRUE(offered.contains(option)) << "velmix " << name << " " << option << " is not offered";
    }
  }
}

TEST_F(Completion, RunsNothingTheWordHolds) {
  // Read with eval, this word would run touch in the current folder.
  auto result =
      complete({"velmix", "playlist", "--save", "$(touch made-by-completion)"}, server_.env_socket(), dir_.path());
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "made-by-completion"));
}

// A socket that takes connections and never says a word: the greeting a
// velmix waits for never comes.
class SilentServer {
 public:
  explicit SilentServer(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0) << std::strerror(errno);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

 private:
  int fd_;
};

TEST(CompletionWithoutMpd, OffersNoPlaylistAndPrintsNothing) {
  TempDir dir;
  SilentServer silent(dir / "silent");
  const struct {
    const char* name;
    std::string host;
  } servers[] = {
      {"no server at the address", (dir / "absent").string()},
      {"a server that never answers", (dir / "silent").string()},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    auto result = complete({"velmix", "playlist", "--from-playlist", ""}, {{"MPD_HOST", s.host}}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
