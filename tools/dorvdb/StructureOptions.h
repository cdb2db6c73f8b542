#pragma once
// The structure options of `dorvdb create` and `dorvdb alter` (and the index spec of
// `create-index`): field specs, index specs, field lists and character sets, parsed into the
// engine's structure parameters.
//
// Field specs are NAME:TYPE[:SIZE][:OPTION...]. Types: string, date, blob, memo, boolean,
// smallint, integer, float, money, bcd, bytes, time, timestamp, word, largeint, autoinc,
// varbytes. SIZE is the declared size of strings and byte strings and the scale of a bcd field.
// Field options: required, upper, lower, default=V, min=V, max=V; a value may itself hold colons
// (default=12:30:00), it runs up to the next option.
// Index specs are NAME:FIELD[;FIELD...][:OPTIONS]. Options: p primary, u unique, d descending,
// i case-insensitive, a digit 0-3 for the key compression. A table without a `p` index has no
// primary index.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/TableCreation.h"

namespace dorv::tools {

// One field spec; `number` is the field's number. EUsageError for an unknown type or option.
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
// Adds the indexes to the parameters: the `p` one as primary (at most one), the others as
// secondary indexes in the given order.
void AddIndexSpecs(const std::vector<std::string>& specs, const TFieldLookup& lookup, TStructureParams& params,
                   bool& havePrimary);
// Adds the indexes and the full-text index fields to a structure whose fields are already in
// `params`, each field named as in its field spec, and allows a table without a primary index
// (the shell, like the table components, makes such tables on request). Answers whether one of
// the indexes is the primary index.
bool AddStructureIndexes(const std::vector<std::string>& indexSpecs, const std::string& textIndex,
                         TStructureParams& params);

// The help text for field specs (types with their sizes and limits, options) and for index specs
// (option letters, compression digits, limits), as `create --help` and `alter --help` show them.
std::string FieldSpecHelp();
std::string IndexSpecHelp();

// The characters of a text as a set. Escapes: \s space, \t tab, \n, \r, \\ and \xHH;
// EUsageError for another escape.
TCharSet ParseCharSet(const std::string& text);

// The reverse of the specs: the type name `create` takes for a field ("autoinc", "memo", ...),
// the field's spec (NAME:TYPE[:SIZE][:OPTION...]) and an index's spec with its field names.
std::string FieldTypeName(const TFieldDesc& field);
std::string FieldSpecText(const TFieldDesc& field);
std::string IndexSpecText(const TIndexDesc& index, bool primary, const std::vector<TFieldDesc>& fields);

}  // namespace dorv::tools
