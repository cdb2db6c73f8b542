/*
 * Writes a table's records as text: `export` streams them as CSV or JSON lines, `show` prints a
 * limited number as a box, CSV or JSON. Both select the index, apply the filter, then walk the
 * cursor under a read bracket and turn each record image into text through FieldText. `export`
 * writes each record as it is read, while `show` gathers them first, since a box needs the width
 * of every cell before its first line. Both flush at the end and answer 1 if the stream failed.
 */
#include "tools/dorvdb/ExportCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "engine/storage/DataTable.h"
#include "engine/storage/DataSession.h"
#include "tools/dorvdb/Csv.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/Suggest.h"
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

// When this answers true the text goes into the JSON line without quotes, so a type may be listed
// only if its text is a valid JSON number.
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
  // A record number of 0 means that none is wanted.
  if (recordNumber > 0) line += "\"recno\":" + std::to_string(recordNumber);
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDesc& f = fields[i];
    // The first field needs a comma only when the record number stands before it:
    // {"recno":7,"id":1} against {"id":1}.
    if (i > 0 || recordNumber > 0) line.push_back(',');
    line += JsonQuote(f.Name());
    line.push_back(':');
    const std::optional<std::string> text = FieldText(table, f, image);
    if (!text) {
      line += "null";
    } else if (f.Type() == ft::kBoolean) {
      // The value is taken from the image, where it follows a prefix of kHasValueSize bytes at the
      // field's offset. A field without a value has already been written as null.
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
  // Tested first because the rest takes the key field from the active index's order.
  if (cursor.RecordNumberOrder()) throw EUsageError("--range needs an index: record-number order has no keys");
  std::istringstream in(range);
  TCsvReader reader(in);
  TCsvRecord values;
  TCsvRecord more;  // a second record would clear the first one
  // Exactly one record of two cells is accepted: "10" has one cell, "1,2,3" has three, and a line
  // break in the value starts a second record.
  if (!reader.Read(values) || values.cells.size() != 2 || reader.Read(more))
    throw EUsageError("--range expects FROM,TO");
  const TKeyOrder& order = cursor.Order();
  const TFieldDesc* keyField = nullptr;
  // The order knows its key fields by their offset in the record, so the description is found by
  // comparing offsets. The test for an empty list must come before fields[0] is read.
  for (const TFieldDesc& f : cursor.FieldDescs())
    if (!order.fields.empty() && f.Offset() == order.fields[0].recordOffset) keyField = &f;
  if (!keyField) throw EUsageError("--range needs an index with key fields");
  for (std::string& v : values.cells) v = encoding.In(v);
  // Each bound is a whole record image, zeroed, in which only the key field is filled.
  std::vector<uint8_t> from(size_t(cursor.RecordSize())), to(size_t(cursor.RecordSize()));
  // An empty end leaves the range open on that side: "10," starts at 10 and has no upper bound.
  // Quotes make no difference, so "" is open as well.
  const bool hasFrom = !values.cells[0].empty(), hasTo = !values.cells[1].empty();
  if (hasFrom) SetFieldText(*keyField, cursor.LanguageId(), cursor.SortId(), values.cells[0], from.data(), true);
  if (hasTo) SetFieldText(*keyField, cursor.LanguageId(), cursor.SortId(), values.cells[1], to.data(), true);
  cursor.SetRange(hasFrom ? from.data() : nullptr, 1, hasTo ? to.data() : nullptr, 1);
}

}  // namespace

int RunExportCommand(const ExportCommandOptions& options, std::ostream& out) {
  // The parser checks the format too; this test covers callers that fill the options themselves.
  if (options.Format != "csv" && options.Format != "jsonl")
    throw EUsageError("unknown format '" + options.Format + "' (csv or jsonl)");
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, false, true);
  tc.SelectIndex(options.Index);
  // The range is built from the active index's first field, so the index must be selected before
  // it.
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
  // With record numbers on, every field moves one column to the right: field i goes to cells[i +
  // 1].
  const size_t first = options.RecordNumbers ? 1 : 0;
  // Reused for every record; each cell is assigned anew on each pass, so no value is carried over
  // from the record before.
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
        // A missing value stays missing and becomes an empty unquoted cell. Only text fields are
        // converted, since the encoding does not apply to hexadecimal or raw bytes.
        if (cells[first + i] && IsTextField(fields[i])) *cells[first + i] = encoding.Out(*cells[first + i]);
      }
      WriteCsvRecord(out, cells);
    } else {
      WriteJsonRecord(line, table, fields, image.data(), options.RecordNumbers ? cursor.CurrentSlot() : 0);
      out.write(line.data(), std::streamsize(line.size()));
    }
  }
  // Flushed before the state is tested, so that a failed write of buffered data also gives status
  // 1.
  out.flush();
  return out ? 0 : 1;
}

namespace {

// Characters of UTF-8 text (continuation bytes do not count).
size_t TextWidth(const std::string& text) {
  size_t n = 0;
  // The top two bits of a continuation byte are 10. An é is the bytes C3 A9: C3 masks to C0 and
  // counts, A9 masks to 80 and does not, so its width is 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The text cut to `width` characters, the last one an ellipsis when anything was cut; line ends
// and tabs become spaces so that a row stays one line.
std::string BoxCell(std::string text, size_t width) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (TextWidth(text) <= width) return text;
  std::string cut;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool start = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // Stops at the first byte of character number `width`, which keeps width - 1 whole characters
    // and leaves room for the ellipsis: at width 4 "Berlin" becomes "Ber" and the ellipsis.
    // Testing only at first bytes keeps a multi-byte character from being split.
    if (start && ++n == width) break;
    cut.push_back(text[i]);
  }
  return cut + "\xE2\x80\xA6";
}

// The pieces are strings of several bytes, so std::string's count-and-character constructor cannot
// repeat them.
std::string Repeat(const char* piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

}  // namespace

int RunShowCommand(const ShowCommandOptions& options, bool terminal, std::ostream& out) {
  // Without --format the destination decides: a box on a terminal, CSV into a file or pipe.
  const std::string format = options.Format.empty() ? (terminal ? "box" : "csv") : options.Format;
  if (format != "box" && format != "csv" && format != "json" && format != "jsonl")
    throw EUsageError("unknown format '" + format + "' (box, csv, json or jsonl)");
  if (options.Limit < 0) throw EUsageError("--limit takes a number of records, 0 for all");
  const ExportCommandOptions& e = options.Export;
  const TTextEncoding encoding = TTextEncoding::Named(e.Encoding, e.Replace);
  TTableCursor tc(e.Table, false, true);
  tc.SelectIndex(e.Index);
  if (e.Filter) tc.ApplyFilter(encoding.In(*e.Filter), e.CaseInsensitive, e.NoPartialCompare);
  TDataCursor& cursor = tc.Cursor();
  TDataTable& table = tc.Table();
  std::vector<TFieldDesc> fields;
  if (options.Fields.empty()) {
    fields = cursor.FieldDescs();
  } else {
    // The names in the output encoding, for the suggestion when a name is unknown.
    std::vector<std::string> known;
    for (const TFieldDesc& f : cursor.FieldDescs()) known.push_back(encoding.Out(f.Name()));
    size_t start = 0;
    // For "id,city" the first pass cuts at 2 and the second at the length, 7; start then becomes 8
    // and the loop ends. A trailing comma brings one more pass with an empty name, which is
    // skipped like the one in "id,,city".
    while (start <= options.Fields.size()) {
      const size_t cut = std::min(options.Fields.find(',', start), options.Fields.size());
      const std::string name = TrimText(options.Fields.substr(start, cut - start));
      start = cut + 1;
      if (name.empty()) continue;
      const TFieldDesc* found = nullptr;
      for (const TFieldDesc& f : cursor.FieldDescs())
        if (SameName(f.Name(), encoding.In(name))) found = &f;
      if (!found) throw EUsageError("There is no field named '" + name + "'" + DidYouMean(name, known));
      // Columns follow the order of --fields, not the table's, and a name given twice is shown
      // twice.
      fields.push_back(*found);
    }
  }

  // The rows are read under one read lock; a box is drawn once the widths are known.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Only one of the two lists is filled, depending on the format, so the sum of their sizes is the
  // number of records read so far.
  std::vector<std::string> lines;
  std::vector<uint8_t> image(size_t(cursor.RecordSize()));
  {
    TReadBracket read(table);
    cursor.First();
    // The limit is tested before Next, so no record beyond it is read; 0 turns the limit off.
    while ((options.Limit == 0 || int64_t(rows.size() + lines.size()) < options.Limit) &&
           cursor.Next(image.data()) == 0) {
      if (format == "json" || format == "jsonl") {
        std::string line;
        WriteJsonRecord(line, table, fields, image.data(), 0);
        lines.push_back(std::move(line));
        continue;
      }
      std::vector<std::optional<std::string>> cells;
      for (const TFieldDesc& f : fields) {
        std::optional<std::string> text = FieldText(table, f, image.data());
        // A box is always UTF-8, whatever --encoding says, because its borders are UTF-8 and
        // TextWidth counts UTF-8 characters. The CSV form follows the option.
        if (text && IsTextField(f)) text = format == "box" ? Utf8FromTableText(*text) : encoding.Out(*text);
        cells.push_back(std::move(text));
      }
      rows.push_back(std::move(cells));
    }
  }
  if (format == "jsonl") {
    for (const std::string& line : lines) out << line;
  } else if (format == "json") {
    out << '[';
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      line.pop_back();  // the line end
      // The separator goes before every record but the first, so the array has no trailing comma,
      // and no records at all give [].
      out << (i ? ",\n " : "") << line;
    }
    out << "]\n";
  } else if (format == "csv") {
    std::vector<std::optional<std::string>> names;
    for (const TFieldDesc& f : fields) names.emplace_back(encoding.Out(f.Name()));
    WriteCsvRecord(out, names);
    for (const auto& row : rows) WriteCsvRecord(out, row);
  } else {
    std::vector<std::string> names;
    std::vector<size_t> widths;
    for (const TFieldDesc& f : fields) {
      names.push_back(BoxCell(ShownUtf8(TrimText(f.Name())), options.Width));
      // Each column starts as wide as its heading, so the heading fits even above shorter values
      // or none.
      widths.push_back(TextWidth(names.back()));
    }
    std::vector<std::vector<std::string>> shown;
    for (const auto& row : rows) {
      std::vector<std::string> cells;
      for (size_t i = 0; i < row.size(); ++i) {
        // A missing value is drawn as a blank cell, just like an empty text.
        cells.push_back(row[i] ? BoxCell(*row[i], options.Width) : std::string());
        // Measured after the cut, so one long value cannot widen its column past the --width
        // limit. Rows and widths both have one entry per field, which keeps the index in range.
        widths[i] = std::max(widths[i], TextWidth(cells.back()));
      }
      shown.push_back(std::move(cells));
    }
    auto rule = [&](const char* left, const char* middle, const char* right) {
      out << left;
      // Two more than the column's width, for the blank that `line` puts on each side of a cell.
      for (size_t i = 0; i < widths.size(); ++i) out << (i ? middle : "") << Repeat("\xE2\x94\x80", widths[i] + 2);
      out << right << '\n';
    };
    auto line = [&](const std::vector<std::string>& cells, const std::vector<bool>& right) {
      out << "\xE2\x94\x82";
      for (size_t i = 0; i < cells.size(); ++i) {
        // The subtraction is unsigned and must not go below zero; it cannot, because widths[i] is
        // the largest width among the heading and all the cells of this column.
        const std::string pad(widths[i] - TextWidth(cells[i]), ' ');
        out << ' ' << (right[i] ? pad + cells[i] : cells[i] + pad) << " \xE2\x94\x82";
      }
      out << '\n';
    };
    std::vector<bool> numeric;
    // Numbers are found by exclusion: a field type not named here is aligned to the right, so a
    // new type that is not a number has to be added to the list.
    for (const TFieldDesc& f : fields) numeric.push_back(!IsTextField(f) && !f.IsBlob() && f.Type() != ft::kBoolean &&
                                                         f.Type() != ft::kDate && f.Type() != ft::kTime &&
                                                         f.Type() != ft::kTimestamp && f.Type() != ft::kBytes);
    rule("\xE2\x94\x8C", "\xE2\x94\xAC", "\xE2\x94\x90");
    // Headings are aligned to the left, even above columns of numbers.
    line(names, std::vector<bool>(names.size(), false));
    rule("\xE2\x94\x9C", "\xE2\x94\xBC", "\xE2\x94\xA4");
    for (const auto& cells : shown) line(cells, numeric);
    rule("\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\x98");
    // Counts the records drawn, which the limit may have cut short, not those in the table.
    out << CountText(int64_t(shown.size()), "record", "records") << " shown\n";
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

TCommandRun AddShowCommand(CLI::App& shell) {
  // The options shared with `export` are bound in the nested Export struct. Its Range,
  // RecordNumbers and Format are not offered here; the format of `show` is kept in its own field.
  auto o = std::make_shared<ShowCommandOptions>();
  CLI::App* c = shell.add_subcommand("show", "Print a few records on screen: a box on a terminal, or CSV or JSON");
  AddTableArgument(c, o->Export.Table);
  c->add_option("--filter", o->Export.Filter, "Filter expression: only the records it passes");
  c->add_option("--fields", o->Fields, "NAME,NAME,...: the columns shown (default: every field)");
  c->add_option("--index", o->Export.Index, "Index giving the order (- for record-number order)");
  c->add_option("--limit", o->Limit, "Records shown (default 20; 0 for all)");
  c->add_option("--format", o->Format, "box (default on a terminal), csv (default otherwise), json or jsonl")
      ->check(CLI::IsMember({"box", "csv", "json", "jsonl"}));
  c->add_option("--width", o->Width, "The widest box column in characters (default 40)");
  AddFilterFlags(c, o->Export.CaseInsensitive, o->Export.NoPartialCompare);
  AddEncodingOptions(c, o->Export.Encoding, o->Export.Replace);
  // Whether the output is a terminal is known only when the command runs, so it is taken from the
  // streams and not from the options.
  return [o](const TCommandStreams& s) { return RunShowCommand(*o, s.outTerminal, s.out); };
}

}  // namespace dorv::tools

