/*
 * Renders one table's structure and counters, as a readable summary or as a single JSON object.
 * RunInfoCommand opens the table, holds its read lock and hands it to the Write functions, which
 * read it and append to a string buffer. The JSON functions share one TJsonWriter and each adds to
 * the object its caller has open, so their call order is the order of the keys and every Begin
 * needs its End. The buffer is copied to the output stream as the last step. AddInfoCommand ties
 * the command-line options to that run.
 */
#include "tools/dorvdb/InfoCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "engine/cursor/TextIndexStore.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/Json.h"
#include "tools/dorvdb/StructureOptions.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

// The engine version in the header is fixed point with four decimals (33000 = 3.30).
constexpr int kEngineVersionDecimals = 4;

// Most values come from one snapshot, so they belong to the same state of the header; the BLOB
// block size and the description are asked of the table itself.
void WriteHeader(TJsonWriter& json, TDataTable& table) {
  const TDataHeader h = table.HeaderSnapshot();
  json.Key("header").BeginObject();
  json.Field("changeCount", h.ChangeCount());
  json.Field("blobBlockSize", table.BlobBlockSize());
  json.Field("version", h.Version());
  json.Field("firstFree", h.FirstFree());
  json.Field("nextRecord", h.NextRecord());
  json.Field("lastAutoInc", h.LastAutoInc());
  json.Field("recordSize", h.RecordSize());
  json.Field("fieldCount", h.FieldCount());
  json.Field("blobFieldCount", h.BlobFieldCount());
  json.Field("description", table.GetDescription());
  json.Field("encrypted", h.Encrypted());
  json.Field("languageId", h.LanguageId());
  json.Field("sortId", h.SortId());
  json.Field("userMajor", h.UserMajor());
  json.Field("userMinor", h.UserMinor());
  json.Field("lastBlobNumber", h.LastBlobNumber());
  json.Key("engineVersion").Fixed(h.EngineVersion(), kEngineVersionDecimals);
  json.EndObject();
}

void WriteFields(TJsonWriter& json, TDataTable& table) {
  json.Key("fields").BeginArray();
  // Field numbers start at 1, so the last one is FieldCount() itself.
  for (int n = 1; n <= table.FieldCount(); ++n) {
    const TFieldDesc f = table.GetFieldDesc(n);
    json.BeginObject();
    json.Field("number", f.Number());
    json.Field("name", f.Name());
    json.Field("description", f.Description());
    json.Field("type", f.Type());
    json.Field("subtype", f.SubType());
    json.Field("size", f.DeclaredSize());
    json.Field("scale", f.Scale());
    json.Field("storageSize", f.StorageSize());
    json.Field("offset", f.Offset());
    json.Field("required", f.Required());
    // The cast makes the enumeration a plain number in the output.
    json.Field("charCase", uint8_t(f.CharCase()));
    json.Field("min", f.MinValue());
    json.Field("max", f.MaxValue());
    json.Field("default", f.DefaultValue());
    json.EndObject();
  }
  json.EndArray();
}

// Writes one array element. The caller passes the slot because it is printed along with the
// descriptor. Key fields are listed by field number in key order, and the loop stops at
// kMaxKeyFields even when the descriptor's count is larger.
void WriteIndex(TJsonWriter& json, int slot, const TIndexDesc& d) {
  std::vector<int64_t> fields;
  for (int i = 0; i < d.KeyFieldCount() && i < table_limits::kMaxKeyFields; ++i) fields.push_back(d.KeyField(i));
  json.BeginObject();
  json.Field("slot", slot);
  json.Field("name", d.Name());
  json.Field("keyLength", d.KeyLength());
  json.Field("descending", d.Descending());
  json.Field("caseInsensitive", d.CaseInsensitive());
  json.Field("unique", d.Unique());
  json.Field("compression", uint8_t(d.Compression()));
  json.Field("fields", fields);
  json.Field("root", d.RootPage());
  json.Field("freeHead", d.FreeListHead());
  json.EndObject();
}

void WriteIndexes(TJsonWriter& json, TDataTable& table) {
  const TIndexDescriptors d = table.IndexDescriptors();
  json.Key("indexes").BeginArray();
  // A table without a primary index (no-reuse) has an empty descriptor 0: it is not an index.
  const TIndexDesc& primary = d.GetIndexDesc(kPrimaryIndex);
  // Either a key length or a key field is enough for the primary index to be listed. WriteSummary
  // tests the key fields alone.
  if (primary.KeyLength() > 0 || primary.KeyFieldCount() > 0) WriteIndex(json, kPrimaryIndex, primary);
  for (int n = 1; n <= d.IndexCount() && n <= table_limits::kMaxSecondaryIndexes; ++n) WriteIndex(json, n, d.GetIndexDesc(n));
  // These two slots are written unconditionally, so their presence in the array does not show that
  // they have key fields; an unused one has an empty "fields" list.
  WriteIndex(json, kDeletedIndex, d.GetIndexDesc(kDeletedIndex));
  WriteIndex(json, kTextIndex, d.GetIndexDesc(kTextIndex));
  json.EndArray();
}

// Turns a character set into the ascending list of its byte values: a set holding the space and
// 'A' gives 32, 65. The counter is an int because an unsigned char would wrap from 255 to 0 and
// the loop would not end.
std::vector<int64_t> CharSetBytes(const TCharSet& set) {
  std::vector<int64_t> bytes;
  for (int c = 0; c < 256; ++c)
    if (set.Contains(static_cast<unsigned char>(c))) bytes.push_back(c);
  return bytes;
}

// Adds what the descriptor in "indexes" does not carry: the stop words and the two character sets,
// loaded from the index file. The descriptor is copied by value, so it does not depend on how long
// the result of IndexDescriptors() lives.
void WriteTextIndex(TJsonWriter& json, TDataTable& table) {
  const TIndexDesc text = table.IndexDescriptors().GetIndexDesc(kTextIndex);
  std::vector<int64_t> fields;
  for (int i = 0; i < text.KeyFieldCount() && i < table_limits::kMaxKeyFields; ++i) fields.push_back(text.KeyField(i));
  const TextIndexSettings settings = LoadTextIndexSettings(table.IndexFile(), uint16_t(table.LanguageId()),
                                                           uint16_t(table.SortId()), table.Name());
  json.Key("textIndex").BeginObject();
  json.Field("fields", fields);
  json.Key("stopWords").BeginArray();
  for (int i = 0; i < settings.StopWords.Count(); ++i) json.String(settings.StopWords[i]);
  json.EndArray();
  json.Field("spaceChars", CharSetBytes(settings.SpaceChars));
  json.Field("includeChars", CharSetBytes(settings.IncludeChars));
  json.EndObject();
}

// The readable form: what `create` would be told, then the counters.
void WriteSummary(std::ostream& out, TDataTable& table, const std::string& shownPath) {
  const TDataHeader h = table.HeaderSnapshot();
  std::vector<TFieldDesc> fields;
  // The descriptors are kept because the column width, the field lines and the index specs all
  // need the whole list.
  for (int n = 1; n <= table.FieldCount(); ++n) fields.push_back(table.GetFieldDesc(n));
  const TIndexDescriptors d = table.IndexDescriptors();
  const int64_t records = table.IndexFile().LiveRecordCount();
  out << "Table " << shownPath << ": " << CountText(records, "record", "records") << ", "
      << CountText(int64_t(fields.size()), "field", "fields") << '\n';
  const std::string description = TrimText(table.GetDescription());
  if (!description.empty()) out << "Description: " << ShownUtf8(description) << '\n';
  // The width is measured on the same converted and trimmed text that is printed below, so width -
  // name.size() cannot drop below zero and wrap. With the names "ID" and "Customer" the width is
  // 8: "ID" is followed by 8 spaces, "Customer" by 2.
  size_t width = 4;
  for (const TFieldDesc& f : fields) width = std::max(width, ShownUtf8(TrimText(f.Name())).size());
  out << "Fields:\n";
  for (const TFieldDesc& f : fields) {
    const std::string name = ShownUtf8(TrimText(f.Name()));
    // The spec without the name: type, size and options.
    const std::string spec = ShownUtf8(FieldSpecText(f));
    // The search for the separating colon starts at the length of the name, so that a colon within
    // the name is passed over: in "A:B:rest" with the name "A:B" it starts at 3, finds the colon
    // there and prints "rest". If no colon is found, npos + 1 wraps to 0 and the whole spec is
    // printed.
    out << "  " << name << std::string(width - name.size() + 2, ' ') << spec.substr(spec.find(':', TrimText(f.Name()).size()) + 1)
        << '\n';
  }
  out << "Indexes:\n";
  const TIndexDesc& primary = d.GetIndexDesc(kPrimaryIndex);
  if (primary.KeyFieldCount() > 0) out << "  primary  " << ShownUtf8(IndexSpecText(primary, true, fields)) << '\n';
  for (int n = 1; n <= d.IndexCount() && n <= table_limits::kMaxSecondaryIndexes; ++n)
    out << "  " << ShownUtf8(IndexSpecText(d.GetIndexDesc(n), false, fields)) << '\n';
  // Printed when neither line above produced an entry; the full-text index does not count here, it
  // has its own line below.
  if (primary.KeyFieldCount() == 0 && d.IndexCount() == 0) out << "  (none)\n";
  const TIndexDesc& text = d.GetIndexDesc(kTextIndex);
  if (text.KeyFieldCount() > 0) {
    std::string names;
    // The descriptor holds field numbers, so each is looked up among the descriptors to get its
    // name. The outer loop keeps the key order, and a number that matches no field adds nothing.
    for (int k = 0; k < text.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
      for (const TFieldDesc& f : fields)
        if (f.Number() == text.KeyField(k)) names += (names.empty() ? "" : ", ") + TrimText(f.Name());
    out << "Full-text fields: " << ShownUtf8(names) << '\n';
  }
  out << "Record size " << h.RecordSize() << " bytes; last auto-increment value " << h.LastAutoInc()
      << "; index pages in use " << table.IndexFile().PagesInUse();
  // The BLOB file is asked for its counters only when the table has BLOB fields.
  if (table.HasBlobFields())
    out << "; BLOB block size " << table.BlobBlockSize() << ", blocks in use " << table.BlobFile().BlocksInUse();
  out << '\n';
  out << "User version " << h.UserMajor() << '.' << h.UserMinor() << (h.Encrypted() ? "; encrypted" : "") << '\n';
}

}  // namespace

int RunInfoCommand(const InfoCommandOptions& options, std::ostream& out) {
  // The handle is declared before the read bracket, so on return or on an exception the lock is
  // released first and the table closed after it.
  TTableHandle handle(SplitTablePath(options.Table), false, true);
  TDataTable& table = handle.Table();
  // Header and counters are read under the read lock, so a writer cannot change them halfway.
  TReadBracket read(table);
  // Nothing is printed unless the whole report could be read.
  std::ostringstream text;
  if (!options.Json) {
    WriteSummary(text, table, options.Table);
    out << text.str();
    return 0;
  }
  TJsonWriter json(text);
  json.BeginObject();
  WriteHeader(json, table);
  WriteFields(json, table);
  WriteIndexes(json, table);
  WriteTextIndex(json, table);
  json.Field("liveRecords", table.IndexFile().LiveRecordCount());
  json.Field("noReuse", table.IndexFile().NoReuse());
  json.Field("pagesInUse", table.IndexFile().PagesInUse());
  // A table without BLOB fields reports 0, which keeps the key present in every report.
  json.Field("blobBlocksInUse", table.HasBlobFields() ? table.BlobFile().BlocksInUse() : 0);
  json.EndObject();
  out << text.str();
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddInfoCommand(CLI::App& shell) {
  // The parser stores into these options after this function has returned. The returned lambda
  // holds a copy of the shared pointer, which keeps them alive until the command runs.
  auto o = std::make_shared<InfoCommandOptions>();
  CLI::App* c = shell.add_subcommand("info", "Print a table's fields, indexes and counters");
  AddTableArgument(c, o->Table, kTableFileHelp);
  c->add_flag("--json", o->Json, "The whole header and every descriptor as one JSON object");
  return [o](const TCommandStreams& s) { return RunInfoCommand(*o, s.out); };
}

}  // namespace dorv::tools
