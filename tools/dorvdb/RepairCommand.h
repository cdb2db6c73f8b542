#pragma once
// `dorvdb repair TABLE`: copies the table's files to NAME.bak-YYYYMMDD-HHMMSS.{DAT,IDX,BLB} beside
// them (never over an existing file), repairs the table from its data file
// (engine/cursor/TableRepair.h), prints what it changed and runs the full verify on the result.
//
// `dorvdb optimize TABLE`: rewrites the table in primary-key order without deleted slots and with
// packed BLOB values (engine/cursor/TableAlteration.h, OptimizeTable), keeping the old files as
// the backup files an alteration keeps (NAME.DBK, .IBK, .BBK) unless --no-backup.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct RepairCommandOptions {
  std::string Table;  // folder plus table name, with or without .DAT
};

// 0 when the repaired table passes the verify; 1 when the table was refused or still fails.
int RunRepairCommand(const RepairCommandOptions& options, std::ostream& out);

struct OptimizeCommandOptions {
  std::string Table;
  bool NoBackup = false;
};

int RunOptimizeCommand(const OptimizeCommandOptions& options, std::ostream& out);

// Adds `repair` to the shell.
TCommandRun AddRepairCommand(CLI::App& shell);
// Adds `optimize` to the shell.
TCommandRun AddOptimizeCommand(CLI::App& shell);

}  // namespace dorv::tools
