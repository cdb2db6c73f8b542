#pragma once
// Table alteration: a closed cursor's table is brought to a new structure with the least work
// the comparison of the two structures allows: a header-only update, a rebuild of the indexes
// that changed, or a full restructure that copies every record into a new table and replaces
// the old one. The caller's handlers follow the progress and decide about records that cannot
// be carried over.
//
// AlterTable runs on the thread that owns the target's session; it opens the table exclusively
// itself and leaves it closed on every path, also when it raises.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/cursor/TableCreation.h"

namespace dorv {

class TDataTable;

// Why a record, or part of it, cannot be carried over.
enum TDataLossCause : uint8_t {
  dlUnknown,
  dlKeyViolation,       // context: the index name
  dlValidityCheckFail,  // context: the field name
  dlFieldDeletion,      // context: the field name
  dlFieldConversion,    // context: the field name
};

const char* DataLossCauseName(TDataLossCause cause);

// Called with the percentage done, 0..100.
using TAlterProgressHandler = std::function<void(int percentDone)>;
// Asked about a data loss; it may set `stopAsking` (no more questions, the current answer
// holds) and clear `continueRestructure` (stop; the table stays as it was).
using TDataLossHandler = std::function<void(TDataLossCause cause, const std::string& context, bool& stopAsking,
                                            bool& continueRestructure)>;

struct TAlterHandlers {
  TAlterProgressHandler progress;
  TDataLossHandler dataLoss;
  // A dropped field is reported only for the records where it holds a value (else for every
  // record), so that a count of the reports is a count of the values lost.
  bool reportValuesOnly = false;
};

enum class TAlterLevel : uint8_t { kHeaderOnly, kIndexRebuild, kFullRestructure };

const char* AlterLevelName(TAlterLevel level);

struct TAlterResult {
  TAlterLevel level = TAlterLevel::kHeaderOnly;
  bool stopped = false;       // a data-loss answer stopped it; the table is unchanged
  int32_t recordsLost = 0;    // records left out or deleted after a continue
};

// Alters the target's table to `params` (validated here; see the header comment for the rules
// of "keep the current value"). Raises before any change for failed preconditions or an invalid
// structure.
TAlterResult AlterTable(const TTableTarget& target, TStructureParams params, const TAlterHandlers& handlers = {});
// The same for the table a closed cursor names.
TAlterResult AlterTable(TDataCursor& cursor, TStructureParams params, const TAlterHandlers& handlers = {});

// Rewrites the target's table with its own structure: records in primary-key order (slot order
// without a primary index), no deleted slots, BLOB values packed, every index rebuilt; record
// identities, counters and settings stay. With `noBackup` false a disk table's old files are kept
// as backup files, as an alteration keeps them.
TAlterResult OptimizeTable(const TTableTarget& target, bool noBackup, const TAlterHandlers& handlers = {});

// The level an alteration of the open `table` to validated `params` with the resolved
// full-text settings needs (DORV_OUTOFRANGE when a current key field has no new field).
TAlterLevel ChooseAlterLevel(TDataTable& table, const TStructureParams& params, const TextIndexSettings& current,
                             const TextIndexSettings& resolved);

}  // namespace dorv
