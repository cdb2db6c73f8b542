#include "tools/dorvdb/ExportCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <cmath>
#include <sstream>
#include <vector>

#include "engine/storage/DataTable.h"
#include "tools/dorvdb/Csv.h"
#include "tools/dorvdb/FieldText.h"
#include "tools/dorvdb/Json.h"
#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

namespace ft = field_type;

// Fields whose text is table text (bytes fields are hexadecimal, BLOBs other than memos raw bytes).
bool IsTextField(const TFieldDesc& f) {
  return f.Type() == ft::kString || (f.Type() == ft::kBlob && f.SubType() == field_subtype::kMemo);
}

bool IsJsonNumber(const TFieldDesc& f, const std::string& text) {
  switch (f.Type()) {
    case ft::kSmallInt: case ft::kInteger: case ft::kWord: case ft::kUnsignedInt: case ft::kLargeInt:
    case ft::kBcd:
      return true;
    case ft::kFloat: case ft::kExtended:
      // Infinities and NaN have no JSON number form.
      return std::isfinite(std::strtod(text.c_str(), nullptr)) && text.find_first_of("nN") == std::string::npos;
    default:
      return false;
  }
}

// The JSON line of one record.
void WriteJsonRecord(std::string& line, TDataTable& table, const std::vector<TFieldDesc>& fields,
                     const uint8_t* image, int32_t recordNumber) {
  line.clear();
  line.push_back('{');
  if (recordNumber > 0) line += "\"recno\":" + std::to_string(recordNumber);
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDesc& f = fields[i];
    if (i > 0 || recordNumber > 0) line.push_back(',');
    line += JsonQuote(f.Name());
    line.push_back(':');
    const std::optional<std::string> text = FieldText(table, f, image);
    if (!text) {
      line += "null";
    } else if (f.Type() == ft::kBoolean) {
      line += image[f.Offset() + kHasValueSize] ? "true" : "false";
    } else if (IsJsonNumber(f, *text)) {
      line += *text;
    } else {
      line += JsonQuote(*text);
    }
  }
  line += "}\n";
}

// Parses FROM,TO (CSV quoting allowed for values holding a comma) and sets the range on the
// active index's first field.
void ApplyRange(TTableCursor& tc, const std::string& range, const TTextEncoding& encoding) {
  TDataCursor& cursor = tc.Cursor();
  if (cursor.RecordNumberOrder()) throw EUsageError("--range needs an index: record-number order has no keys");
  std::istringstream in(range);
  TCsvReader reader(in);
  TCsvRecord values;
  TCsvRecord more;  // a second record would clear the first one
  if (!reader.Read(values) || values.cells.size() != 2 || reader.Read(more))
    throw EUsageError("--range expects FROM,TO");
  const TKeyOrder& order = cursor.Order();
  const TFieldDesc* keyField = nullptr;
  for (const TFieldDesc& f : cursor.FieldDescs())
    if (!order.fields.empty() && f.Offset() == order.fields[0].recordOffset) keyField = &f;
  if (!keyField) throw EUsageError("--range needs an index with key fields");
  for (std::string& v : values.cells) v = encoding.In(v);
  std::vector<uint8_t> from(size_t(cursor.RecordSize())), to(size_t(cursor.RecordSize()));
  const bool hasFrom = !values.cells[0].empty(), hasTo = !values.cells[1].empty();
  if (hasFrom) SetFieldText(*keyField, cursor.LanguageId(), cursor.SortId(), values.cells[0], from.data(), true);
  if (hasTo) SetFieldText(*keyField, cursor.LanguageId(), cursor.SortId(), values.cells[1], to.data(), true);
  cursor.SetRange(hasFrom ? from.data() : nullptr, 1, hasTo ? to.data() : nullptr, 1);
}

}  // namespace

int RunExportCommand(const ExportCommandOptions& options, std::ostream& out) {
  if (options.Format != "csv" && options.Format != "jsonl")
    throw EUsageError("unknown format '" + options.Format + "' (csv or jsonl)");
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, false, true);
  tc.SelectIndex(options.Index);
  if (options.Range) ApplyRange(tc, *options.Range, encoding);
  if (options.Filter) tc.ApplyFilter(encoding.In(*options.Filter), options.CaseInsensitive, options.NoPartialCompare);
  TDataCursor& cursor = tc.Cursor();
  TDataTable& table = tc.Table();
  const std::vector<TFieldDesc>& fields = cursor.FieldDescs();

  const bool csv = options.Format == "csv";
  if (csv) {
    std::vector<std::optional<std::string>> names;
    if (options.RecordNumbers) names.emplace_back("recno");
    for (const TFieldDesc& f : fields) names.emplace_back(encoding.Out(f.Name()));
    WriteCsvRecord(out, names);
  }
  std::vector<uint8_t> image(size_t(cursor.RecordSize()));
  const size_t first = options.RecordNumbers ? 1 : 0;
  std::vector<std::optional<std::string>> cells(fields.size() + first);
  std::string line;
  // One read lock over the whole walk: the export is one consistent state of the table, and the
  // BLOB reads beside the cursor's own are covered as well.
  TReadBracket read(table);
  cursor.First();
  while (cursor.Next(image.data()) == 0) {
    if (csv) {
      if (options.RecordNumbers) cells[0] = std::to_string(cursor.CurrentSlot());
      for (size_t i = 0; i < fields.size(); ++i) {
        cells[first + i] = FieldText(table, fields[i], image.data());
        if (cells[first + i] && IsTextField(fields[i])) *cells[first + i] = encoding.Out(*cells[first + i]);
      }
      WriteCsvRecord(out, cells);
    } else {
      WriteJsonRecord(line, table, fields, image.data(), options.RecordNumbers ? cursor.CurrentSlot() : 0);
      out.write(line.data(), std::streamsize(line.size()));
    }
  }
  out.flush();
  return out ? 0 : 1;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddExportCommand(CLI::App& shell) {
  auto o = std::make_shared<ExportCommandOptions>();
  CLI::App* c = shell.add_subcommand("export", "Write a table's records as CSV or JSON lines");
  AddTableArgument(c, o->Table);
  c->add_option("--index", o->Index, "Index giving the order (- for record-number order)");
  c->add_option("--format", o->Format, "csv (default) or jsonl")->check(CLI::IsMember({"csv", "jsonl"}));
  c->add_option("--range", o->Range, "FROM,TO on the index's first field (either may be empty)");
  c->add_option("--filter", o->Filter, "Filter expression: only the records it passes");
  AddFilterFlags(c, o->CaseInsensitive, o->NoPartialCompare);
  AddEncodingOptions(c, o->Encoding, o->Replace);
  c->add_flag("--recno", o->RecordNumbers, "Start each record with its record number");
  return [o](const TCommandStreams& s) { return RunExportCommand(*o, s.out); };
}

}  // namespace dorv::tools
