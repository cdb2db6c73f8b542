#include "tools/dorvdb/VerifyCommand.h"

#include <vector>

#include "engine/cursor/Keys.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexCheck.h"
#include "engine/storage/IndexNumbers.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

// Every stored index's B+-tree keeps its rules (engine/storage/IndexCheck.h); a broken one
// raises DORV_INDEXCORRUPT. The word index is checked for its shape only.
void VerifyIndexTrees(TDataTable& table) {
  std::vector<TFieldDesc> fields;
  for (int n = 1; n <= table.FieldCount(); ++n) fields.push_back(table.GetFieldDesc(n));
  TIndexFile& file = table.IndexFile();
  for (int i = 0; i < kIndexDescCount; ++i) {
    const bool listed = i <= file.IndexCount() || i == kDeletedIndex || i == kTextIndex;
    if (!listed || file.IsTemporary(i) || file.RootPage(i) == 0) continue;
    if (i == kTextIndex) {
      VerifyIndexTree(file, i, nullptr);
      continue;
    }
    TKeyOrder order;
    order.Load(i, file.Descriptor(i), [&fields](int number) -> const uint8_t* {
      for (const TFieldDesc& f : fields)
        if (f.Number() == number) return f.data();
      return nullptr;
    });
    order.language.languageId = uint16_t(table.LanguageId());
    order.language.sortId = uint16_t(table.SortId());
    VerifyIndexTree(file, i, &order);
  }
}

}  // namespace

int RunVerifyCommand(const VerifyCommandOptions& options, std::ostream& out) {
  TTableHandle handle(SplitTablePath(options.Table), false, true);
  TDataTable& table = handle.Table();
  TReadBracket read(table);
  table.VerifyStructure();
  if (table.HasBlobFields()) table.BlobFile().VerifyBlobHeader();
  VerifyIndexTrees(table);
  out << "ok\n";
  return 0;
}

}  // namespace dorv::tools
