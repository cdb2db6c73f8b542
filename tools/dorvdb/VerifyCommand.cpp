#include "tools/dorvdb/VerifyCommand.h"

#include <sstream>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/TableVerifier.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexCheck.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Journal.h"
#include "tools/dorvdb/ProgressBar.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

// Every stored index's B+-tree keeps its rules (engine/storage/IndexCheck.h); a broken one
// raises DORV_INDEXCORRUPT. The word index is checked for its shape only.
void VerifyIndexTrees(TDataTable& table) {
  // The key order below is loaded through pointers into these descriptions, so the vector is
  // filled completely first and outlives each order.
  std::vector<TFieldDesc> fields;
  for (int n = 1; n <= table.FieldCount(); ++n) fields.push_back(table.GetFieldDesc(n));
  TIndexFile& file = table.IndexFile();
  for (int i = 0; i < kIndexDescCount; ++i) {
    // With an IndexCount() of 2, slots 0, 1 and 2 are looked at, plus the two special indexes
    // wherever their numbers lie.
    const bool listed = i <= file.IndexCount() || i == kDeletedIndex || i == kTextIndex;
    if (!listed || file.IsTemporary(i) || file.RootPage(i) == 0) continue;
    if (i == kTextIndex) {
      VerifyIndexTree(file, i, nullptr);
      continue;
    }
    TKeyOrder order;
    // Finds a field by its number, not its place in the vector; a number that no field has gives
    // null.
    order.Load(i, file.Descriptor(i), [&fields](int number) -> const uint8_t* {
      for (const TFieldDesc& f : fields)
        if (f.Number() == number) return f.data();
      return nullptr;
    });
    // Keys are compared under the table's own language and sort order; with other settings a sound
    // index could look out of order.
    order.language.languageId = uint16_t(table.LanguageId());
    order.language.sortId = uint16_t(table.SortId());
    VerifyIndexTree(file, i, &order);
  }
}

// The checks report by throwing, so "ok" is reached only when all of them passed, and the lock and
// the table are released on either way out.
int QuickVerify(const TTablePath& path, std::ostream& out) {
  TTableHandle handle(path, false, true);
  TDataTable& table = handle.Table();
  TReadBracket read(table);
  table.VerifyStructure();
  if (table.HasBlobFields()) table.BlobFile().VerifyBlobHeader();
  VerifyIndexTrees(table);
  out << "ok\n";
  return 0;
}

// The files of a table the engine will not open, read as they are.
struct TRawFiles {
  TFileHandler data, index, blob;
  explicit TRawFiles(const TTablePath& path) {
    data.SetFileName(TableFilePath(path, kDataExtension));
    index.SetFileName(TableFilePath(path, kIndexExtension));
    blob.SetFileName(TableFilePath(path, kBlobExtension));
    data.Open();
    index.Open();
    // The data and index files must open, but a table may have no blob file, so that one is opened
    // only if it exists.
    if (blob.FileExists()) blob.Open();
  }
  // The pointers lead into this object, which must outlive the check. The last entry is null
  // because there is no open table to offer.
  TVerifySource Source() { return {&data, &index, blob.Opened() ? &blob : nullptr, nullptr}; }
};

// The table's name as its files carry it, without a .DAT extension.
std::string TableBaseName(const std::string& table) {
  const std::string name = TableFileName(table, kDataExtension);
  // Cuts the four characters of ".DAT": "Books" becomes "Books.DAT" and then "Books" again.
  return name.substr(0, name.size() - 4);
}

}  // namespace

int RunVerifyCommand(const VerifyCommandOptions& options, std::ostream& out, std::ostream* progress) {
  const TTablePath path = SplitTablePath(options.Table);
  if (options.Quick) return QuickVerify(path, out);

  TProgressBar bar(progress);
  TVerifyOptions verify;
  verify.problemLimit = options.ProblemLimit;
  verify.progress = [&bar](const std::string& stage, int64_t done, int64_t total) { bar.Show(stage, done, total); };
  TVerifyReport report;
  std::string refused;
  int64_t shownExtra = 0;
  // A read-only look at a killed writer's journal: the open below rolls it back. One that does not
  // belong to the files is a problem (the open sets it aside), and so is one set aside before.
  std::ostringstream notes;
  TJournal journal;
  journal.SetPath(TableFilePath(path, kJournalExtension));
  if (TJournal::Look(journal.Path()) == TJournal::TFound::kLeftBehind) {
    const std::string refusal = journal.CheckLeftBehind();
    std::string target;
    const TJournal::TChange change = refusal.empty() ? journal.LeftBehindChange(&target) : TJournal::TChange::kNone;
    const std::string jnl = TableBaseName(path.table) + kJournalExtension;
    if (change == TJournal::TChange::kRename) {
      // The open below completes the rename: the table is then found under its new name.
      notes << "note: an interrupted rename to " << ShownText(target) << " is left behind (" << jnl
            << "); the open completes it\n";
    } else if (change == TJournal::TChange::kReplacement) {
      // Whatever the access, the open completes a replacement before it reads the files.
      notes << "note: an interrupted replacement of the table's files is left behind (" << jnl
            << "); the open completes it, and the files are checked as it leaves them\n";
    } else if (refusal.empty()) {
      notes << "note: an interrupted change is left behind (" << jnl
            << "); the files are checked as they are, and the next writer rolls the change back\n";
    } else {
      notes << "journal: " << TableBaseName(path.table) << kJournalExtension << " does not belong to the table ("
          << refusal << "); the next open sets it aside\n";
      ++shownExtra;
    }
  }
  for (const std::string& stale : TJournal::StaleJournals(TableFilePath(path, ""))) {
    notes << "journal: " << ShownText(stale) << " was set aside, not applied; see whether the table is as it should be, then remove it\n";
    ++shownExtra;
  }
  try {
    TTableHandle handle(path, false, true);
    TDataTable& table = handle.Table();
    TReadBracket read(table);
    report = VerifyTable({&table.DataFile(), &table.IndexFile(),
                          table.BlobFile().Opened() ? &table.BlobFile() : nullptr, &table},
                         verify);
  } catch (const EDorvEngineError& e) {
    if (e.ErrorCode == DORV_OSENOENT) {
      // An interrupted rename that the open completed: the note says where the table went.
      out << notes.str();
      throw;
    }
    // The engine refuses the table: the independent reader still says what is wrong.
    refused = ShownMessage(e);
    TRawFiles files(path);
    report = VerifyTable(files.Source(), verify);
  }
  bar.Done();
  out << notes.str();
  report.problemCount += shownExtra;
  if (!refused.empty()) {
    out << "table open: " << refused << '\n';
    ++report.problemCount;
  }
  for (const TVerifyProblem& p : report.problems) out << FormatProblem(p, TableBaseName(path.table)) << '\n';
  const int64_t shown = int64_t(report.problems.size()) + (refused.empty() ? 0 : 1) + shownExtra;
  if (report.problemCount > shown) out << "and " << report.problemCount - shown << " more\n";
  if (report.problemCount == 0) {
    out << "ok\n";
    return 0;
  }
  out << report.problemCount << (report.problemCount == 1 ? " problem\n" : " problems\n");
  return 1;
}

}  // namespace dorv::tools
