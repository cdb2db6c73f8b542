#pragma once
// `dorvdb shell [FOLDER]` (and `dorvdb` alone on a terminal): runs command lines one after the
// other, written as on the command line without the program name (`count People --filter
// "n > 3"`), with table paths relative to FOLDER. Words split as a POSIX shell splits them
// (single and double quotes, backslashes); empty lines and lines starting with # are skipped;
// `.quit` or the end of input ends it. On a terminal a prompt is shown and a failing command
// does not end the session; from a pipe the first failing command ends it with its exit status
// unless --keep-going.

#include <string>
#include <vector>

#include "tools/dorvdb/CommandSet.h"

namespace dorv::tools {

struct ShellCommandOptions {
  std::string Folder;
  bool KeepGoing = false;
};

// The words of one line; EUsageError for an unclosed quote.
std::vector<std::string> SplitCommandWords(const std::string& line);

int RunShellCommand(const ShellCommandOptions& options, const TCommandStreams& streams);

// Adds `shell` to the shell.
TCommandRun AddShellCommand(CLI::App& shell);

}  // namespace dorv::tools
