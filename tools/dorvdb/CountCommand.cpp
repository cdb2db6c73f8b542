/*
 * Opens a table, narrows its cursor with the filter expression if one was given, and prints the
 * cursor's record count as a bare number. The adder binds the parser to a shared options object,
 * and the function it returns reads that object when the command runs.
 */
#include "tools/dorvdb/CountCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

int RunCountCommand(const CountCommandOptions& options, std::ostream& out) {
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, false, true);
  // Filter is an optional, so leaving out --filter skips this step and the whole table is counted.
  if (options.Filter) tc.ApplyFilter(encoding.In(*options.Filter), options.CaseInsensitive, options.NoPartialCompare);
  out << tc.Cursor().RecordCount() << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddCountCommand(CLI::App& shell) {
  auto o = std::make_shared<CountCommandOptions>();
  CLI::App* c = shell.add_subcommand("count", "Print the number of records (that a filter passes)");
  AddTableArgument(c, o->Table);
  c->add_option("--filter", o->Filter, "Filter expression");
  AddFilterFlags(c, o->CaseInsensitive, o->NoPartialCompare);
  AddEncodingOptions(c, o->Encoding, o->Replace);
  return [o](const TCommandStreams& s) { return RunCountCommand(*o, s.out); };
}

}  // namespace dorv::tools
