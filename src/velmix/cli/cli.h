#pragma once
// The command line: one global option and the subcommands, parsed with
// CLI11, and the dispatch to their handlers.

namespace velmix {

// Parses argv, runs the one subcommand and returns the exit status:
// 0 on success, help and version; 1 on a parse error or a handler's error
// ("Error: " and the error's text and causes on standard error).
int run_cli(int argc, char** argv);

}  // namespace velmix
