#pragma once
// `dorvdb create TABLE --field NAME:TYPE[:SIZE][:OPTION...] ... [--index NAME:FIELD[;FIELD...][:OPTIONS]]
// ... [--text-index FIELD[;FIELD...]] [--blob-block-size N] [--description TEXT]`: creates a disk
// table. The option parsers (tools/dorvdb/StructureOptions.h) are shared with `alter` and
// `create-index`.

#include "tools/dorvdb/CommandSet.h"
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dorvdb/StructureOptions.h"

namespace dorv::tools {

struct CreateCommandOptions {
  std::string Table;  // folder plus table name
  std::vector<std::string> Fields;
  std::vector<std::string> Indexes;
  std::string TextIndex;
  uint32_t BlobBlockSize = 512;
  std::string Description;
};

// Returns the exit status (0); engine errors are raised, usage errors raise EUsageError.
int RunCreateCommand(const CreateCommandOptions& options, std::ostream& out);

// Adds `create` to the shell.
TCommandRun AddCreateCommand(CLI::App& shell);

}  // namespace dorv::tools
