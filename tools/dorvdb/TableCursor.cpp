/*
 * Joins a command's target (session and directory) to a cursor on its table. The constructor opens
 * the cursor, waiting while another process holds the table; index choice and filters then work on
 * that open cursor. Filter errors pass through AddFilter, which adds a hint to the message when it
 * recognises the mistake.
 */
#include "tools/dorvdb/TableCursor.h"

#include <string_view>
#include <vector>

#include "engine/base/EngineError.h"
#include "tools/dorvdb/Suggest.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

// The target is set up once, outside the retried block. Each attempt builds a fresh cursor that
// replaces the failed one, so no state of a failed open carries over.
TTableCursor::TTableCursor(const std::string& path, bool exclusive, bool readOnly) : target_(path) {
  WaitForTable([&] {
    cursor_ = std::make_unique<TDataCursor>(&target_.Directory());
    cursor_->SetTableName(target_.Path().table);
    cursor_->SetExclusive(exclusive);
    cursor_->SetReadOnly(readOnly);
    cursor_->Open();
  });
}

TTableCursor::~TTableCursor() {
  try {
    cursor_->Close();
  } catch (...) {
    // A close failure after the command's own result has nothing left to report to.
  }
  // The cursor must go before target_, whose destructor closes the directory the cursor was given.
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
  try {
    return dorv::AddFilter(*cursor_, nullptr, text, options);
  } catch (const EDorvEngineError& e) {
    // Only a faulty filter text can get a hint; other engine errors pass on unchanged.
    if (e.ErrorCode != DORV_INVALIDFILTER) throw;
    // Two habits from other languages get a hint: != for <>, and a misspelt column name.
    std::string hint;
    constexpr std::string_view kUnknownColumn = "Invalid column name '";
    // The whole text is searched, and this hint takes precedence over the one for a column name.
    if (text.find("!=") != std::string::npos) {
      hint = "; write <> for 'not equal' (!= is not an operator here)";
    } else if (e.ErrorMessage.compare(0, kUnknownColumn.size(), kUnknownColumn) == 0) {
      const size_t end = e.ErrorMessage.find('\'', kUnknownColumn.size());
      std::vector<std::string> names;
      for (const TFieldDesc& f : cursor_->FieldDescs()) names.push_back(f.Name());
      // Takes the name between the quotes. Without a closing quote `end` is npos, and the huge
      // count makes substr take the rest of the message.
      hint = DidYouMean(e.ErrorMessage.substr(kUnknownColumn.size(), end - kUnknownColumn.size()), names);
    }
    if (hint.empty()) throw;
    EngineErrorContext c;
    c.Code = e.ErrorCode;
    c.DatabaseName = e.ErrorDatabaseName;
    c.TableName = e.ErrorTableName;
    c.Message = e.ErrorMessage + hint;
    // The new error repeats the code, database and table of the old one, so a handler that tests
    // these sees no difference; only the message grows.
    throw EDorvEngineError(c);
  }
}

void TTableCursor::ApplyFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare) {
  ActivateFilter(*cursor_, AddFilter(text, caseInsensitive, noPartialCompare));
}

}  // namespace dorv::tools
