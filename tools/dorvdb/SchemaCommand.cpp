/*
 * Turns an open table's descriptors back into the words of a create command, and lists a folder's
 * tables with record counts and file sizes. The schema path collects plain words first and quotes
 * them only while printing, so the layout and the shell quoting stay apart from the reading of the
 * structure. The listing first gathers names and sizes from the file system, then opens the tables
 * one by one for their counts, so a table that fails to open still gets a line.
 */
#include "tools/dorvdb/SchemaCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/StructureOptions.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

// A table with this block size gets no --blob-block-size option, so the printed command relies on
// create choosing the same value by itself.
constexpr uint32_t kDefaultBlobBlockSize = 512;

std::string Shown(const std::string& tableText) { return ShownUtf8(tableText); }

// "12 345 bytes" for small files, "1.5 MB" above.
std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kKilo = 1024;
  // Below 10240 bytes the exact count is shown; 10240 itself prints as "10.0 KB".
  if (bytes < 10 * kKilo) return CountText(int64_t(bytes), "byte", "bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = double(bytes) / double(kKilo);
  int unit = 0;
  // The value starts out in KB: 1572864 bytes are 1536 KB, one division gives 1.5 and "MB". The
  // bound on unit keeps the index inside units, so very large sizes stay in TB.
  while (value >= double(kKilo) && unit < 3) {
    value /= double(kKilo);
    ++unit;
  }
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << value << ' ' << units[unit];
  return text.str();
}

}  // namespace

std::string ShellQuoted(const std::string& word) {
  // An empty word has to be quoted as '', or it would vanish from the command line and shift the
  // words after it. The cast keeps isalnum defined for bytes above 127.
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_:./=,@%+-").find(c) != std::string_view::npos;
  });
  if (bare) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int RunSchemaCommand(const SchemaCommandOptions& options, std::ostream& out) {
  TTableHandle handle(SplitTablePath(options.Table), false, true);
  TDataTable& table = handle.Table();
  // The bracket lasts until the function returns, so the descriptors below are all read inside it.
  TReadBracket read(table);
  std::vector<TFieldDesc> fields;
  // Field numbers start at 1, unlike positions in the vector: field 1 is fields[0].
  for (int n = 1; n <= table.FieldCount(); ++n) fields.push_back(table.GetFieldDesc(n));
  std::vector<std::string> words = {"dorvdb", "create", options.NewTable.empty() ? options.Table : options.NewTable};
  for (const TFieldDesc& f : fields) {
    words.push_back("--field");
    words.push_back(Shown(FieldSpecText(f)));
  }
  const TIndexDescriptors d = table.IndexDescriptors();
  const TIndexDesc& primary = d.GetIndexDesc(kPrimaryIndex);
  // No key fields means the table has no primary key, and then no option is printed for it.
  if (primary.KeyFieldCount() > 0) {
    words.push_back("--index");
    words.push_back(Shown(IndexSpecText(primary, true, fields)));
  }
  for (int n = 1; n <= d.IndexCount() && n <= table_limits::kMaxSecondaryIndexes; ++n) {
    words.push_back("--index");
    words.push_back(Shown(IndexSpecText(d.GetIndexDesc(n), false, fields)));
  }
  const TIndexDesc& text = d.GetIndexDesc(kTextIndex);
  if (text.KeyFieldCount() > 0) {
    std::string names;
    // The outer loop follows the key, so names come out in key order and not in field order: key
    // fields 3 and 1 give the name of field 3, a semicolon, then the name of field 1.
    for (int k = 0; k < text.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
      for (const TFieldDesc& f : fields)
        if (f.Number() == text.KeyField(k)) names += (names.empty() ? "" : ";") + TrimText(f.Name());
    words.push_back("--text-index");
    words.push_back(Shown(names));
  }
  // The block size matters only with BLOB fields, so a table without them never prints it.
  if (table.HasBlobFields() && table.BlobBlockSize() != kDefaultBlobBlockSize) {
    words.push_back("--blob-block-size");
    words.push_back(std::to_string(table.BlobBlockSize()));
  }
  if (!TrimText(table.GetDescription()).empty()) {
    words.push_back("--description");
    words.push_back(Shown(TrimText(table.GetDescription())));
  }
  // One option per line, as the help's examples write them.
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string word = ShellQuoted(words[i]);
    // The test looks at the raw word; option names hold only bare characters, so quoting leaves
    // them unchanged.
    const bool option = words[i].rfind("--", 0) == 0;
    if (option && !line.empty()) {
      out << line << " \\\n";
      // Three spaces here and the joining space below indent the option by four. The backslash
      // goes out only when another option follows, so the last line ends the command.
      line = "   ";
    }
    line += (line.empty() ? "" : " ") + word;
  }
  out << line << '\n';
  return 0;
}

int RunTablesCommand(const TablesCommandOptions& options, std::ostream& out, std::ostream& err) {
  namespace fs = std::filesystem;
  const std::string folder = options.Folder.empty() ? "." : options.Folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("The folder '" + folder + "' does not exist");
  struct TEntry {
    std::string name;
    uint64_t bytes = 0;
  };
  std::vector<TEntry> tables;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const fs::path p = e.path();
    std::string ext = p.extension().string();
    // The extension is compared in upper case, so people.dat is listed too; a folder named X.DAT
    // is dropped by the regular-file test.
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (ext != ".DAT" || !e.is_regular_file(ec)) continue;
    TEntry entry{p.stem().string(), 0};
    for (const char* x : {".DAT", ".IDX", ".BLB"}) {
      fs::path file = p;
      file.replace_extension(x);
      // The data file keeps the path it was found under: replace_extension would turn people.dat
      // into people.DAT, a different file where names are case-sensitive.
      if (x == std::string(".DAT")) file = p;
      const uintmax_t size = fs::file_size(file, ec);
      // On failure file_size returns the largest uintmax_t, so a size counts only without an
      // error. A table that has no .BLB file simply adds nothing for it.
      if (!ec) entry.bytes += size;
    }
    tables.push_back(entry);
  }
  // Directory iteration has no defined order. Names compare byte by byte, so upper-case letters
  // sort before lower-case ones.
  std::sort(tables.begin(), tables.end(), [](const TEntry& a, const TEntry& b) { return a.name < b.name; });
  // Starts at the length of the heading "Table", so width - 5 below cannot go negative.
  size_t width = 5;
  for (const TEntry& t : tables) width = std::max(width, Shown(t.name).size());
  int status = 0;
  out << std::string("Table") << std::string(width - 5 + 2, ' ') << "Records  Size\n";
  for (const TEntry& t : tables) {
    std::string records;
    // Errors are caught per table: the line shows "?", the message goes to err, and the listing
    // goes on with the status set to 1. The handle closes at the end of the try block, before the
    // next table is opened.
    try {
      const std::string path = (fs::path(folder) / t.name).string();
      TTableHandle handle(SplitTablePath(path), false, true);
      TReadBracket read(handle.Table());
      records = std::to_string(handle.Table().IndexFile().LiveRecordCount());
    } catch (const EDorvEngineError& e) {
      records = "?";
      err << ShownMessage(e) << '\n';
      status = 1;
    }
    const std::string name = Shown(t.name);
    // Counts are right-aligned under the seven letters of "Records": 42 gets five spaces. The
    // guard stops the unsigned subtraction from wrapping for counts longer than seven digits.
    out << name << std::string(width - name.size() + 2, ' ') << std::string(records.size() < 7 ? 7 - records.size() : 0, ' ')
        << records << "  " << SizeText(t.bytes) << '\n';
  }
  out << CountText(int64_t(tables.size()), "table", "tables") << '\n';
  return status;
}

// --- the commands' options ----------------------------------------------------------------

TCommandRun AddSchemaCommand(CLI::App& shell) {
  // CLI11 stores the parsed values through references into *o, and the returned function runs
  // after parsing; its copy of the pointer keeps the options alive until then.
  auto o = std::make_shared<SchemaCommandOptions>();
  CLI::App* c = shell.add_subcommand("schema", "Print the create command that makes an empty table of the same structure");
  AddTableArgument(c, o->Table, kTableFileHelp);
  c->add_option("NEWTABLE", o->NewTable, "Table the printed command creates (default: TABLE)");
  return [o](const TCommandStreams& s) { return RunSchemaCommand(*o, s.out); };
}

TCommandRun AddTablesCommand(CLI::App& shell) {
  // Shared with the returned function as in AddSchemaCommand. Without FOLDER the struct's default
  // "." stays in place.
  auto o = std::make_shared<TablesCommandOptions>();
  CLI::App* c = shell.add_subcommand("tables", "List the tables of a folder with their record counts and sizes");
  c->add_option("FOLDER", o->Folder, "Folder to list (default: the current folder)");
  return [o](const TCommandStreams& s) { return RunTablesCommand(*o, s.out, s.err); };
}

}  // namespace dorv::tools
