#pragma once
// TTableVerifier is an independent reader of a table's three files: it reads their bytes itself,
// through the file layer but past every cache, and checks everything the files promise each other.
// The data file's slots and free list; each index's B+-tree (page types, levels, links, order,
// record counts) and its entries against the records (every live record exactly once with the key
// its record gives, Sys Deleted with one entry per slot, Sys Text with the words of each record's
// text-indexed fields as the engine splits them); the BLOB chains of the live records and the BLOB
// free list; and that no index page or BLOB block is owned twice or by nobody.
//
// Every stored count and link is checked against the file's real size before it is followed, and
// every chain keeps a visited mark, so a damaged file yields problems, never a crash, a loop or an
// allocation beyond the size of the files. The verifier writes nothing. One verifier runs on the
// thread that holds the files (and the table's read lock, when the table is shared).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dorv {

class TDataTable;
class TFileHandler;

// One problem found: the file it is in, where in the file, and what is wrong.
struct TVerifyProblem {
  std::string file;   // the file's extension: ".DAT", ".IDX" or ".BLB"
  std::string place;  // "slot 5", "page 12 (index 'ByName')", "block 7", "header", ...
  std::string text;
};

// The bytes a verifier reads. The handlers must be open; `blob` may be null when the table has
// no BLOB file. `table`, when given, is the open table the handlers belong to: it deciphers the
// files of an encrypted table (an encrypted table read without it is reported, not checked).
struct TVerifySource {
  TFileHandler* data = nullptr;
  TFileHandler* index = nullptr;
  TFileHandler* blob = nullptr;
  TDataTable* table = nullptr;
};

struct TVerifyOptions {
  size_t problemLimit = 100;  // problems kept in the report; the rest are only counted
  // Called now and then with a stage name, the work done and the work to do.
  std::function<void(const std::string& stage, int64_t done, int64_t total)> progress;
};

struct TVerifyReport {
  std::vector<TVerifyProblem> problems;  // the first `problemLimit` problems
  int64_t problemCount = 0;              // all problems found
  int64_t slots = 0;
  int64_t liveRecords = 0;
  int64_t deletedRecords = 0;
  int indexesChecked = 0;
  int64_t indexPages = 0;
  int64_t blobBlocks = 0;
  bool structureSound = true;  // false: header or descriptors are broken; contents were not walked
  bool Passed() const { return problemCount == 0; }
};

// Reads and checks the files of `source`.
TVerifyReport VerifyTable(const TVerifySource& source, const TVerifyOptions& options = {});

// One line per problem: "TABLE.EXT PLACE: TEXT".
std::string FormatProblem(const TVerifyProblem& problem, const std::string& table);

}  // namespace dorv
