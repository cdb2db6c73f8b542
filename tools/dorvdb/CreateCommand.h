#pragma once
// `dorvdb create TABLE --field NAME:TYPE[:SIZE][:OPTION...] ... [--index NAME:FIELD[;FIELD...][:OPTIONS]]
// ... [--text-index FIELD[;FIELD...]] [--blob-block-size N] [--description TEXT]`: creates a disk
// table. The spec parsers are shared with `dorvdb create-index`.
//
// Field types: string, date, blob, memo, boolean, smallint, integer, float, money, bcd, bytes,
// time, timestamp, word, largeint, autoinc, varbytes. SIZE is the declared size of strings and
// byte strings and the scale of a bcd field. Field options: required, upper, lower, default=V,
// min=V, max=V; a value may itself hold colons (default=12:30:00), it runs up to the next option.
// Index options: p primary, u unique, d descending, i case-insensitive, a digit 0-3 for the key
// compression. A table without a `p` index has no primary index.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/cursor/TableCreation.h"

namespace dorv::tools {

struct CreateCommandOptions {
  std::string Table;  // folder plus table name
  std::vector<std::string> Fields;
  std::vector<std::string> Indexes;
  std::string TextIndex;
  uint32_t BlobBlockSize = 512;
  std::string Description;
};

// One field spec; `number` is the field's position. EUsageError for an unknown type or option.
TFieldParam ParseFieldSpec(const std::string& spec, int16_t number);

struct TIndexSpec {
  TIndexDesc desc;
  bool primary = false;
};

// Field numbers by name; 0 when there is no such field.
using TFieldLookup = std::function<int16_t(const std::string& name)>;

// One index spec, its fields named through `lookup`. EUsageError for an unknown field or option.
TIndexSpec ParseIndexSpec(const std::string& spec, const TFieldLookup& lookup);
// A `;`-separated field list.
std::vector<int16_t> ParseFieldList(const std::string& list, const TFieldLookup& lookup);

// Returns the exit status (0); engine errors are raised, usage errors raise EUsageError.
int RunCreateCommand(const CreateCommandOptions& options, std::ostream& out);

}  // namespace dorv::tools
