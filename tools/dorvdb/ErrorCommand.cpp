/*
 * Raises an engine error with the given code and context, catches it at once and prints the
 * message it carries, so the text comes from the engine itself.
 */
#include "tools/dorvdb/ErrorCommand.h"

#include "engine/base/EngineError.h"
#include "platform/os/OsError.h"

namespace dorv::tools {

int RunErrorCommand(const ErrorCommandOptions& o, std::ostream& out) {
  // Raising for real shows exactly what the engine would report, cuts included.
  os::SetLastOSError(o.OSError);
  // Only EDorvEngineError is caught; an exception of another type leaves the command.
  try {
    RaiseEngineError(o.Code, {.remoteServer = o.Server,
                              .user = o.User,
                              .database = o.Database,
                              .table = o.Table,
                              .field = o.Field,
                              .index = o.Index,
                              .message = o.Message});
  } catch (const EDorvEngineError& e) {
    out << e.Message << '\n';
  }
  return 0;
}

}  // namespace dorv::tools
