#pragma once
// `dorvdb error`: prints the message the engine builds for a code and its context.

#include "tools/dorvdb/CommandSet.h"
#include <cstdint>
#include <ostream>
#include <string>

namespace dorv::tools {

struct ErrorCommandOptions {
  uint16_t Code = 0;
  std::string Table;
  std::string Field;
  std::string Index;
  std::string Database;
  std::string User;
  std::string Server;
  std::string Message;
  int OSError = 0;
};

int RunErrorCommand(const ErrorCommandOptions& options, std::ostream& out);

// Adds `error` to the shell.
TCommandRun AddErrorCommand(CLI::App& shell);

}  // namespace dorv::tools
