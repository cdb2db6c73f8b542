/*
 * Gathers the option strings into one TStructureParams, creates the table from it in a single call
 * and prints a summary; usage checks come before that call.
 */
#include "tools/dorvdb/CreateCommand.h"

#include "engine/storage/DataSession.h"
#include "tools/dorvdb/TableTarget.h"

namespace dorv::tools {

int RunCreateCommand(const CreateCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  if (options.Fields.empty()) throw EUsageError("A table needs at least one --field");

  TStructureParams params;
  // Field numbers start at 1 and follow the order of the options. The fields are filled in before
  // the indexes, which are added to the same params.
  for (size_t i = 0; i < options.Fields.size(); ++i)
    params.fields.push_back(ParseFieldSpec(options.Fields[i], int16_t(i + 1)));
  const bool havePrimary = AddStructureIndexes(options.Indexes, options.TextIndex, params);
  params.blobBlockSize = options.BlobBlockSize;
  if (options.Description.size() > size_t(field_desc::kTextLen))
    throw EUsageError("The description is longer than 50 characters");
  params.description = options.Description;

  CreateTable(target.Target(), params);
  // The primary index isn't among the secondary ones: two secondary indexes and a primary print as
  // 3.
  const size_t indexes = params.secondaryIndexes.size() + (havePrimary ? 1 : 0);
  out << "Created table " << target.Path().table << " with " << params.fields.size()
      << (params.fields.size() == 1 ? " field" : " fields") << " and " << indexes
      << (indexes == 1 ? " index" : " indexes") << '\n';
  return 0;
}

}  // namespace dorv::tools
