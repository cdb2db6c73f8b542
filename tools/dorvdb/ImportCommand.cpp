#include "tools/dorvdb/ImportCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include "tools/dorvdb/TablePath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/base/TextFormats.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/Csv.h"
#include "tools/dorvdb/FieldText.h"
#include "tools/dorvdb/ShellRecordWriter.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

constexpr int kProgressWidth = 40;
constexpr int kLineStepPercent = 10;

// Makes header names comparable: case is folded byte by byte and outer blanks are dropped. The
// cast is needed because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// Progress over the bytes read: a bar redrawn on whole percents, or a line per 10 %.
class TProgress {
 public:
  TProgress(std::ostream& err, TProgressMode mode, int64_t total) : err_(err), mode_(mode), total_(total) {}
  void Update(int64_t done, int64_t rows) {
    if (mode_ == TProgressMode::kNone) return;
    if (mode_ == TProgressMode::kLines) {
      // Without a known size there is no percentage, so line mode prints nothing for standard
      // input.
      if (total_ <= 0) return;
      // The integer division rounds down to a step: 47 / 10 * 10 gives 40.
      const int percent = int(done * 100 / total_) / kLineStepPercent * kLineStepPercent;
      // Prints a step once, and skips steps that a long row jumped over; 0% is left out.
      if (percent <= last_ || percent == 0) return;
      last_ = percent;
      err_ << "import: " << percent << "% " << CountText(rows, "row", "rows") << '\n' << std::flush;
      return;
    }
    const int percent = total_ > 0 ? int(done * 100 / total_) : -1;
    // With a known size the bar is redrawn only when the percentage changes; otherwise the row
    // count is refreshed every 10000 rows.
    if (total_ > 0 ? percent == last_ : rows % 10000 != 0) return;
    last_ = percent;
    drawn_ = true;
    if (total_ > 0) {
      // At 50% this gives 20 filled places out of 40.
      const int filled = percent * kProgressWidth / 100;
      err_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kProgressWidth - filled), ' ') << "] "
           << percent << "% " << CountText(rows, "row", "rows") << std::flush;
    } else {
      err_ << "\r" << CountText(rows, "row", "rows") << std::flush;
    }
  }
  // Ends the bar's line so that later output starts on a fresh one. Clearing drawn_ makes a second
  // call do nothing.
  void Done() {
    if (mode_ == TProgressMode::kBar && drawn_) err_ << '\n';
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  TProgressMode mode_;
  int64_t total_;
  int last_ = -1;
  bool drawn_ = false;
};

// A row that cannot go in: the message already names the line (and the field and value).
class ERowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps messages short: text over 60 bytes is cut there and marked with dots inside the quotes.
std::string Quoted(const std::string& text) {
  constexpr size_t kShown = 60;
  return "'" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "'";
}

// The rejects file: the columns of the input, then the line and the reason.
class TRejects {
 public:
  // Truncates an existing file and writes the header at once, so the file exists even if no row is
  // rejected.
  TRejects(const std::string& path, const std::vector<std::string>& header) : path_(path) {
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
    std::vector<std::optional<std::string>> cells(header.begin(), header.end());
    cells.emplace_back("line");
    cells.emplace_back("reason");
    WriteCsvRecord(out_, cells);
  }
  void Add(const TCsvRecord& row, const std::string& reason) {
    std::vector<std::optional<std::string>> cells;
    for (size_t i = 0; i < row.cells.size(); ++i) {
      // An unquoted empty cell is passed on as no value and a quoted one as an empty string, which
      // keeps the difference the reader recorded.
      if (row.cells[i].empty() && !row.quoted[i]) cells.emplace_back();
      else cells.emplace_back(row.cells[i]);
    }
    cells.emplace_back(std::to_string(row.line));
    cells.emplace_back(reason);
    WriteCsvRecord(out_, cells);
    ++count_;
  }
  void Close() {
    out_.close();
    // Buffered output may fail only when the file is closed, so the stream is tested after the
    // close.
    if (!out_) throw std::runtime_error("cannot write '" + path_ + "': " + std::strerror(errno));
  }
  int64_t Count() const { return count_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::ofstream out_;
  int64_t count_ = 0;
};

// Makes one import one atomic change. A table that keeps a journal runs the import as one write
// unit: buffers may be written along the way, and a failed import rolls the files back to what
// they were. Without a journal (durability none) what a failed import added is taken out again:
// the records (with their keys, words and BLOB blocks) and the auto-increment counter; memory
// stays bounded on large imports either way, which an engine transaction holding every written
// record would not.
class TImportUndo {
 public:
  TImportUndo(TShellRecordWriter& writer, TDataTable& table)
      : writer_(writer), table_(table), lastAutoInc_(table.LastAutoIncValue()) {
    table_.BeginWriteUnit();
  }
  ~TImportUndo() {
    if (!table_.InWriteUnit()) return;
    try {
      table_.RollbackWriteUnit();
    } catch (...) {
    }
  }
  void Added(int32_t slot) {
    if (!table_.Journalled()) slots_.push_back(slot);
  }
  void Commit() {
    writer_.Flush();
    table_.CommitWriteUnit();
  }
  void Undo() {
    if (table_.RollbackWriteUnit()) return;
    // The records are written first: positioning on a slot reads it from the file.
    writer_.Flush();
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) writer_.Delete(*it);
    slots_.clear();
    table_.SetLastAutoIncValue(lastAutoInc_);
    writer_.Flush();
  }

 private:
  TShellRecordWriter& writer_;
  TDataTable& table_;
  int32_t lastAutoInc_;
  std::vector<int32_t> slots_;
};

// The fields of the index of that name (the primary index for an empty name), in key order.
std::vector<std::string> KeyFieldNames(TDataTable& table, const std::string& indexName) {
  const TIndexDescriptors d = table.IndexDescriptors();
  std::vector<std::string> names;
  // Number 0 is the primary index, so the loop runs up to and including IndexCount.
  for (int n = 0; n <= d.IndexCount() && n <= table_limits::kMaxSecondaryIndexes; ++n) {
    const TIndexDesc index = d.GetIndexDesc(n);
    if (!SameName(TrimText(index.Name()), TrimText(indexName))) continue;
    // The outer loop follows the key positions, which puts the names in key order and not in table
    // order.
    for (int k = 0; k < index.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
      for (const TFieldDesc& f : table.DataFile().FieldDescs())
        if (f.Number() == index.KeyField(k)) names.push_back(f.Name());
    break;
  }
  return names;
}

// The file's columns mapped to the table's fields: column i feeds field columns[i] (an index
// into the field list); `header` is the header row as read, for the rejects file. Reads the
// header row unless the file has none.
struct TColumnMap {
  std::vector<size_t> columns;
  std::vector<std::string> header;
};

TColumnMap MapColumns(const ImportCommandOptions& options, const std::vector<TFieldDesc>& fields,
                      const TTextEncoding& encoding, TCsvReader& reader) {
  TColumnMap map;
  std::vector<size_t>& columns = map.columns;
  std::vector<std::string>& header = map.header;
  if (options.NoHeader) {
    for (size_t f = 0; f < fields.size(); ++f) {
      columns.push_back(f);
      header.push_back(encoding.Out(fields[f].Name()));
    }
  } else {
    TCsvRecord head;
    if (!reader.Read(head)) throw std::runtime_error("'" + options.File + "' has no header row");
    // Editors often start UTF-8 files with a byte order mark; it is not part of the first name.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (head.cells[0].compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
      head.cells[0].erase(0, kByteOrderMark.size());
    header = head.cells;
    for (const std::string& cell : head.cells) {
      const std::string name = encoding.In(cell);
      size_t found = fields.size();
      for (size_t f = 0; f < fields.size(); ++f)
        if (Upper(fields[f].Name()) == Upper(name)) found = f;
      if (found == fields.size()) {
        std::string names;
        for (const TFieldDesc& f : fields) names += (names.empty() ? "" : ", ") + f.Name();
        throw EUsageError("line 1: the table has no field '" + cell + "'; its fields are " + encoding.Out(names));
      }
      for (size_t c : columns)
        if (c == found) throw EUsageError("line 1: field '" + cell + "' is named twice");
      columns.push_back(found);
    }
    if (!options.AllowMissing) {
      std::string missing;
      int count = 0;
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].IsAutoInc() || std::find(columns.begin(), columns.end(), f) != columns.end()) continue;
        missing += (missing.empty() ? "'" : ", '") + encoding.Out(fields[f].Name()) + "'";
        ++count;
      }
      if (count > 0)
        throw EUsageError("line 1: the header has no column for the " + std::string(count == 1 ? "field " : "fields ") +
                          missing + "; add " + (count == 1 ? "it" : "them") +
                          ", or give --allow-missing to give left-out fields their defaults");
    }
  }

  return map;
}

// One row's cells converted into a new record image and its BLOB values; answers the number of
// strings cut to their field. ERowError names the line, the field and the value.
int64_t ConvertRow(const ImportCommandOptions& options, const TCsvRecord& row, const std::vector<size_t>& columns,
                   const std::vector<TFieldDesc>& fields, const TTextEncoding& encoding, TDataCursor& cursor,
                   const std::string& at, std::vector<uint8_t>& image,
                   std::vector<std::optional<std::string>>& blobs) {
  int64_t rowCut = 0;
  for (auto& b : blobs) b.reset();
  for (size_t i = 0; i < columns.size(); ++i) {
    const TFieldDesc& f = fields[columns[i]];
    const std::string& cell = row.cells[i];
    const auto fieldAt = [&] { return at + ", field '" + encoding.Out(f.Name()) + "'"; };
    // Text fields take the table's character set; other cells are ASCII or raw bytes.
    const bool text = f.Type() == field_type::kString || (f.IsBlob() && f.SubType() == field_subtype::kMemo);
    std::string value;
    try {
      value = text ? encoding.In(cell) : cell;
    } catch (const ETextEncodingError& e) {
      throw ERowError(fieldAt() + ": " + e.what());
    }
    // A text field ends at a NUL: what follows it would be lost without a word.
    if (f.Type() == field_type::kString && value.find('\0') != std::string::npos) {
      if (!options.Replace)
        throw ERowError(fieldAt() + ": the value holds a NUL character, which a text field cannot store "
                                    "(--replace stores '?' for it)");
      std::replace(value.begin(), value.end(), '\0', '?');
    }
    if (f.IsBlob()) {
      if (!value.empty()) blobs[columns[i]] = std::move(value);
      continue;
    }
    if (value.empty()) {
      SetFieldNull(f, image.data());  // over the field's default
      continue;
    }
    if (f.Type() == field_type::kString) {
      size_t length = value.size();
      while (length > 0 && value[length - 1] == ' ') --length;
      const size_t room = size_t(f.StorageSize() > 0 ? f.StorageSize() - 1 : 0);
      if (length > room) {
        if (!options.Truncate)
          throw ERowError(fieldAt() + ": " + Quoted(cell) + " is " + std::to_string(length) +
                          " characters long, the field holds " + std::to_string(room) +
                          " (--truncate cuts such values)");
        ++rowCut;
      }
    }
    try {
      SetFieldText(f, cursor.LanguageId(), cursor.SortId(), value, image.data(), options.KeepAutoInc);
    } catch (const std::exception& e) {
      throw ERowError(fieldAt() + ": " + encoding.Out(e.what()));
    }
  }
  return rowCut;
}

}  // namespace

// Only 1 takes the singular: "1 row", "0 rows", "2 rows".
std::string CountText(int64_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

int RunImportCommand(const ImportCommandOptions& options, std::istream& standardInput, std::ostream& out,
                     std::ostream& err) {
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  if (options.Delimiter == '"' || options.Delimiter == '\n' || options.Delimiter == '\r')
    throw EUsageError("--delimiter cannot be a quote or a line end");
  std::ifstream file;
  int64_t total = 0;
  if (options.File != "-") {
    errno = 0;
    file.open(options.File, std::ios::binary | std::ios::ate);
    if (!file)
      throw std::runtime_error("cannot open '" + options.File + "': " + std::strerror(errno ? errno : ENOENT));
    total = int64_t(file.tellg());
    file.seekg(0);
  }
  std::istream& in = options.File == "-" ? standardInput : file;
  TCsvReader reader(in, options.Delimiter);

  TTableCursor tc(options.Table, true, false);
  TDataCursor& cursor = tc.Cursor();
  const std::vector<TFieldDesc>& fields = cursor.FieldDescs();
  const TColumnMap map = MapColumns(options, fields, encoding, reader);
  const std::vector<size_t>& columns = map.columns;
  const std::vector<std::string>& header = map.header;

  std::optional<TRejects> rejects;
  if (!options.SkipErrors.empty()) rejects.emplace(options.SkipErrors, header);

  cursor.SetKeepAutoInc(options.KeepAutoInc);
  TShellRecordWriter writer(cursor);
  TProgress bar(err, options.Progress, total);
  TCsvRecord row;
  int64_t rows = 0;
  int64_t cut = 0;
  std::vector<std::optional<std::string>> blobs(fields.size());
  TImportUndo undo(writer, tc.Table());
  try {
    while (reader.Read(row)) {
      const int64_t line = row.line;
      // A blank line ends nothing and adds nothing (files often end with one).
      if (row.cells.size() == 1 && row.cells[0].empty() && !row.quoted[0] && columns.size() != 1) continue;
      const std::string at = "line " + std::to_string(line);
      int64_t rowCut = 0;
      try {
        if (row.cells.size() != columns.size())
          throw ERowError(at + ": expected " + CountText(int64_t(columns.size()), "field", "fields") + ", found " +
                          std::to_string(row.cells.size()));
        std::vector<uint8_t> image = writer.NewImage();
        rowCut = ConvertRow(options, row, columns, fields, encoding, cursor, at, image, blobs);
        try {
          undo.Added(writer.Append(image, blobs));
        } catch (const EDorvEngineError& e) {
          // Checks of one field name it and its value; a duplicate key names its index's fields.
          std::vector<std::string> named;
          if (!e.ErrorFieldName.empty()) named.push_back(e.ErrorFieldName);
          if (e.ErrorCode == DORV_KEYVIOL) named = KeyFieldNames(tc.Table(), e.ErrorIndexName);
          std::string where = at;
          for (const std::string& name : named)
            for (size_t i = 0; i < columns.size(); ++i)
              if (SameName(fields[columns[i]].Name(), name))
                where += ", field '" + encoding.Out(name) + "', value " + Quoted(row.cells[i]);
          throw ERowError(where + ": " + encoding.Out(ShownMessage(e)));
        }
      } catch (const ERowError& e) {
        if (!rejects) throw;
        rejects->Add(row, e.what());
        continue;
      }
      cut += rowCut;
      ++rows;
      bar.Update(reader.Position(), rows);
    }
    undo.Commit();
  } catch (const std::exception& e) {
    bar.Done();
    undo.Undo();
    throw std::runtime_error(std::string(e.what()) + "\nNothing imported: " + tc.Path().table + " is unchanged");
  }
  bar.Done();
  if (rejects) rejects->Close();
  out << "Imported " << CountText(rows, "record", "records") << " into " << tc.Path().table;
  if (cut > 0) out << "; " << CountText(cut, "value", "values") << " cut to the field size";
  if (rejects && rejects->Count() > 0)
    out << "; " << CountText(rejects->Count(), "line", "lines") << " rejected, written to " << rejects->Path();
  out << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddImportCommand(CLI::App& shell) {
  struct TState {
    ImportCommandOptions options;
    bool progress = false;
    std::string delimiter = ",";
  };
  auto st = std::make_shared<TState>();
  ImportCommandOptions& o = st->options;
  CLI::App* c = shell.add_subcommand("import", "Append the rows of a CSV file to a table, all or nothing");
  AddTableArgument(c, o.Table);
  c->add_option("FILE", o.File, "CSV file with a header row (- for standard input)")->required();
  c->add_flag("--keep-autoinc", o.KeepAutoInc, "Take auto-increment values from the file instead of numbering anew");
  c->add_option("--delimiter", st->delimiter, "Field separator: one character, \\t for a tab (default ,)");
  c->add_flag("--no-header", o.NoHeader,
              "The file has no header row: its columns are the table's fields in table order");
  c->add_flag("--allow-missing", o.AllowMissing,
              "Fields the header leaves out take their defaults (NULL without one)");
  c->add_flag("--truncate", o.Truncate,
              "Cut strings longer than their field instead of failing (the cut values are counted)");
  c->add_option("--skip-errors", o.SkipErrors,
                "REJECTS.csv: import the good rows, write the rejected lines with their reasons here");
  AddEncodingOptions(c, o.Encoding, o.Replace);
  c->add_flag("--progress", st->progress,
              "Off a terminal, print a progress line per 10 % (a terminal always shows a bar)");
  return [st](const TCommandStreams& s) {
    std::string& delimiter = st->delimiter;
    if (delimiter == "\\t" || delimiter == "tab") delimiter = "\t";
    if (delimiter.size() != 1) throw EUsageError("--delimiter takes one character (or \\t for a tab)");
    st->options.Delimiter = delimiter[0];
    st->options.Progress = s.errTerminal ? TProgressMode::kBar
                           : st->progress ? TProgressMode::kLines
                                          : TProgressMode::kNone;
    return RunImportCommand(st->options, s.in, s.out, s.err);
  };
}

}  // namespace dorv::tools
