// dorvdb: the engine's command-line shell. Each command lives in its own file as a plain function
// over an options struct; this file only parses the command line.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <dorv/version.h>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "tools/dorvdb/AlterCommand.h"
#include "tools/dorvdb/BackupCommand.h"
#include "tools/dorvdb/CountCommand.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/CreateIndexCommand.h"
#include "tools/dorvdb/DeleteCommand.h"
#include "tools/dorvdb/DropCommand.h"
#include "tools/dorvdb/DropIndexCommand.h"
#include "tools/dorvdb/EmptyCommand.h"
#include "tools/dorvdb/ErrorCommand.h"
#include "tools/dorvdb/ExplainCommand.h"
#include "tools/dorvdb/ExportCommand.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/InfoCommand.h"
#include "tools/dorvdb/RenameCommand.h"
#include "tools/dorvdb/RepairCommand.h"
#include "tools/dorvdb/RestoreCommand.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TableWait.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/StructureOptions.h"
#include "tools/dorvdb/Suggest.h"
#include "tools/dorvdb/VerifyCommand.h"

namespace {

constexpr const char* kTableHelp = "Folder and table name";
constexpr const char* kTableFileHelp = "Folder and table name, with or without .DAT";

void AddTable(CLI::App* command, std::string& table, const char* help = kTableHelp) {
  command->add_option("TABLE", table, help)->required();
}

// The comparison flags of the commands that take a filter expression.
void AddFilterFlags(CLI::App* command, bool& caseInsensitive, bool& noPartialCompare) {
  command->add_flag("--case-insensitive", caseInsensitive, "String comparisons ignore case");
  command->add_flag("--no-partial", noPartialCompare, "A trailing * is an ordinary character");
}

// The text encoding of the files and expressions of a command.
void AddEncoding(CLI::App* command, std::string& encoding, bool& replace) {
  command->add_option("--encoding", encoding, "utf-8 (default) or windows-1252: the text encoding outside the table");
  command->add_flag("--replace", replace, "Characters Windows-1252 lacks become ? instead of an error");
}

// A command line whose command word is not a command: the nearest command, or the list.
int UnknownCommand(CLI::App& app, const std::string& word) {
  std::vector<std::string> names;
  for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(c->get_name());
  std::cerr << "dorvdb: '" << word << "' is not a command";
  const std::string nearest = dorv::tools::NearestName(word, names);
  if (!nearest.empty()) std::cerr << "; did you mean '" << nearest << "'?";
  std::cerr << "\nRun 'dorvdb help' for the list of commands.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The version needs none of the command tree: it is answered before the tree is built.
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::cout << "dorvdb " << DORV_VERSION_STRING << '\n';
    return 0;
  }
  CLI::App app{"dorvdb: the Dorv table engine's shell. Exit status: 0 done, 1 failed, 2 usage error.\n"
               "A TABLE is a folder and table name (data/Books), with or without .DAT."};
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("dorvdb ") + DORV_VERSION_STRING);
  // Given before or after the command word.
  app.fallthrough();
  std::string durability;
  app.add_option("--durability", durability,
                 "none, process (default) or full: how changed tables are kept whole when the shell is "
                 "killed (process) or the power fails (full)")
      ->check(CLI::IsMember({"none", "process", "full"}, CLI::ignore_case));
  double waitSeconds = dorv::tools::kDefaultTableWaitSeconds;
  app.add_option("--wait", waitSeconds,
                 "SECONDS to wait for a table that another process has open (default 30; 0 fails at once)")
      ->check(CLI::NonNegativeNumber);

  // Each subcommand with what runs it once it is the one parsed.
  std::vector<std::pair<CLI::App*, std::function<int()>>> commands;
  auto addCommand = [&](const char* name, const char* description, std::function<int()> run) {
    CLI::App* command = app.add_subcommand(name, description);
    commands.emplace_back(command, std::move(run));
    return command;
  };
  using namespace dorv::tools;

  ErrorCommandOptions error;
  CLI::App* errorCommand = addCommand("error", "Print the engine error message for a code",
                                      [&] { return RunErrorCommand(error, std::cout); });
  errorCommand->add_option("CODE", error.Code, "Engine error code")->required();
  errorCommand->add_option("--table", error.Table, "Table name");
  errorCommand->add_option("--field", error.Field, "Field name");
  errorCommand->add_option("--index", error.Index, "Index name");
  errorCommand->add_option("--database", error.Database, "Database name or location");
  errorCommand->add_option("--user", error.User, "User name");
  errorCommand->add_option("--server", error.Server, "Database server");
  errorCommand->add_option("--message", error.Message, "Extra message");
  errorCommand->add_option("--os", error.OSError, "Operating-system error number");

  InfoCommandOptions info;
  CLI::App* infoCommand = addCommand("info", "Print a table's header, fields and indexes as JSON",
                                     [&] { return RunInfoCommand(info, std::cout); });
  AddTable(infoCommand, info.Table, kTableFileHelp);

  VerifyCommandOptions verify;
  CLI::App* verifyCommand =
      addCommand("verify", "Check every record, index entry, page and BLOB block of a table", [&] {
        return RunVerifyCommand(verify, std::cout, isatty(STDERR_FILENO) ? &std::cerr : nullptr);
      });
  AddTable(verifyCommand, verify.Table, kTableFileHelp);
  verifyCommand->add_flag("--quick", verify.Quick, "Check the headers and the index trees' shape only");
  verifyCommand->add_option("--limit", verify.ProblemLimit, "Problems listed (default 100); the rest are counted");

  RepairCommandOptions repair;
  CLI::App* repairCommand = addCommand("repair", "Rebuild a damaged table's indexes and free lists from its records",
                                       [&] { return RunRepairCommand(repair, std::cout); });
  AddTable(repairCommand, repair.Table, kTableFileHelp);

  OptimizeCommandOptions optimize;
  CLI::App* optimizeCommand =
      addCommand("optimize", "Rewrite a table in primary-key order without deleted slots",
                 [&] { return RunOptimizeCommand(optimize, std::cout); });
  AddTable(optimizeCommand, optimize.Table, kTableFileHelp);
  optimizeCommand->add_flag("--no-backup", optimize.NoBackup, "Keep no backup files of the old table");

  BackupCommandOptions backup;
  CLI::App* backupCommand =
      addCommand("backup", "Copy a table's files into one compressed archive",
                 [&] { return RunBackupCommand(backup, std::cout, std::cerr); });
  AddTable(backupCommand, backup.Table, kTableFileHelp);
  backupCommand->add_option("ARCHIVE", backup.Archive, "Archive file to write")->required();
  backupCommand->add_flag("--exclusive", backup.Exclusive,
                          "Open the table exclusively instead of under its read lock");
  backupCommand->add_flag("--force", backup.Overwrite, "Replace an existing archive file");
  backupCommand->add_flag("--progress", backup.ShowProgress, "Report progress on standard error");

  RestoreCommandOptions restore;
  CLI::App* restoreCommand = addCommand("restore", "Recreate a table from an archive", [&] {
    return RunRestoreCommand(restore, std::cout, std::cerr);
  });
  restoreCommand->add_option("ARCHIVE", restore.Archive, "Archive file written by backup")
      ->required();
  restoreCommand->add_option("TABLE", restore.Table, "Folder and table name of the new table")
      ->required();
  restoreCommand->add_flag("--progress", restore.ShowProgress, "Report progress on standard error");
  restoreCommand->add_flag("--force", restore.Overwrite, "Replace an existing table of that name");

  CreateCommandOptions create;
  CLI::App* createCommand = addCommand("create", "Create a disk table",
                                       [&] { return RunCreateCommand(create, std::cout); });
  AddTable(createCommand, create.Table);
  createCommand
      ->add_option("--field", create.Fields,
                   "NAME:TYPE[:SIZE][:OPTION...], once per field, in order")
      ->required()
      ->allow_extra_args(false);
  createCommand
      ->add_option("--index", create.Indexes, "NAME:FIELD[;FIELD...][:OPTIONS] (p u d i 0-3)")
      ->allow_extra_args(false);
  createCommand->add_option("--text-index", create.TextIndex,
                            "FIELD[;FIELD...]: the full-text indexed fields");
  createCommand->add_option("--blob-block-size", create.BlobBlockSize,
                            "Bytes per BLOB block (64-65535)");
  createCommand->add_option("--description", create.Description,
                            "Table description (up to 50 characters)");

  AlterCommandOptions alter;
  CLI::Option* stopWords = nullptr;
  CLI::Option* description = nullptr;
  CLI::App* alterCommand = addCommand("alter", "Change a disk table's structure and settings", [&] {
    alter.HaveStopWords = stopWords->count() > 0;
    alter.HaveDescription = description->count() > 0;
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    return RunAlterCommand(alter, std::cout, {std::cin, std::cerr, terminal});
  });
  AddTable(alterCommand, alter.Table);
  alterCommand
      ->add_option(
          "--field", alter.Fields,
          "NAME[=OLDNAME]:TYPE[:SIZE][:OPTION...], once per field of the whole new structure, in order")
      ->allow_extra_args(false);
  alterCommand->add_option("--add-field", alter.AddFields, "NAME:TYPE[:SIZE][:OPTION...]: a new last field")
      ->allow_extra_args(false);
  alterCommand->add_option("--drop-field", alter.DropFields, "NAME: remove the field and its data")
      ->allow_extra_args(false);
  alterCommand->add_option("--rename-field", alter.RenameFields, "OLD=NEW: rename a field, keeping its data")
      ->allow_extra_args(false);
  alterCommand
      ->add_option("--change-field", alter.ChangeFields,
                   "NAME:TYPE[:SIZE][:OPTION...]: a new type, size or options, values converted")
      ->allow_extra_args(false);
  alterCommand->add_option("--add-index", alter.AddIndexes, "NAME:FIELD[;FIELD...][:OPTIONS]: a new index")
      ->allow_extra_args(false);
  alterCommand->add_option("--drop-index", alter.DropIndexes, "NAME: remove a secondary index")
      ->allow_extra_args(false);
  alterCommand
      ->add_option("--index", alter.Indexes, "NAME:FIELD[;FIELD...][:OPTIONS] (p u d i 0-3)")
      ->allow_extra_args(false);
  alterCommand->add_option("--text-index", alter.TextIndex,
                           "FIELD[;FIELD...]: the full-text indexed fields");
  stopWords = alterCommand->add_option("--stop-words", alter.StopWords,
                                       "W,W,...: the new stop words (empty: none)");
  alterCommand->add_option("--space-chars", alter.SpaceChars,
                           "Word-separating characters (\\s \\t \\xHH escapes)");
  alterCommand->add_option("--include-chars", alter.IncludeChars,
                           "Word characters (\\s \\t \\xHH escapes)");
  alterCommand->add_option("--blob-block-size", alter.BlobBlockSize,
                           "Bytes per BLOB block (64-65535)");
  description = alterCommand->add_option("--description", alter.Description,
                                         "Table description (up to 50 characters)");
  alterCommand->add_option("--user-version", alter.UserVersion, "MAJOR.MINOR stored in the header");
  alterCommand->add_option("--last-autoinc", alter.LastAutoInc,
                           "Last auto-increment value (-1 keeps it)");
  alterCommand->add_flag("--no-backup", alter.NoBackup,
                         "Keep no backup files of the replaced table");
  alterCommand->add_option("--on-data-loss", alter.OnDataLoss,
                           "ask, continue or stop (ask stops without a terminal)");

  EmptyCommandOptions empty;
  CLI::App* emptyCommand = addCommand("empty", "Remove every record of a table",
                                      [&] { return RunEmptyCommand(empty, std::cout); });
  AddTable(emptyCommand, empty.Table);

  DropCommandOptions drop;
  CLI::App* dropCommand =
      addCommand("drop", "Delete a table's files", [&] { return RunDropCommand(drop, std::cout); });
  AddTable(dropCommand, drop.Table);

  RenameCommandOptions rename;
  CLI::App* renameCommand = addCommand("rename", "Rename a table within its folder",
                                       [&] { return RunRenameCommand(rename, std::cout); });
  AddTable(renameCommand, rename.Table);
  renameCommand->add_option("NEWNAME", rename.NewName, "New table name, without a folder")
      ->required();

  CreateIndexCommandOptions createIndex;
  CLI::App* createIndexCommand =
      addCommand("create-index", "Add a secondary index to a table",
                 [&] { return RunCreateIndexCommand(createIndex, std::cout); });
  AddTable(createIndexCommand, createIndex.Table);
  createIndexCommand
      ->add_option("INDEX", createIndex.Index, "NAME:FIELD[;FIELD...][:OPTIONS] (u d i 0-3)")
      ->required();

  DropIndexCommandOptions dropIndex;
  CLI::App* dropIndexCommand =
      addCommand("drop-index", "Remove a secondary index from a table",
                 [&] { return RunDropIndexCommand(dropIndex, std::cout); });
  AddTable(dropIndexCommand, dropIndex.Table);
  dropIndexCommand->add_option("NAME", dropIndex.Index, "Index name")->required();

  ExportCommandOptions exportOptions;
  CLI::App* exportCommand = addCommand("export", "Write a table's records as CSV or JSON lines",
                                       [&] { return RunExportCommand(exportOptions, std::cout); });
  AddTable(exportCommand, exportOptions.Table);
  exportCommand->add_option("--index", exportOptions.Index,
                            "Index giving the order (- for record-number order)");
  exportCommand->add_option("--format", exportOptions.Format, "csv (default) or jsonl")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  exportCommand->add_option("--range", exportOptions.Range,
                            "FROM,TO on the index's first field (either may be empty)");
  exportCommand->add_option("--filter", exportOptions.Filter,
                            "Filter expression: only the records it passes");
  AddFilterFlags(exportCommand, exportOptions.CaseInsensitive, exportOptions.NoPartialCompare);
  AddEncoding(exportCommand, exportOptions.Encoding, exportOptions.Replace);
  exportCommand->add_flag("--recno", exportOptions.RecordNumbers,
                          "Start each record with its record number");

  CountCommandOptions count;
  CLI::App* countCommand = addCommand("count", "Print the number of records (that a filter passes)",
                                      [&] { return RunCountCommand(count, std::cout); });
  AddTable(countCommand, count.Table);
  countCommand->add_option("--filter", count.Filter, "Filter expression");
  AddFilterFlags(countCommand, count.CaseInsensitive, count.NoPartialCompare);
  AddEncoding(countCommand, count.Encoding, count.Replace);

  ExplainCommandOptions explain;
  CLI::App* explainCommand =
      addCommand("explain", "Print how a filter expression is prepared and served",
                 [&] { return RunExplainCommand(explain, std::cout); });
  AddTable(explainCommand, explain.Table);
  explainCommand->add_option("EXPR", explain.Expression, "Filter expression")->required();
  AddFilterFlags(explainCommand, explain.CaseInsensitive, explain.NoPartialCompare);
  AddEncoding(explainCommand, explain.Encoding, explain.Replace);

  ImportCommandOptions importOptions;
  bool importProgress = false;
  std::string delimiter = ",";
  CLI::App* importCommand = addCommand("import", "Append the rows of a CSV file to a table, all or nothing", [&] {
    if (delimiter == "\\t" || delimiter == "tab") delimiter = "\t";
    if (delimiter.size() != 1) throw EUsageError("--delimiter takes one character (or \\t for a tab)");
    importOptions.Delimiter = delimiter[0];
    importOptions.Progress = isatty(STDERR_FILENO) ? TProgressMode::kBar
                             : importProgress     ? TProgressMode::kLines
                                                  : TProgressMode::kNone;
    return RunImportCommand(importOptions, std::cin, std::cout, std::cerr);
  });
  AddTable(importCommand, importOptions.Table);
  importCommand
      ->add_option("FILE", importOptions.File, "CSV file with a header row (- for standard input)")
      ->required();
  importCommand->add_flag("--keep-autoinc", importOptions.KeepAutoInc,
                          "Take auto-increment values from the file instead of numbering anew");
  importCommand->add_option("--delimiter", delimiter, "Field separator: one character, \\t for a tab (default ,)");
  importCommand->add_flag("--no-header", importOptions.NoHeader,
                          "The file has no header row: its columns are the table's fields in table order");
  importCommand->add_flag("--allow-missing", importOptions.AllowMissing,
                          "Fields the header leaves out take their defaults (NULL without one)");
  importCommand->add_flag("--truncate", importOptions.Truncate,
                          "Cut strings longer than their field instead of failing (the cut values are counted)");
  importCommand->add_option("--skip-errors", importOptions.SkipErrors,
                            "REJECTS.csv: import the good rows, write the rejected lines with their reasons here");
  AddEncoding(importCommand, importOptions.Encoding, importOptions.Replace);
  importCommand->add_flag("--progress", importProgress,
                          "Off a terminal, print a progress line per 10 % (a terminal always shows a bar)");

  DeleteCommandOptions deleteOptions;
  CLI::App* deleteCommand = addCommand("delete", "Delete records by record number",
                                       [&] { return RunDeleteCommand(deleteOptions, std::cout); });
  AddTable(deleteCommand, deleteOptions.Table);
  CLI::Option* recnoOption = deleteCommand->add_option("--recno", deleteOptions.RecordNumbers, "Record numbers");
  deleteCommand
      ->add_option("--recno-file", deleteOptions.RecordNumberFile,
                   "FILE|-: read the record numbers from FILE (or standard input), one per line")
      ->excludes(recnoOption);

  createCommand->footer("\n" + FieldSpecHelp() + "\n\n" + IndexSpecHelp() +
                        "\n\nExamples:\n"
                        "  dorvdb create data/Customers --field id:autoinc --field name:string:60:required \\\n"
                        "      --field city:string:40 --field joined:date --index :id:p --index ByCity:city:i\n"
                        "  dorvdb create data/Notes --field id:autoinc --field title:string:100 --field body:memo \\\n"
                        "      --index :id:p --text-index 'title;body'");
  alterCommand->footer("\n" + FieldSpecHelp() + "\n\n" + IndexSpecHelp() +
                       "\n\nExamples:\n"
                       "  dorvdb alter data/Customers --add-field phone:string:20 --add-index ByPhone:phone\n"
                       "  dorvdb alter data/Customers --change-field city:string:60 --rename-field joined=since \\\n"
                       "      --drop-field fax --on-data-loss stop");

  // help [COMMAND]: the same texts as --help.
  std::string helpTopic;
  CLI::App* helpCommand = app.add_subcommand("help", "Show the commands, or the options of one command");
  helpCommand->add_option("COMMAND", helpTopic, "Command to describe");

  // A mistyped command word gets a suggestion instead of CLI11's generic message.
  if (argc >= 2 && argv[1][0] != '-') {
    const std::string word = argv[1];
    bool known = false;
    for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; }))
      known = known || c->get_name() == word;
    if (!known) return UnknownCommand(app, word);
  }
  if (argc == 1) {
    std::cerr << app.help();
    return 2;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors exit with 2; help exits with 0.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  if (helpCommand->parsed()) {
    // The parse state would make the help of the whole shell that of the help command.
    app.clear();
    if (helpTopic.empty()) {
      std::cout << app.help();
      return 0;
    }
    for (CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) {
      if (c->get_name() == helpTopic) {
        std::cout << c->help("dorvdb");
        return 0;
      }
    }
    return UnknownCommand(app, helpTopic);
  }

  dorv::tools::SetTableWait(waitSeconds);
  if (!durability.empty()) {
    dorv::TDurability d = dorv::kDefaultDurability;
    dorv::ParseDurability(durability, d);
    dorv::SetProcessDurability(d);
  }
  try {
    for (const auto& [command, run] : commands)
      if (command->parsed()) return run();
  } catch (const dorv::EDorvEngineError& e) {
    std::cerr << ShownMessage(e) << '\n';
    return 1;
  } catch (const dorv::Exception& e) {
    std::cerr << ShownText(e.Message) << '\n';
    return 1;
  } catch (const EUsageError& e) {
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << ShownText(e.what()) << '\n';
    return 1;
  }
  return 2;
}
