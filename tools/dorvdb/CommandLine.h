#pragma once
// One dorvdb command line parsed and run: the shell-wide options, the command word (a mistyped
// one gets the nearest command), `help [COMMAND]`, and the exit status of the command or of the
// error it raised (0 done, 1 failed, 2 usage error).

#include <string>
#include <vector>

#include "tools/dorvdb/CommandSet.h"

namespace dorv::tools {

// `args` are the words after the program name.
int RunCommandLine(const std::vector<std::string>& args, const TCommandStreams& streams);

}  // namespace dorv::tools
