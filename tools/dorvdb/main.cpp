// dorvdb: the engine's command-line shell. Each command lives in its own file as a plain function
// over an options struct; this file only parses the command line.

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <iostream>
#include <unistd.h>

#include "components/EngineError.h"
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
#include "tools/dorvdb/RestoreCommand.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/VerifyCommand.h"

int main(int argc, char** argv) {
  CLI::App app{"dorvdb: the Dorv table engine's shell"};
  app.require_subcommand(1);

  dorv::tools::ErrorCommandOptions error;
  CLI::App* errorCommand = app.add_subcommand("error", "Print the engine error message for a code");
  errorCommand->add_option("CODE", error.Code, "Engine error code")->required();
  errorCommand->add_option("--table", error.Table, "Table name");
  errorCommand->add_option("--field", error.Field, "Field name");
  errorCommand->add_option("--index", error.Index, "Index name");
  errorCommand->add_option("--database", error.Database, "Database name or location");
  errorCommand->add_option("--user", error.User, "User name");
  errorCommand->add_option("--server", error.Server, "Database server");
  errorCommand->add_option("--message", error.Message, "Extra message");
  errorCommand->add_option("--os", error.OSError, "Operating-system error number");

  dorv::tools::InfoCommandOptions info;
  CLI::App* infoCommand = app.add_subcommand("info", "Print a table's header, fields and indexes as JSON");
  infoCommand->add_option("TABLE", info.Table, "Folder and table name, with or without .DAT")->required();

  dorv::tools::VerifyCommandOptions verify;
  CLI::App* verifyCommand = app.add_subcommand("verify", "Check a table's files and structure");
  verifyCommand->add_option("TABLE", verify.Table, "Folder and table name, with or without .DAT")->required();

  dorv::tools::BackupCommandOptions backup;
  CLI::App* backupCommand = app.add_subcommand("backup", "Copy a table's files into one compressed archive");
  backupCommand->add_option("TABLE", backup.Table, "Folder and table name, with or without .DAT")->required();
  backupCommand->add_option("ARCHIVE", backup.Archive, "Archive file to write")->required();
  backupCommand->add_flag("--exclusive", backup.Exclusive, "Open the table exclusively instead of under its read lock");
  backupCommand->add_flag("--force", backup.Overwrite, "Replace an existing archive file");
  backupCommand->add_flag("--progress", backup.ShowProgress, "Report progress on standard error");

  dorv::tools::RestoreCommandOptions restore;
  CLI::App* restoreCommand = app.add_subcommand("restore", "Recreate a table from an archive");
  restoreCommand->add_option("ARCHIVE", restore.Archive, "Archive file written by backup")->required();
  restoreCommand->add_option("TABLE", restore.Table, "Folder and table name of the new table")->required();
  restoreCommand->add_flag("--progress", restore.ShowProgress, "Report progress on standard error");

  dorv::tools::CreateCommandOptions create;
  CLI::App* createCommand = app.add_subcommand("create", "Create a disk table");
  createCommand->add_option("TABLE", create.Table, "Folder and table name")->required();
  createCommand->add_option("--field", create.Fields, "NAME:TYPE[:SIZE][:OPTION...], once per field, in order")
      ->required()
      ->allow_extra_args(false);
  createCommand->add_option("--index", create.Indexes, "NAME:FIELD[;FIELD...][:OPTIONS] (p u d i 0-3)")
      ->allow_extra_args(false);
  createCommand->add_option("--text-index", create.TextIndex, "FIELD[;FIELD...]: the full-text indexed fields");
  createCommand->add_option("--blob-block-size", create.BlobBlockSize, "Bytes per BLOB block (64-65535)");
  createCommand->add_option("--description", create.Description, "Table description (up to 50 characters)");

  dorv::tools::AlterCommandOptions alter;
  CLI::App* alterCommand = app.add_subcommand("alter", "Change a disk table's structure and settings");
  alterCommand->add_option("TABLE", alter.Table, "Folder and table name")->required();
  alterCommand
      ->add_option("--field", alter.Fields,
                   "NAME[=OLDNAME]:TYPE[:SIZE][:OPTION...], once per field of the new structure, in order")
      ->required()
      ->allow_extra_args(false);
  alterCommand->add_option("--index", alter.Indexes, "NAME:FIELD[;FIELD...][:OPTIONS] (p u d i 0-3)")
      ->allow_extra_args(false);
  alterCommand->add_option("--text-index", alter.TextIndex, "FIELD[;FIELD...]: the full-text indexed fields");
  CLI::Option* stopWords =
      alterCommand->add_option("--stop-words", alter.StopWords, "W,W,...: the new stop words (empty: none)");
  alterCommand->add_option("--space-chars", alter.SpaceChars, "Word-separating characters (\\s \\t \\xHH escapes)");
  alterCommand->add_option("--include-chars", alter.IncludeChars, "Word characters (\\s \\t \\xHH escapes)");
  alterCommand->add_option("--blob-block-size", alter.BlobBlockSize, "Bytes per BLOB block (64-65535)");
  CLI::Option* description =
      alterCommand->add_option("--description", alter.Description, "Table description (up to 50 characters)");
  alterCommand->add_option("--user-version", alter.UserVersion, "MAJOR.MINOR stored in the header");
  alterCommand->add_option("--last-autoinc", alter.LastAutoInc, "Last auto-increment value (-1 keeps it)");
  alterCommand->add_flag("--no-backup", alter.NoBackup, "Keep no backup files of the replaced table");
  alterCommand->add_option("--on-data-loss", alter.OnDataLoss, "ask, continue or stop (ask stops without a terminal)");

  dorv::tools::EmptyCommandOptions empty;
  CLI::App* emptyCommand = app.add_subcommand("empty", "Remove every record of a table");
  emptyCommand->add_option("TABLE", empty.Table, "Folder and table name")->required();

  dorv::tools::DropCommandOptions drop;
  CLI::App* dropCommand = app.add_subcommand("drop", "Delete a table's files");
  dropCommand->add_option("TABLE", drop.Table, "Folder and table name")->required();

  dorv::tools::RenameCommandOptions rename;
  CLI::App* renameCommand = app.add_subcommand("rename", "Rename a table within its folder");
  renameCommand->add_option("TABLE", rename.Table, "Folder and table name")->required();
  renameCommand->add_option("NEWNAME", rename.NewName, "New table name, without a folder")->required();

  dorv::tools::CreateIndexCommandOptions createIndex;
  CLI::App* createIndexCommand = app.add_subcommand("create-index", "Add a secondary index to a table");
  createIndexCommand->add_option("TABLE", createIndex.Table, "Folder and table name")->required();
  createIndexCommand->add_option("INDEX", createIndex.Index, "NAME:FIELD[;FIELD...][:OPTIONS] (u d i 0-3)")
      ->required();

  dorv::tools::DropIndexCommandOptions dropIndex;
  CLI::App* dropIndexCommand = app.add_subcommand("drop-index", "Remove a secondary index from a table");
  dropIndexCommand->add_option("TABLE", dropIndex.Table, "Folder and table name")->required();
  dropIndexCommand->add_option("NAME", dropIndex.Index, "Index name")->required();

  dorv::tools::ExportCommandOptions exportOptions;
  CLI::App* exportCommand = app.add_subcommand("export", "Write a table's records as CSV or JSON lines");
  exportCommand->add_option("TABLE", exportOptions.Table, "Folder and table name")->required();
  exportCommand->add_option("--index", exportOptions.Index, "Index giving the order (- for record-number order)");
  exportCommand->add_option("--format", exportOptions.Format, "csv (default) or jsonl")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  exportCommand->add_option("--range", exportOptions.Range, "FROM,TO on the index's first field (either may be empty)");
  exportCommand->add_option("--filter", exportOptions.Filter, "Filter expression: only the records it passes");
  exportCommand->add_flag("--case-insensitive", exportOptions.CaseInsensitive, "String comparisons ignore case");
  exportCommand->add_flag("--no-partial", exportOptions.NoPartialCompare, "A trailing * is an ordinary character");
  exportCommand->add_flag("--recno", exportOptions.RecordNumbers, "Start each record with its record number");

  dorv::tools::CountCommandOptions count;
  CLI::App* countCommand = app.add_subcommand("count", "Print the number of records (that a filter passes)");
  countCommand->add_option("TABLE", count.Table, "Folder and table name")->required();
  countCommand->add_option("--filter", count.Filter, "Filter expression");
  countCommand->add_flag("--case-insensitive", count.CaseInsensitive, "String comparisons ignore case");
  countCommand->add_flag("--no-partial", count.NoPartialCompare, "A trailing * is an ordinary character");

  dorv::tools::ExplainCommandOptions explain;
  CLI::App* explainCommand = app.add_subcommand("explain", "Print how a filter expression is prepared and served");
  explainCommand->add_option("TABLE", explain.Table, "Folder and table name")->required();
  explainCommand->add_option("EXPR", explain.Expression, "Filter expression")->required();
  explainCommand->add_flag("--case-insensitive", explain.CaseInsensitive, "String comparisons ignore case");
  explainCommand->add_flag("--no-partial", explain.NoPartialCompare, "A trailing * is an ordinary character");

  dorv::tools::ImportCommandOptions importOptions;
  CLI::App* importCommand = app.add_subcommand("import", "Append the rows of a CSV file to a table");
  importCommand->add_option("TABLE", importOptions.Table, "Folder and table name")->required();
  importCommand->add_option("FILE", importOptions.File, "CSV file with a header row (- for standard input)")
      ->required();
  importCommand->add_flag("--keep-autoinc", importOptions.KeepAutoInc,
                          "Take auto-increment values from the file instead of numbering anew");

  dorv::tools::DeleteCommandOptions deleteOptions;
  CLI::App* deleteCommand = app.add_subcommand("delete", "Delete records by record number");
  deleteCommand->add_option("TABLE", deleteOptions.Table, "Folder and table name")->required();
  deleteCommand->add_option("--recno", deleteOptions.RecordNumbers, "Record numbers")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors exit with 2; help exits with 0.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  try {
    if (errorCommand->parsed()) return dorv::tools::RunErrorCommand(error, std::cout);
    if (infoCommand->parsed()) return dorv::tools::RunInfoCommand(info, std::cout);
    if (verifyCommand->parsed()) return dorv::tools::RunVerifyCommand(verify, std::cout);
    if (backupCommand->parsed()) return dorv::tools::RunBackupCommand(backup, std::cout, std::cerr);
    if (restoreCommand->parsed()) return dorv::tools::RunRestoreCommand(restore, std::cout, std::cerr);
    if (createCommand->parsed()) return dorv::tools::RunCreateCommand(create, std::cout);
    if (alterCommand->parsed()) {
      alter.HaveStopWords = stopWords->count() > 0;
      alter.HaveDescription = description->count() > 0;
      const bool terminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
      return dorv::tools::RunAlterCommand(alter, std::cout, {std::cin, std::cerr, terminal});
    }
    if (emptyCommand->parsed()) return dorv::tools::RunEmptyCommand(empty, std::cout);
    if (dropCommand->parsed()) return dorv::tools::RunDropCommand(drop, std::cout);
    if (renameCommand->parsed()) return dorv::tools::RunRenameCommand(rename, std::cout);
    if (createIndexCommand->parsed()) return dorv::tools::RunCreateIndexCommand(createIndex, std::cout);
    if (exportCommand->parsed()) return dorv::tools::RunExportCommand(exportOptions, std::cout);
    if (importCommand->parsed())
      return dorv::tools::RunImportCommand(importOptions, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    if (countCommand->parsed()) return dorv::tools::RunCountCommand(count, std::cout);
    if (explainCommand->parsed()) return dorv::tools::RunExplainCommand(explain, std::cout);
    if (deleteCommand->parsed()) return dorv::tools::RunDeleteCommand(deleteOptions, std::cout);
    if (dropIndexCommand->parsed()) return dorv::tools::RunDropIndexCommand(dropIndex, std::cout);
  } catch (const dorv::Exception& e) {
    std::cerr << e.Message << '\n';
    return 1;
  } catch (const dorv::tools::EUsageError& e) {
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 2;
}
