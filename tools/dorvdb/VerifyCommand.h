#pragma once
// `dorvdb verify TABLE`: opens a disk table read-only and shared, which runs the open-time
// checks of its three files, then checks its structure (data header, field descriptors, file
// size, index header and BLOB header) and every index's B+-tree, and prints "ok".

#include <ostream>
#include <string>

namespace dorv::tools {

struct VerifyCommandOptions {
  std::string Table;  // folder plus table name, with or without .DAT
};

// Returns 0 after printing "ok"; a failed check is raised as its engine error.
int RunVerifyCommand(const VerifyCommandOptions& options, std::ostream& out);

}  // namespace dorv::tools
