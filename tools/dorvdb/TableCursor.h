#pragma once
// TTableCursor opens a disk table named by a shell path through a cursor of its own session, for
// the commands that walk or change records (export, import, delete, count). The session, the
// directory and the cursor live as long as the object; the destructor closes the cursor.

#include <memory>
#include <string>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "tools/dorvdb/TableTarget.h"

namespace dorv::tools {

class TTableCursor {
 public:
  // Opens the table; engine errors (missing table, table in use) are raised with its name.
  TTableCursor(const std::string& path, bool exclusive, bool readOnly);
  ~TTableCursor();
  TTableCursor(const TTableCursor&) = delete;
  TTableCursor& operator=(const TTableCursor&) = delete;

  TDataCursor& Cursor() { return *cursor_; }
  TDataTable& Table() { return *cursor_->Table(); }
  const TTablePath& Path() const { return target_.Path(); }
  TDataDirectory& Directory() { return target_.Directory(); }

  // Makes `name` the active index: "-" for record-number order, empty for the primary index.
  void SelectIndex(const std::string& name);
  // Adds the expression filter of a command line (inactive); a faulty text raises 10051 with the
  // parser's or the type checker's message.
  TFilter* AddFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare);
  // Adds and activates it: navigation and RecordCount then see only the records it passes.
  void ApplyFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare);

 private:
  TCommandTarget target_;
  std::unique_ptr<TDataCursor> cursor_;
};

}  // namespace dorv::tools
