/*
 * Runs the shell's alter command: it copies the table's present structure, works out the complete
 * structure wanted and hands that to AlterTable. The wanted structure comes either from a full
 * field list or from single changes applied to the copy; both ways fill the same parameters, and
 * most settings not given are taken from the copy. Field numbers, not names, tie a new field to
 * its old one. While the engine works it calls back for each loss of data, and the callback
 * accepts, refuses or asks, and keeps the counts printed at the end.
 */
#include "tools/dorvdb/AlterCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <algorithm>
#include <cctype>
#include <limits>

#include "engine/cursor/TableAlteration.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "tools/dorvdb/StructureOptions.h"
#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

namespace {

constexpr int kProgressBarWidth = 30;

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for the negative values a plain char can have outside
  // ASCII.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The structure of the table as it is now.
struct TCurrentTable {
  std::vector<TFieldDesc> fields;
  int16_t languageId = 0;
  int16_t sortId = 0;
  uint32_t blobBlockSize = 512;
  std::string description;
  bool encrypted = false;
  std::string password;
  int16_t userMajor = 1;
  int16_t userMinor = 0;
  TIndexDesc primary;  // no key fields: no primary index
  std::vector<TIndexDesc> secondary;
  TIndexDesc text;
  int32_t liveRecords = 0;
  // Stays 0 unless ReadCurrent was asked to scan the records.
  int32_t highestIdentity = 0;  // of the live records
};

// `highestIdentity` reads every record for the highest id in use.
TCurrentTable ReadCurrent(const TTableTarget& target, bool highestIdentity) {
  // Opens the table exclusively, copies what an alteration needs by value and closes it again, so
  // that the result does not depend on the open table.
  TDataTable* table = nullptr;
  WaitForTable([&] { target.directory->OpenTable(target.tableName, {.Exclusive = true}, table); });
  TCurrentTable c;
  c.fields = table->DataFile().FieldDescs();
  c.languageId = table->LanguageId();
  c.sortId = table->SortId();
  c.blobBlockSize = table->BlobBlockSize();
  c.description = table->GetDescription();
  c.encrypted = table->IsEncrypted();
  c.password = table->GetPassword();
  c.userMajor = table->UserMajorVersion();
  c.userMinor = table->UserMinorVersion();
  const TIndexDescriptors indexes = table->IndexDescriptors();
  c.primary = indexes.GetIndexDesc(kPrimaryIndex);
  // Secondary indexes are numbered from 1; the primary and the full-text index have their own
  // constants and are fetched apart.
  for (int n = 1; n <= indexes.IndexCount() && n <= table_limits::kMaxSecondaryIndexes; ++n)
    c.secondary.push_back(indexes.GetIndexDesc(n));
  c.text = indexes.GetIndexDesc(kTextIndex);
  c.liveRecords = table->IndexFile().LiveRecordCount();
  TDataFile& data = table->DataFile();
  // The flag sits in the loop condition, so without it no record is read. Slots count from 1 up to
  // and including the slot count.
  for (int32_t n = 1; highestIdentity && n <= data.RecordSlotCount(); ++n) {
    TRecord* record = nullptr;
    if (!data.GetRecord(nullptr, n, 1, false, true, record)) continue;
    // A record that is not live does not count towards the highest id, but it was fetched like the
    // others and must still be unpinned.
    if (record->Status() == record_image::kLive) c.highestIdentity = std::max(c.highestIdentity, record->Identity());
    data.UnpinRecord(record);
  }
  target.directory->CloseTable(table);
  return c;
}

// The pointer leads into the given list and holds only while that list is unchanged; null means no
// field has the name.
const TFieldDesc* FieldNamed(const std::vector<TFieldDesc>& fields, const std::string& name) {
  for (const TFieldDesc& f : fields)
    if (SameName(f.Name(), name)) return &f;
  return nullptr;
}

// The new field list: existing fields keep their numbers (and descriptions), new ones get numbers
// above every current one.
std::vector<TFieldParam> NewFields(const std::vector<std::string>& specs, const TCurrentTable& current) {
  // The start is the highest number of all current fields, even those the new list leaves out.
  // With fields 1, 2 and 5 the first new one gets 6, so it cannot be taken for an old field.
  int16_t nextNumber = 0;
  for (const TFieldDesc& f : current.fields) nextNumber = std::max(nextNumber, f.Number());
  std::vector<TFieldParam> fields;
  for (const std::string& spec : specs) {
    // Splits the spec at the first colon and keeps the colon in the rest: "since=joined:date"
    // gives the head "since=joined" and the rest ":date", and "since:date" is what gets parsed
    // below. Without a colon the whole spec is the head.
    const size_t colon = spec.find(':');
    const std::string head = spec.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : spec.substr(colon);
    // Looked for in the head only, so an equals sign after the colon does not make the spec a
    // rename.
    const size_t eq = head.find('=');
    const std::string name = TrimText(head.substr(0, eq));
    const TFieldDesc* source = nullptr;
    if (eq != std::string::npos) {
      const std::string oldName = TrimText(head.substr(eq + 1));
      source = FieldNamed(current.fields, oldName);
      if (source == nullptr) throw EUsageError("There is no field named '" + oldName + "' to rename");
    } else {
      // Without an old name, a field of the same name is the source; if there is none, the field
      // is new and not an error.
      source = FieldNamed(current.fields, name);
    }
    // The counter moves only when there is no source, so existing fields use up no new numbers.
    TFieldParam field = ParseFieldSpec(name + rest, source ? source->Number() : ++nextNumber);
    if (source) field.desc.SetDescription(source->Description());
    fields.push_back(field);
  }
  return fields;
}

// Looks at both lists because a dropped field is gone from the new one but still in the current
// one. After dropping field 3 of 3, an added field gets 4 and the next 5; reusing 3 would tie the
// new field to the old one's data.
int16_t HighestNumber(const std::vector<TFieldParam>& fields, const TCurrentTable& current) {
  int16_t n = 0;
  for (const TFieldDesc& f : current.fields) n = std::max(n, f.Number());
  for (const TFieldParam& f : fields) n = std::max(n, f.desc.Number());
  return n;
}

// Answers a position that later erasing or adding may make stale, so callers use it at once. The
// option name serves only the error message.
size_t FieldPosition(const std::vector<TFieldParam>& fields, const std::string& name, const char* option) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (SameName(fields[i].name, name)) return i;
  throw EUsageError(std::string(option) + ": the table has no field '" + name + "'");
}

bool UsesField(const TIndexDesc& d, int16_t number) {
  for (int k = 0; k < d.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
    if (d.KeyField(k) == number) return true;
  return false;
}

// The current structure with the incremental changes applied: renames, changes, drops, then
// added fields; dropped indexes, then added ones. Answers the names of the dropped fields.
std::vector<std::string> ApplyChanges(const AlterCommandOptions& o, const TCurrentTable& current,
                                      TStructureParams& params) {
  // Starts from the whole current structure, so what no option mentions stays as it is. Each step
  // looks names up in the list as the steps before left it: after --rename-field joined=since, a
  // --change-field in the same command must say since.
  for (const TFieldDesc& f : current.fields) params.fields.push_back(TFieldParam::From(f));
  params.primaryIndex = current.primary;
  params.secondaryIndexes = current.secondary;
  params.textIndex = current.text;
  // The current table may have no primary index, and altering something else must not fail for
  // that.
  params.allowNoPrimary = true;
  for (const std::string& spec : o.RenameFields) {
    const size_t eq = spec.find('=');
    if (eq == std::string::npos) throw EUsageError("--rename-field takes OLD=NEW, not '" + spec + "'");
    const std::string newName = TrimText(spec.substr(eq + 1));
    // The name is held twice, in the parameter and in its descriptor. The lookups here read the
    // first, so both are set together.
    TFieldParam& f = params.fields[FieldPosition(params.fields, TrimText(spec.substr(0, eq)), "--rename-field")];
    f.name = newName;
    f.desc.SetName(newName);
  }
  for (const std::string& spec : o.ChangeFields) {
    const std::string name = TrimText(spec.substr(0, spec.find(':')));
    TFieldParam& f = params.fields[FieldPosition(params.fields, name, "--change-field")];
    // Parsing replaces the whole field, so the number is passed in and the description put back
    // afterwards. Size and options are not carried over; the spec must repeat those to be kept.
    const std::string description = f.desc.Description();
    f = ParseFieldSpec(spec, f.desc.Number());
    f.desc.SetDescription(description);
  }
  std::vector<std::string> dropped;
  for (const std::string& raw : o.DropFields) {
    const std::string name = TrimText(raw);
    const size_t at = FieldPosition(params.fields, name, "--drop-field");
    const int16_t number = params.fields[at].desc.Number();
    // Stops the command when the index has the field among its keys. It names the index, or
    // "(primary)" where the index has no name.
    const auto refuse = [&](const TIndexDesc& d) {
      if (UsesField(d, number))
        throw EUsageError("--drop-field " + name + ": the index " +
                          (TrimText(d.Name()).empty() ? std::string("(primary)") : "'" + TrimText(d.Name()) + "'") +
                          " uses it; drop that index too (--drop-index)");
    };
    // A primary index with keys is checked whatever else is dropped. A secondary index is let off
    // when --drop-index names it; the options are searched for this because those indexes leave
    // the list only further down.
    if (params.primaryIndex.KeyFieldCount() > 0) refuse(params.primaryIndex);
    for (const TIndexDesc& d : params.secondaryIndexes)
      if (std::none_of(o.DropIndexes.begin(), o.DropIndexes.end(),
                       [&](const std::string& n) { return SameName(TrimText(n), TrimText(d.Name())); }))
        refuse(d);
    // The full-text index simply stops covering the field.
    std::vector<int16_t> words;
    // Rebuilds the key list without the field; the remaining ones keep their order.
    for (int k = 0; k < params.textIndex.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
      if (params.textIndex.KeyField(k) != number) words.push_back(params.textIndex.KeyField(k));
    params.textIndex.SetKeyFields(words);
    // Noted before the field is erased. RunAlterCommand compares these names with the reported
    // losses to tell a wanted deletion from an unexpected one.
    dropped.push_back(params.fields[at].name);
    params.fields.erase(params.fields.begin() + ptrdiff_t(at));
  }
  for (const std::string& spec : o.AddFields) {
    const std::string name = TrimText(spec.substr(0, spec.find(':')));
    // Drops are already done, so a field can be dropped and a new one of the same name added in
    // one command. The new one gets a fresh number and does not take over the old data.
    for (const TFieldParam& f : params.fields)
      if (SameName(f.name, name)) throw EUsageError("--add-field: the table has a field '" + name + "' already");
    params.fields.push_back(ParseFieldSpec(spec, int16_t(HighestNumber(params.fields, current) + 1)));
  }
  for (const std::string& raw : o.DropIndexes) {
    const std::string name = TrimText(raw);
    auto& list = params.secondaryIndexes;
    // Runs before the additions, so an index can be replaced by dropping and adding the same name
    // in one command.
    const auto it = std::find_if(list.begin(), list.end(), [&](const TIndexDesc& d) { return SameName(TrimText(d.Name()), name); });
    if (it == list.end()) throw EUsageError("--drop-index: the table has no secondary index '" + name + "'");
    list.erase(it);
  }
  // Answers 0 for an unknown name. It reads the list by reference after all field changes, so
  // added and renamed fields can be indexed and dropped ones are not found.
  const TFieldLookup lookup = [&](const std::string& name) -> int16_t {
    for (const TFieldParam& f : params.fields)
      if (SameName(f.name, name)) return f.desc.Number();
    return 0;
  };
  for (const std::string& spec : o.AddIndexes) {
    TIndexSpec index = ParseIndexSpec(spec, lookup);
    if (index.primary) {
      // There is room for one primary index, so a second one is refused rather than replacing the
      // first, including one added earlier in the same command.
      if (params.primaryIndex.KeyFieldCount() > 0)
        throw EUsageError("--add-index " + spec + ": the table has a primary index already");
      params.primaryIndex = index.desc;
    } else {
      params.secondaryIndexes.push_back(index.desc);
    }
  }
  // The given fields replace the full-text index's fields rather than adding to them; without the
  // option the current ones stay, less any dropped.
  if (!o.TextIndex.empty()) params.textIndex.SetKeyFields(ParseFieldList(o.TextIndex, lookup));
  return dropped;
}

// Empty parts vanish and blanks are trimmed: "a, b,,c" gives a, b and c, and an empty list gives
// no words.
std::vector<std::string> SplitWords(const std::string& list) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= list.size()) {
    // With no further comma, find answers npos and the minimum turns that into the end of the
    // text; the start then moves past the end and the loop stops.
    const size_t cut = std::min(list.find(',', start), list.size());
    const std::string word = TrimText(list.substr(start, cut - start));
    if (!word.empty()) words.push_back(word);
    start = cut + 1;
  }
  return words;
}

// Both numbers are whole, not decimals: "2.10" is major 2, minor 10. "1.2.3" is refused because
// the part after the first dot, "2.3", is not all digits.
void ParseUserVersion(const std::string& text, int16_t& major, int16_t& minor) {
  const size_t dot = text.find('.');
  const auto number = [&](const std::string& part) -> int16_t {
    // Five digits at most keep stol from overflowing; values such as 40000 get through here and
    // fail the range check below.
    if (part.empty() || part.size() > 5 || !std::all_of(part.begin(), part.end(), ::isdigit))
      throw EUsageError("The user version '" + text + "' must be MAJOR.MINOR");
    const long v = std::stol(part);
    if (v > std::numeric_limits<int16_t>::max()) throw EUsageError("The user version '" + text + "' is too large");
    return int16_t(v);
  };
  if (dot == std::string::npos) throw EUsageError("The user version '" + text + "' must be MAJOR.MINOR");
  major = number(text.substr(0, dot));
  minor = number(text.substr(dot + 1));
}

std::string DescribeLoss(TDataLossCause cause, const std::string& context) {
  std::string text = std::string("Data loss: ") + DataLossCauseName(cause);
  // For a key violation the context is the name of an index, for other causes that of a field; an
  // empty field context is left out of the text.
  if (cause == dlKeyViolation) text += " in the index '" + context + "'";
  else if (!context.empty()) text += " in the field '" + context + "'";
  return text;
}

// Asks on the terminal; end of input stops.
void Ask(TAlterConsole& console, TDataLossCause cause, const std::string& context, bool& stopAsking,
         bool& go) {
  // Asks again until the answer is understood. Only stop and end of input clear `go`; the other
  // answers leave it as it came in.
  for (;;) {
    console.err << DescribeLoss(cause, context) << ". [c]ontinue, [s]top, continue and stop [a]sking? "
                << std::flush;
    std::string answer;
    // Leaving at end of input is needed, as a retry would fail the same way and the loop would not
    // end.
    if (!std::getline(console.in, answer)) {
      console.err << '\n';
      go = false;
      return;
    }
    answer = Lower(TrimText(answer));
    if (answer == "c" || answer == "continue") return;
    if (answer == "s" || answer == "stop") {
      go = false;
      return;
    }
    if (answer == "a" || answer == "all") {
      stopAsking = true;
      return;
    }
  }
}

}  // namespace

// Returns 0 when the table was altered and 1 when a loss of data kept it unchanged; unusable
// options raise EUsageError before AlterTable is called.
int RunAlterCommand(const AlterCommandOptions& options, std::ostream& out, TAlterConsole console) {
  const std::string mode = Lower(options.OnDataLoss);
  if (mode != "ask" && mode != "continue" && mode != "stop")
    throw EUsageError("--on-data-loss takes ask, continue or stop, not '" + options.OnDataLoss + "'");
  // Options such as --text-index, --description or --stop-words are not counted here, because they
  // can go with a whole structure as well as with single changes.
  const bool incremental = !options.AddFields.empty() || !options.DropFields.empty() ||
                           !options.RenameFields.empty() || !options.ChangeFields.empty() ||
                           !options.AddIndexes.empty() || !options.DropIndexes.empty();
  if (incremental && !options.Fields.empty())
    throw EUsageError("Give either the whole new structure (--field, --index) or changes (--add-field, "
                      "--drop-field, --rename-field, --change-field, --add-index, --drop-index), not both");
  if (options.Fields.empty() && !options.Indexes.empty())
    throw EUsageError("--index belongs to a whole structure given with --field; use --add-index and --drop-index "
                      "to change single indexes");
  // This check also makes the later conversion to int32_t exact.
  if (options.LastAutoInc < -1 || options.LastAutoInc > std::numeric_limits<int32_t>::max())
    throw EUsageError("--last-autoinc takes -1 (keep) or a value from 0 to 2147483647");
  if (options.HaveDescription && options.Description.size() > size_t(field_desc::kTextLen))
    throw EUsageError("The description is longer than 50 characters");

  TCommandTarget target(options.Table);
  // The new table is built beside the old one, so the final rename stays on one file system.
  target.Session().SetPrivateDir(target.Directory().DirectoryPath());
  // The scan of all records is paid for only when a new counter is given, since the id check below
  // is its one use.
  const TCurrentTable current = ReadCurrent(target.Target(), options.LastAutoInc >= 0);

  TStructureParams params;
  std::vector<std::string> dropped;  // fields this alteration drops on purpose
  // Also taken when no structural option is given at all: with --description alone, the current
  // fields and indexes pass through unchanged.
  if (options.Fields.empty()) {
    dropped = ApplyChanges(options, current, params);
  } else {
    // On this way the current indexes are not copied into the parameters; the index options alone
    // describe them, so those to be kept must be listed again.
    params.fields = NewFields(options.Fields, current);
    AddStructureIndexes(options.Indexes, options.TextIndex, params);
    // A whole structure that leaves fields out would drop them and their data: say so first.
    std::string left;
    int count = 0;
    for (const TFieldDesc& f : current.fields) {
      // Compares numbers, so a field renamed with NEW=OLD counts as kept although its old name is
      // gone.
      const bool kept = std::any_of(params.fields.begin(), params.fields.end(),
                                    [&](const TFieldParam& n) { return n.desc.Number() == f.Number(); });
      if (!kept) {
        left += (left.empty() ? "'" : ", '") + f.Name() + "'";
        ++count;
      }
    }
    // Refuses early when data is at stake and nobody can agree to the loss: mode stop, or ask
    // without a terminal. With a terminal the loss callback asks instead, and a table without live
    // records has nothing to lose.
    if (count > 0 && current.liveRecords > 0 && mode != "continue" && !(mode == "ask" && console.terminal)) {
      out << "The new structure leaves out the " << (count == 1 ? "field " : "fields ") << left
          << ", which would drop " << (count == 1 ? "its" : "their") << " data. To keep "
          << (count == 1 ? "it" : "them") << ", list " << (count == 1 ? "it" : "them")
          << " with --field (NAME=OLDNAME:... to rename); to drop "
          << (count == 1 ? "it" : "them") << ", give --on-data-loss continue or use --drop-field. "
          << "The table is unchanged.\n";
      return 1;
    }
  }
  // The flag tells an empty list, which removes all stop words, from an option not given. For the
  // character sets below, empty simply means not given.
  if (options.HaveStopWords) params.stopWords = SplitWords(options.StopWords);
  if (!options.SpaceChars.empty()) params.spaceChars = ParseCharSet(options.SpaceChars);
  if (!options.IncludeChars.empty()) params.includeChars = ParseCharSet(options.IncludeChars);
  params.languageId = current.languageId;
  params.sortId = current.sortId;
  // Zero stands for an option not given and keeps the current block size.
  params.blobBlockSize = options.BlobBlockSize != 0 ? options.BlobBlockSize : current.blobBlockSize;
  params.description = options.HaveDescription ? options.Description : current.description;
  params.encrypted = current.encrypted;
  params.password = current.password;
  params.userMajorVersion = current.userMajor;
  params.userMinorVersion = current.userMinor;
  // The parameters already hold the current version, which stays when the option is missing; when
  // given, both numbers are replaced.
  if (!options.UserVersion.empty()) ParseUserVersion(options.UserVersion, params.userMajorVersion, params.userMinorVersion);
  // A counter below an id in use would hand that id out again.
  if (options.LastAutoInc >= 0 && options.LastAutoInc < current.highestIdentity)
    throw EUsageError("--last-autoinc " + std::to_string(options.LastAutoInc) + " is below the highest id in use, " +
                      std::to_string(current.highestIdentity) + "; the table is unchanged");
  params.lastAutoIncValue = int32_t(options.LastAutoInc);
  params.noBackup = options.NoBackup;

  // What was lost with a continue answer, in the order first met: cause, context, times.
  struct TLoss {
    TDataLossCause cause;
    std::string context;
    int64_t times;
  };
  std::vector<TLoss> losses;
  // Set by the answer "a" and kept across calls of the callback, so later losses are accepted
  // without a question.
  bool answeredAll = false;
  std::string stoppedAt;  // the loss the alteration stopped at
  TAlterHandlers handlers;
  // The report counts the values an alteration loses, not the records it reads.
  handlers.reportValuesOnly = true;
  // Decides one loss. Leaving `go` as it came in lets the alteration proceed, clearing it stops
  // the alteration. Losses accepted by mode, by an earlier "a" or by --drop-field are counted at
  // once; the rest are refused or put to the user.
  handlers.dataLoss = [&](TDataLossCause cause, const std::string& context, bool& stopAsking, bool& go) {
    // Counts accepted losses only. The same cause in the same context shares one entry: two like
    // losses in the field city give one line with the count 2.
    const auto count = [&] {
      if (!go) return;
      for (TLoss& l : losses)
        if (l.cause == cause && l.context == context) {
          ++l.times;
          return;
        }
      losses.push_back({cause, context, 1});
    };
    // "Stop asking" is kept here rather than in the engine, so that every loss is still counted.
    (void)stopAsking;
    // Naming a field in --drop-field is consent enough, so its deletion passes even in mode stop.
    // With a whole structure the list is empty, and left-out fields go through the normal
    // decision.
    const bool intended = cause == dlFieldDeletion &&
                          std::any_of(dropped.begin(), dropped.end(), [&](const std::string& n) { return SameName(n, context); });
    if (mode == "continue" || answeredAll || intended) return count();
    // Without a terminal there is nobody to ask, so ask behaves like stop.
    if (mode == "stop" || !console.terminal) {
      go = false;
    } else {
      // The flag kept here is passed as Ask's "stop asking" result. Counting afterwards is right
      // for each answer, as it does nothing once `go` is false.
      Ask(console, cause, context, answeredAll, go);
      count();
    }
    if (!go && stoppedAt.empty()) stoppedAt = DescribeLoss(cause, context);
  };
  if (console.terminal) {
    handlers.progress = [&](int percent) {
      // At 45 percent this is 1350 / 100 = 13 marks and 17 blanks. The carriage return redraws the
      // same line, and only 100 percent ends it.
      const int filled = percent * kProgressBarWidth / 100;
      console.err << "\rAltering " << target.Path().table << " [" << std::string(size_t(filled), '#')
                  << std::string(size_t(kProgressBarWidth - filled), ' ') << "] " << percent << '%';
      if (percent >= 100) console.err << '\n';
      console.err << std::flush;
    };
  }

  // The shell works on the table's files with the installation's key: it knows the password.
  TTableTarget alterTarget = target.Target();
  bool passwordGiven = false;
  // Set on a copy of the target, so the command's own target keeps its settings. The password read
  // earlier is offered once; a second request answers false, so a password that did not help is
  // not offered over and over.
  alterTarget.passwordRequest = [&] {
    if (passwordGiven) return false;
    passwordGiven = true;
    target.Session().AddPassword(current.password);
    return true;
  };
  TAlterResult result;
  WaitForTable([&] { result = AlterTable(alterTarget, params, handlers); });
  if (result.stopped) {
    out << "Alteration of " << target.Path().table << " stopped (" << AlterLevelName(result.level)
        << "); the table is unchanged\n";
    // Tells a script which loss was refused and how to accept it. The text is empty when the
    // callback refused nothing.
    if (!stoppedAt.empty() && !console.terminal)
      out << "Stopped at: " << stoppedAt << "; --on-data-loss continue accepts such losses\n";
    return 1;
  }
  out << "Altered table " << target.Path().table << ": " << AlterLevelName(result.level);
  if (result.recordsLost > 0)
    out << ", " << result.recordsLost << (result.recordsLost == 1 ? " record" : " records") << " removed";
  out << '\n';
  // Fields dropped on purpose are listed too, since their losses are counted like the others.
  for (const TLoss& l : losses)
    out << DescribeLoss(l.cause, l.context) << ": " << l.times << (l.times == 1 ? " record" : " records") << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddAlterCommand(CLI::App& shell) {
  // Shared because the options are bound to its members by reference and are filled in only when
  // the command line is parsed, after this function has returned. The returned function holds a
  // share and keeps it alive until then.
  auto o = std::make_shared<AlterCommandOptions>();
  CLI::App* c = shell.add_subcommand("alter", "Change a disk table's structure and settings");
  AddTableArgument(c, o->Table);
  // One value per --field: a spec cannot swallow the arguments that follow it, and further fields
  // need the option again. The other repeatable options work the same way.
  c->add_option("--field", o->Fields,
                "NAME[=OLDNAME]:TYPE[:SIZE][:OPTION...], once per field of the whole new structure, in order")
      ->allow_extra_args(false);
  c->add_option("--add-field", o->AddFields, "NAME:TYPE[:SIZE][:OPTION...]: a new last field")->allow_extra_args(false);
  c->add_option("--drop-field", o->DropFields, "NAME: remove the field and its data")->allow_extra_args(false);
  c->add_option("--rename-field", o->RenameFields, "OLD=NEW: rename a field, keeping its data")
      ->allow_extra_args(false);
  c->add_option("--change-field", o->ChangeFields,
                "NAME:TYPE[:SIZE][:OPTION...]: a new type, size or options, values converted")
      ->allow_extra_args(false);
  c->add_option("--add-index", o->AddIndexes, "NAME:FIELD[;FIELD...][:OPTIONS]: a new index")->allow_extra_args(false);
  c->add_option("--drop-index", o->DropIndexes, "NAME: remove a secondary index")->allow_extra_args(false);
  c->add_option("--index", o->Indexes, "NAME:FIELD[;FIELD...][:OPTIONS] (p u d i 0-3)")->allow_extra_args(false);
  c->add_option("--text-index", o->TextIndex, "FIELD[;FIELD...]: the full-text indexed fields");
  // The option itself is kept because its count shows whether it was given, which an empty text
  // cannot.
  CLI::Option* stopWords = c->add_option("--stop-words", o->StopWords, "W,W,...: the new stop words (empty: none)");
  c->add_option("--space-chars", o->SpaceChars, "Word-separating characters (\\s \\t \\xHH escapes)");
  c->add_option("--include-chars", o->IncludeChars, "Word characters (\\s \\t \\xHH escapes)");
  c->add_option("--blob-block-size", o->BlobBlockSize, "Bytes per BLOB block (64-65535)");
  CLI::Option* description =
      c->add_option("--description", o->Description, "Table description (up to 50 characters)");
  c->add_option("--user-version", o->UserVersion, "MAJOR.MINOR stored in the header");
  c->add_option("--last-autoinc", o->LastAutoInc, "Last auto-increment value (-1 keeps it)");
  c->add_flag("--no-backup", o->NoBackup, "Keep no backup files of the replaced table");
  c->add_option("--on-data-loss", o->OnDataLoss, "ask, continue or stop (ask stops without a terminal)");
  c->footer("\n" + FieldSpecHelp() + "\n\n" + IndexSpecHelp() +
            "\n\nExamples:\n"
            "  dorvdb alter data/Customers --add-field phone:string:20 --add-index ByPhone:phone\n"
            "  dorvdb alter data/Customers --change-field city:string:60 --rename-field joined=since \\\n"
            "      --drop-field fax --on-data-loss stop");
  // The counts are read when the command runs, as nothing is parsed yet at this point. The two
  // option pointers belong to the shell's command object, so that must still exist when this is
  // called.
  return [o, stopWords, description](const TCommandStreams& s) {
    o->HaveStopWords = stopWords->count() > 0;
    o->HaveDescription = description->count() > 0;
    // Questions are written to the error stream and answered on the input, so both must be
    // terminals for the command to ask; the progress bar follows the same test.
    return RunAlterCommand(*o, s.out, {s.in, s.err, s.inTerminal && s.errTerminal});
  };
}

}  // namespace dorv::tools
