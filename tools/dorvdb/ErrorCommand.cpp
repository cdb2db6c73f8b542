/*
 * Raises a real engine error from the code and names on the command line, catches it at once and
 * prints its message. Showing the error is the command's purpose, so the exit status is 0 even
 * though an error was raised.
 */
#include "tools/dorvdb/ErrorCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "engine/base/EngineError.h"
#include "platform/os/OsError.h"

namespace dorv::tools {

int RunErrorCommand(const ErrorCommandOptions& o, std::ostream& out) {
  // Raising for real shows exactly what the engine would report, cuts included.
  os::SetLastOSError(o.OSError);
  try {
    // This call has no argument for the operating-system error, so --os can take part only through
    // the value set beforehand. Names left out on the command line arrive as empty strings.
    RaiseEngineError(o.Code, {.remoteServer = o.Server,
                              .user = o.User,
                              .database = o.Database,
                              .table = o.Table,
                              .field = o.Field,
                              .index = o.Index,
                              .message = o.Message});
  } catch (const EDorvEngineError& e) {
    // Only engine errors are printed; an exception of another type goes on to the caller.
    out << e.Message << '\n';
  }
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddErrorCommand(CLI::App& shell) {
  auto o = std::make_shared<ErrorCommandOptions>();
  CLI::App* c = shell.add_subcommand("error", "Print the engine error message for a code");
  // Code is a uint16_t, so the parser refuses numbers above 65535.
  c->add_option("CODE", o->Code, "Engine error code")->required();
  c->add_option("--table", o->Table, "Table name");
  c->add_option("--field", o->Field, "Field name");
  c->add_option("--index", o->Index, "Index name");
  c->add_option("--database", o->Database, "Database name or location");
  c->add_option("--user", o->User, "User name");
  c->add_option("--server", o->Server, "Database server");
  c->add_option("--message", o->Message, "Extra message");
  c->add_option("--os", o->OSError, "Operating-system error number");
  return [o](const TCommandStreams& s) { return RunErrorCommand(*o, s.out); };
}

}  // namespace dorv::tools
