#include "tools/dorvdb/AlterCommand.h"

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

namespace dorv::tools {

namespace {

constexpr int kProgressBarWidth = 30;

std::string Lower(std::string s) {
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
};

TCurrentTable ReadCurrent(const TTableTarget& target) {
  TDataTable* table = nullptr;
  target.directory->OpenTable(target.tableName, {.Exclusive = true}, table);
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
  target.directory->CloseTable(table);
  return c;
}

const TFieldDesc* FieldNamed(const std::vector<TFieldDesc>& fields, const std::string& name) {
  for (const TFieldDesc& f : fields)
    if (SameName(f.Name(), name)) return &f;
  return nullptr;
}

// The new field list: existing fields keep their numbers (and descriptions), new ones get numbers
// above every current one.
std::vector<TFieldParam> NewFields(const std::vector<std::string>& specs, const TCurrentTable& current) {
  int16_t nextNumber = 0;
  for (const TFieldDesc& f : current.fields) nextNumber = std::max(nextNumber, f.Number());
  std::vector<TFieldParam> fields;
  for (const std::string& spec : specs) {
    const size_t colon = spec.find(':');
    const std::string head = spec.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : spec.substr(colon);
    const size_t eq = head.find('=');
    const std::string name = TrimText(head.substr(0, eq));
    const TFieldDesc* source = nullptr;
    if (eq != std::string::npos) {
      const std::string oldName = TrimText(head.substr(eq + 1));
      source = FieldNamed(current.fields, oldName);
      if (source == nullptr) throw EUsageError("There is no field named '" + oldName + "' to rename");
    } else {
      source = FieldNamed(current.fields, name);
    }
    TFieldParam field = ParseFieldSpec(name + rest, source ? source->Number() : ++nextNumber);
    if (source) field.desc.SetDescription(source->Description());
    fields.push_back(field);
  }
  return fields;
}

std::vector<std::string> SplitWords(const std::string& list) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t cut = std::min(list.find(',', start), list.size());
    const std::string word = TrimText(list.substr(start, cut - start));
    if (!word.empty()) words.push_back(word);
    start = cut + 1;
  }
  return words;
}

void ParseUserVersion(const std::string& text, int16_t& major, int16_t& minor) {
  const size_t dot = text.find('.');
  const auto number = [&](const std::string& part) -> int16_t {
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
  if (cause == dlKeyViolation) text += " in the index '" + context + "'";
  else if (!context.empty()) text += " in the field '" + context + "'";
  return text;
}

// Asks on the terminal; end of input stops.
void Ask(TAlterConsole& console, TDataLossCause cause, const std::string& context, bool& stopAsking,
         bool& go) {
  for (;;) {
    console.err << DescribeLoss(cause, context) << ". [c]ontinue, [s]top, continue and stop [a]sking? "
                << std::flush;
    std::string answer;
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

int RunAlterCommand(const AlterCommandOptions& options, std::ostream& out, TAlterConsole console) {
  const std::string mode = Lower(options.OnDataLoss);
  if (mode != "ask" && mode != "continue" && mode != "stop")
    throw EUsageError("--on-data-loss takes ask, continue or stop, not '" + options.OnDataLoss + "'");
  if (options.Fields.empty()) throw EUsageError("The new structure needs at least one --field");
  if (options.LastAutoInc < -1 || options.LastAutoInc > std::numeric_limits<int32_t>::max())
    throw EUsageError("--last-autoinc takes -1 (keep) or a value from 0 to 2147483647");
  if (options.HaveDescription && options.Description.size() > size_t(field_desc::kTextLen))
    throw EUsageError("The description is longer than 50 characters");

  TCommandTarget target(options.Table);
  // The new table is built beside the old one, so the final rename stays on one file system.
  target.Session().SetPrivateDir(target.Directory().DirectoryPath());
  const TCurrentTable current = ReadCurrent(target.Target());

  TStructureParams params;
  params.fields = NewFields(options.Fields, current);
  AddStructureIndexes(options.Indexes, options.TextIndex, params);
  if (options.HaveStopWords) params.stopWords = SplitWords(options.StopWords);
  if (!options.SpaceChars.empty()) params.spaceChars = ParseCharSet(options.SpaceChars);
  if (!options.IncludeChars.empty()) params.includeChars = ParseCharSet(options.IncludeChars);
  params.languageId = current.languageId;
  params.sortId = current.sortId;
  params.blobBlockSize = options.BlobBlockSize != 0 ? options.BlobBlockSize : current.blobBlockSize;
  params.description = options.HaveDescription ? options.Description : current.description;
  params.encrypted = current.encrypted;
  params.password = current.password;
  params.userMajorVersion = current.userMajor;
  params.userMinorVersion = current.userMinor;
  if (!options.UserVersion.empty()) ParseUserVersion(options.UserVersion, params.userMajorVersion, params.userMinorVersion);
  params.lastAutoIncValue = int32_t(options.LastAutoInc);
  params.noBackup = options.NoBackup;

  // What was lost with a continue answer, in the order first met: cause, context, times.
  struct TLoss {
    TDataLossCause cause;
    std::string context;
    int64_t times;
  };
  std::vector<TLoss> losses;
  bool answeredAll = false;
  TAlterHandlers handlers;
  handlers.dataLoss = [&](TDataLossCause cause, const std::string& context, bool& stopAsking, bool& go) {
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
    if (mode == "continue" || answeredAll) return count();
    if (mode == "stop" || !console.terminal) {
      go = false;
      return;
    }
    Ask(console, cause, context, answeredAll, go);
    count();
  };
  if (console.terminal) {
    handlers.progress = [&](int percent) {
      const int filled = percent * kProgressBarWidth / 100;
      console.err << "\rAltering " << target.Path().table << " [" << std::string(size_t(filled), '#')
                  << std::string(size_t(kProgressBarWidth - filled), ' ') << "] " << percent << '%';
      if (percent >= 100) console.err << '\n';
      console.err << std::flush;
    };
  }

  const TAlterResult result = AlterTable(target.Target(), params, handlers);
  if (result.stopped) {
    out << "Alteration of " << target.Path().table << " stopped (" << AlterLevelName(result.level)
        << "); the table is unchanged\n";
    return 1;
  }
  out << "Altered table " << target.Path().table << ": " << AlterLevelName(result.level);
  if (result.recordsLost > 0)
    out << ", " << result.recordsLost << (result.recordsLost == 1 ? " record" : " records") << " removed";
  out << '\n';
  for (const TLoss& l : losses)
    out << DescribeLoss(l.cause, l.context) << ": " << l.times << (l.times == 1 ? " record" : " records") << '\n';
  return 0;
}

}  // namespace dorv::tools
