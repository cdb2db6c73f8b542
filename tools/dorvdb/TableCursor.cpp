#include "tools/dorvdb/TableCursor.h"

namespace dorv::tools {

TTableCursor::TTableCursor(const std::string& path, bool exclusive, bool readOnly) : target_(path) {
  cursor_ = std::make_unique<TDataCursor>(&target_.Directory());
  cursor_->SetTableName(target_.Path().table);
  cursor_->SetExclusive(exclusive);
  cursor_->SetReadOnly(readOnly);
  cursor_->Open();
}

TTableCursor::~TTableCursor() {
  try {
    cursor_->Close();
  } catch (...) {
    // A close failure after the command's own result has nothing left to report to.
  }
  cursor_.reset();
}

void TTableCursor::SelectIndex(const std::string& name) {
  if (name == "-") {
    cursor_->SelectIndexByNumber(kNoIndex);
  } else if (name.empty()) {
    cursor_->SelectIndexByNumber(0);
  } else {
    cursor_->SelectIndexByName(name);
  }
}

TFilter* TTableCursor::AddFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare) {
  TFilterOptions options;
  options.caseInsensitive = caseInsensitive;
  options.noPartialCompare = noPartialCompare;
  return dorv::AddFilter(*cursor_, nullptr, text, options);
}

void TTableCursor::ApplyFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare) {
  ActivateFilter(*cursor_, AddFilter(text, caseInsensitive, noPartialCompare));
}

}  // namespace dorv::tools
