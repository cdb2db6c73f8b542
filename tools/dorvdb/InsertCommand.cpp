/*
 * Adds one record, or changes the records a filter passes, from FIELD=VALUE words. Both commands
 * turn the words into a record image and a list of BLOB values through ApplyAssignments, then let
 * TShellRecordWriter store them inside one RunAsWriteUnit call. Mistakes in the words are raised
 * before that call starts. Update first collects the record slots and removes the filter, then
 * modifies the records by slot.
 */
#include "tools/dorvdb/InsertCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/FieldText.h"
#include "tools/dorvdb/ShellRecordWriter.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/Suggest.h"
#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

// Stores FIELD=VALUE words into a record image (BLOB values into `blobs`, by field position).
void ApplyAssignments(const std::vector<std::string>& assignments, const TTextEncoding& encoding, TDataCursor& cursor,
                      std::vector<uint8_t>& image, std::vector<std::optional<std::string>>& blobs) {
  // The image and `blobs` are changed only for the fields named, so whatever the caller put there
  // for the others stays. `blobs` must have one entry per field.
  const std::vector<TFieldDesc>& fields = cursor.FieldDescs();
  std::vector<std::string> names;
  for (const TFieldDesc& f : fields) names.push_back(encoding.Out(f.Name()));
  // Repeats are tracked by field position, so two spellings that SameName accepts for one field
  // still count as given twice.
  std::vector<bool> given(fields.size(), false);
  for (const std::string& assignment : assignments) {
    // The first '=' separates, so a value may contain more: "Note=a=b" sets Note to "a=b". Blanks
    // around the name are dropped, those in the value are kept.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) throw EUsageError("'" + assignment + "' is not FIELD=VALUE");
    const std::string name = TrimText(assignment.substr(0, eq));
    const std::string cell = assignment.substr(eq + 1);
    // fields.size() stands for "not found".
    size_t at = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (SameName(fields[i].Name(), encoding.In(name))) at = i;
    if (at == fields.size()) throw EUsageError("There is no field named '" + name + "'" + DidYouMean(name, names));
    if (given[at]) throw EUsageError("The field '" + name + "' is given twice");
    given[at] = true;
    const TFieldDesc& f = fields[at];
    // Only strings and memos are converted to the table's encoding; other values are passed on as
    // typed.
    const bool text = f.Type() == field_type::kString || (f.IsBlob() && f.SubType() == field_subtype::kMemo);
    const std::string value = text ? encoding.In(cell) : cell;
    if (f.IsBlob()) {
      // An empty value is stored as an empty string, which differs from the nullopt of a field not
      // given. Insert folds the two together, update hands the difference to the writer.
      blobs[at] = value;
      continue;
    }
    if (value.empty()) {
      SetFieldNull(f, image.data());
      continue;
    }
    if (f.Type() == field_type::kString) {
      // One byte of the storage is not available for characters: a storage size of 21 leaves room
      // for 20. Trailing blanks are not counted, so "abc" followed by two blanks passes the check
      // for a field of 3.
      const size_t room = size_t(f.StorageSize() > 0 ? f.StorageSize() - 1 : 0);
      size_t length = value.size();
      while (length > 0 && value[length - 1] == ' ') --length;
      if (length > room)
        throw EUsageError("field '" + name + "': the value is " + std::to_string(length) +
                          " characters long, the field holds " + std::to_string(room));
    }
    try {
      // The error is raised again with the field's name in front and its text converted to the
      // user's encoding.
      SetFieldText(f, cursor.LanguageId(), cursor.SortId(), value, image.data(), false);
    } catch (const std::exception& e) {
      throw EUsageError("field '" + name + "': " + encoding.Out(e.what()));
    }
  }
}

}  // namespace

int RunInsertCommand(const InsertCommandOptions& options, std::ostream& out) {
  if (options.Assignments.empty()) throw EUsageError("insert needs at least one FIELD=VALUE");
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, true, false);
  TDataCursor& cursor = tc.Cursor();
  TShellRecordWriter writer(cursor);
  // The image starts from the writer's new record, so fields not assigned keep what NewImage put
  // there.
  std::vector<uint8_t> image = writer.NewImage();
  std::vector<std::optional<std::string>> blobs(cursor.FieldDescs().size());
  ApplyAssignments(options.Assignments, encoding, cursor, image, blobs);
  // In a new record an empty BLOB value means the same as none.
  for (auto& b : blobs)
    if (b && b->empty()) b.reset();
  // One change: with a journal a failure leaves the table as it was before the command.
  int32_t slot = 0;
  RunAsWriteUnit(writer, tc.Table(), [&] { slot = writer.Append(image, blobs); });
  out << "Inserted 1 record into " << tc.Path().table << " (record number " << slot << ")\n";
  return 0;
}

int RunUpdateCommand(const UpdateCommandOptions& options, std::ostream& out) {
  if (options.Sets.empty()) throw EUsageError("update needs at least one --set FIELD=VALUE");
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, true, false);
  TDataCursor& cursor = tc.Cursor();
  // The passing records are collected first, under the same exclusive open that changes them:
  // a change cannot make a record pass twice or hide one not yet visited.
  tc.SelectIndex("-");
  tc.ApplyFilter(encoding.In(options.Filter), options.CaseInsensitive, options.NoPartialCompare);
  // Example: with the filter Qty = 0 and --set Qty=5, slots 3 and 8 are collected. Changing record
  // 3 stops it passing the filter, yet record 8 is still reached through the list.
  std::vector<int32_t> slots;
  {
    // Next needs a buffer to read into; only the slot number is kept.
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    cursor.First();
    while (cursor.Next(image.data()) == 0) slots.push_back(cursor.CurrentSlot());
  }
  cursor.RemoveAllFilters();
  // A mistake in the assignments is reported before anything changes.
  {
    // A trial run on a scratch image whose result is thrown away. It also reports a bad assignment
    // when no record passed the filter.
    std::vector<uint8_t> probe(size_t(cursor.RecordSize()), 0);
    std::vector<std::optional<std::string>> blobs(cursor.FieldDescs().size());
    ApplyAssignments(options.Sets, encoding, cursor, probe, blobs);
  }
  TShellRecordWriter writer(cursor);
  RunAsWriteUnit(writer, tc.Table(), [&] {
    for (int32_t slot : slots) {
      // Each record starts with an empty list, which the callback fills while it edits that
      // record's image.
      std::vector<std::optional<std::string>> blobs(cursor.FieldDescs().size());
      writer.Modify(slot, [&](std::vector<uint8_t>& image) { ApplyAssignments(options.Sets, encoding, cursor, image, blobs); },
                    blobs);
    }
  });
  // Counts the records that passed, including those that already held the new values; none passing
  // is still a success with 0 records.
  out << "Updated " << slots.size() << (slots.size() == 1 ? " record" : " records") << " in " << tc.Path().table
      << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddInsertCommand(CLI::App& shell) {
  // Shared with the returned lambda, because the parser fills the options after this function
  // ends.
  auto o = std::make_shared<InsertCommandOptions>();
  CLI::App* c = shell.add_subcommand("insert", "Add one record given as FIELD=VALUE words");
  AddTableArgument(c, o->Table);
  c->add_option("ASSIGNMENT", o->Assignments, "FIELD=VALUE, once per field given (an empty VALUE is NULL)")
      ->required();
  AddEncodingOptions(c, o->Encoding, o->Replace);
  return [o](const TCommandStreams& s) { return RunInsertCommand(*o, s.out); };
}

TCommandRun AddUpdateCommand(CLI::App& shell) {
  auto o = std::make_shared<UpdateCommandOptions>();
  CLI::App* c = shell.add_subcommand("update", "Change the fields of the records a filter passes");
  AddTableArgument(c, o->Table);
  c->add_option("--filter", o->Filter, "Filter expression: the records changed")->required();
  // Without extra arguments each --set takes exactly one word. Otherwise the list option would
  // also swallow words after it, such as a table name in "--set A=1 orders".
  c->add_option("--set", o->Sets, "FIELD=VALUE, once per field changed (an empty VALUE is NULL)")
      ->required()
      ->allow_extra_args(false);
  AddFilterFlags(c, o->CaseInsensitive, o->NoPartialCompare);
  AddEncodingOptions(c, o->Encoding, o->Replace);
  return [o](const TCommandStreams& s) { return RunUpdateCommand(*o, s.out); };
}

}  // namespace dorv::tools
