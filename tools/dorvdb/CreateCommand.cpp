/*
 * Turns the field and index specs of the command line into one structure description, has the
 * engine create the table from it, and reports what was made. The specs are parsed in full before
 * CreateTable is called, so a spec that raises an error leaves no table behind.
 */
#include "tools/dorvdb/CreateCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "engine/storage/DataSession.h"
#include "tools/dorvdb/TableTarget.h"

namespace dorv::tools {

int RunCreateCommand(const CreateCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  if (options.Fields.empty()) throw EUsageError("A table needs at least one --field");

  TStructureParams params;
  // Field numbers start at 1 and follow the order of the options: the first --field becomes number
  // 1, the second number 2.
  for (size_t i = 0; i < options.Fields.size(); ++i)
    params.fields.push_back(ParseFieldSpec(options.Fields[i], int16_t(i + 1)));
  // Comes after the loop because the call is handed params with its fields already in place.
  const bool havePrimary = AddStructureIndexes(options.Indexes, options.TextIndex, params);
  params.blobBlockSize = options.BlobBlockSize;
  if (options.Description.size() > size_t(field_desc::kTextLen))
    throw EUsageError("The description is longer than 50 characters");
  params.description = options.Description;

  CreateTable(target.Target(), params);
  // The primary index is not in secondaryIndexes and is added here: a primary and two secondary
  // indexes report 3.
  const size_t indexes = params.secondaryIndexes.size() + (havePrimary ? 1 : 0);
  out << "Created table " << target.Path().table << " with " << params.fields.size()
      << (params.fields.size() == 1 ? " field" : " fields") << " and " << indexes
      << (indexes == 1 ? " index" : " indexes") << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddCreateCommand(CLI::App& shell) {
  auto o = std::make_shared<CreateCommandOptions>();
  CLI::App* c = shell.add_subcommand("create", "Create a disk table");
  AddTableArgument(c, o->Table);
  // Without allow_extra_args(false) a list option goes on taking the arguments that follow it, so
  // a table name after a --field would be read as one more field.
  c->add_option("--field", o->Fields, "NAME:TYPE[:SIZE][:OPTION...], once per field, in order")
      ->required()
      ->allow_extra_args(false);
  c->add_option("--index", o->Indexes, "NAME:FIELD[;FIELD...][:OPTIONS] (p u d i 0-3)")->allow_extra_args(false);
  c->add_option("--text-index", o->TextIndex, "FIELD[;FIELD...]: the full-text indexed fields");
  c->add_option("--blob-block-size", o->BlobBlockSize, "Bytes per BLOB block (64-65535)");
  c->add_option("--description", o->Description, "Table description (up to 50 characters)");
  c->footer("\n" + FieldSpecHelp() + "\n\n" + IndexSpecHelp() +
            "\n\nExamples:\n"
            "  dorvdb create data/Customers --field id:autoinc --field name:string:60:required \\\n"
            "      --field city:string:40 --field joined:date --index :id:p --index ByCity:city:i\n"
            "  dorvdb create data/Notes --field id:autoinc --field title:string:100 --field body:memo \\\n"
            "      --index :id:p --text-index 'title;body'");
  return [o](const TCommandStreams& s) { return RunCreateCommand(*o, s.out); };
}

}  // namespace dorv::tools
