#include "tools/dorvdb/ImportCommand.h"

#include <fstream>
#include <istream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/base/TextFormats.h"
#include "tools/dorvdb/Csv.h"
#include "tools/dorvdb/FieldText.h"
#include "tools/dorvdb/RecordWriter.h"
#include "tools/dorvdb/TableCursor.h"

namespace dorv::tools {

namespace {

constexpr int kProgressWidth = 40;

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// A bar of the bytes read so far, redrawn on whole percents only.
class TProgress {
 public:
  TProgress(std::ostream& err, bool enabled, int64_t total) : err_(err), enabled_(enabled), total_(total) {}
  void Update(int64_t done, int64_t rows) {
    if (!enabled_) return;
    const int percent = total_ > 0 ? int(done * 100 / total_) : -1;
    if (total_ > 0 ? percent == last_ : rows % 10000 != 0) return;
    last_ = percent;
    if (total_ > 0) {
      const int filled = percent * kProgressWidth / 100;
      err_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kProgressWidth - filled), ' ') << "] "
           << percent << "% " << rows << " rows" << std::flush;
    } else {
      err_ << "\r" << rows << " rows" << std::flush;
    }
  }
  void Done() {
    if (enabled_) err_ << '\n';
  }

 private:
  std::ostream& err_;
  bool enabled_;
  int64_t total_;
  int last_ = -1;
};

}  // namespace

int RunImportCommand(const ImportCommandOptions& options, std::istream& standardInput, std::ostream& out,
                     std::ostream& err, bool progress) {
  std::ifstream file;
  int64_t total = 0;
  if (options.File != "-") {
    file.open(options.File, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("cannot open '" + options.File + "'");
    total = int64_t(file.tellg());
    file.seekg(0);
  }
  std::istream& in = options.File == "-" ? standardInput : file;
  TCsvReader reader(in);
  TCsvRecord header;
  if (!reader.Read(header)) throw std::runtime_error("'" + options.File + "' has no header row");
  // Editors often start UTF-8 files with a byte order mark; it is not part of the first name.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (header.cells[0].compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
    header.cells[0].erase(0, kByteOrderMark.size());

  TTableCursor tc(options.Table, true, false);
  TDataCursor& cursor = tc.Cursor();
  const std::vector<TFieldDesc>& fields = cursor.FieldDescs();
  // Column i feeds field columns[i] (an index into the field list).
  std::vector<size_t> columns;
  for (const std::string& name : header.cells) {
    size_t found = fields.size();
    for (size_t f = 0; f < fields.size(); ++f)
      if (Upper(fields[f].Name()) == Upper(name)) found = f;
    if (found == fields.size()) throw EUsageError("line 1: the table has no field '" + name + "'");
    for (size_t c : columns)
      if (c == found) throw EUsageError("line 1: field '" + name + "' is named twice");
    columns.push_back(found);
  }

  cursor.SetKeepAutoInc(options.KeepAutoInc);
  TRecordWriter writer(cursor);
  TProgress bar(err, progress, total);
  TCsvRecord row;
  int64_t rows = 0;
  std::vector<std::optional<std::string>> blobs(fields.size());
  try {
    for (;;) {
      int64_t line = 0;
      try {
        if (!reader.Read(row)) break;
        line = row.line;
        // A blank line ends nothing and adds nothing (files often end with one).
        if (row.cells.size() == 1 && row.cells[0].empty() && !row.quoted[0] && columns.size() != 1) continue;
        if (row.cells.size() != columns.size())
          throw std::runtime_error("expected " + std::to_string(columns.size()) + " fields, found " +
                                   std::to_string(row.cells.size()));
        std::vector<uint8_t> image = writer.NewImage();
        for (auto& b : blobs) b.reset();
        for (size_t i = 0; i < columns.size(); ++i) {
          const TFieldDesc& f = fields[columns[i]];
          const bool empty = row.cells[i].empty();
          if (f.IsBlob()) {
            if (!empty) blobs[columns[i]] = std::move(row.cells[i]);
          } else if (empty) {
            SetFieldNull(f, image.data());  // over the field's default
          } else {
            SetFieldText(f, cursor.LanguageId(), cursor.SortId(), row.cells[i], image.data(), options.KeepAutoInc);
          }
        }
        writer.Append(image, blobs);
      } catch (const ECsvError&) {
        throw;
      } catch (const std::exception& e) {
        throw std::runtime_error("line " + std::to_string(line) + ": " + e.what());
      }
      ++rows;
      bar.Update(reader.Position(), rows);
    }
  } catch (...) {
    bar.Done();
    writer.Flush();
    err << rows << " records imported before the error\n";
    throw;
  }
  bar.Done();
  writer.Flush();
  out << "Imported " << rows << " records into " << tc.Path().table << '\n';
  return 0;
}

}  // namespace dorv::tools
