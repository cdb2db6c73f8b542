#include "tools/dorvdb/VerifyCommand.h"

#include "engine/storage/DataTable.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

int RunVerifyCommand(const VerifyCommandOptions& options, std::ostream& out) {
  TTableHandle handle(SplitTablePath(options.Table), false, true);
  TDataTable& table = handle.Table();
  TReadBracket read(table);
  table.VerifyStructure();
  if (table.HasBlobFields()) table.BlobFile().VerifyBlobHeader();
  out << "ok\n";
  return 0;
}

}  // namespace dorv::tools
