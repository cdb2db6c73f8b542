/*
 * Adds a secondary index in two steps: the table is opened to turn the field names of the spec
 * into field numbers, then the engine builds the index through a separate target.
 */
#include "tools/dorvdb/CreateIndexCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunCreateIndexCommand(const CreateIndexCommandOptions& options, std::ostream& out) {
  // Declared outside the block so that the table handle goes out of scope before CreateIndex works
  // on the same table.
  TIndexSpec index;
  {
    // The field names come from the table itself.
    TTableHandle table(SplitTablePath(options.Table), true, false);
    TDataTable& t = table.Table();
    // A name the table lacks answers 0, which cannot be mistaken for a field because field numbers
    // start at 1.
    index = ParseIndexSpec(options.Index, [&](const std::string& name) -> int16_t {
      TFieldDesc f;
      return t.FindFieldDescByName(name, f) ? f.Number() : int16_t(0);
    });
  }
  if (index.primary) throw EUsageError("create-index adds secondary indexes; the primary index is made with the table");
  TCommandTarget target(options.Table);
  int n = 0;
  // The new index's number leaves the callback through n, captured by reference.
  WaitForTable([&] { n = CreateIndex(target.Target(), index.desc); });
  out << "Created index " << TrimText(index.desc.Name()) << " (number " << n << ") on table " << target.Path().table
      << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddCreateIndexCommand(CLI::App& shell) {
  auto o = std::make_shared<CreateIndexCommandOptions>();
  CLI::App* c = shell.add_subcommand("create-index", "Add a secondary index to a table");
  AddTableArgument(c, o->Table);
  c->add_option("INDEX", o->Index, "NAME:FIELD[;FIELD...][:OPTIONS] (u d i 0-3)")->required();
  return [o](const TCommandStreams& s) { return RunCreateIndexCommand(*o, s.out); };
}

}  // namespace dorv::tools
