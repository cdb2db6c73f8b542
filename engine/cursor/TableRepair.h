#pragma once
// RepairTable brings a damaged table back to one that verifies, keeping every record the data file
// still holds. The data file is the source of truth: record headers and stored values are mended
// in place, BLOB chains that cannot be read are cut (the field becomes NULL), the free lists of
// slots and blocks are rebuilt from what the records own, the header counters are set from the
// data, and every index is rebuilt from the records. What it changes is reported, with places.
//
// Repair writes the files directly (no journal, no locks of other openers): the caller keeps a
// copy of the files, and no one else may use the table meanwhile. It runs on the thread that owns
// the directory's session.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/TableVerifier.h"

namespace dorv {

class TDataDirectory;

struct TRepairReport {
  bool repaired = false;
  std::string refusal;                  // why nothing was changed, when not repaired
  std::vector<TVerifyProblem> changes;  // what was changed, in order
  int64_t liveRecords = 0;
  int64_t recordsLost = 0;  // live records that had to go (a unique key held twice)
  int64_t blobsCut = 0;     // BLOB values set to NULL
  int64_t blocksFreed = 0;  // blocks owned by nobody, now on the free list
  int indexesRebuilt = 0;
};

// Repairs table `name` of `dir`; the table must not be open. A table whose field descriptors
// cannot be read back is refused, and so is an encrypted one; then nothing is written.
TRepairReport RepairTable(TDataDirectory& dir, const std::string& name, bool inMemory);

}  // namespace dorv
