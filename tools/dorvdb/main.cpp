// dorvdb: the engine's command-line shell. Each command declares its options beside its Run
// function (CommandSet.h); this file only hands the command line over.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/dorvdb/CommandLine.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const dorv::tools::TCommandStreams streams{std::cin, std::cout, std::cerr,
                                             isatty(STDIN_FILENO) != 0, isatty(STDERR_FILENO) != 0, isatty(STDOUT_FILENO) != 0};
  return dorv::tools::RunCommandLine(args, streams);
}
