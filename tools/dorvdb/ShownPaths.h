#pragma once
// Engine messages name table files in the engine's form of their folder (absolute, with
// backslashes: '\home\ann\data\T.DAT'); the shell shows them the way the user wrote the path
// ('data/T.DAT'). The commands remember each folder they open; the error printer rewrites the
// messages. One process runs one command: the list is not guarded.

#include <string>

#include "engine/base/EngineError.h"

namespace dorv::tools {

// `engineFolder` (as the engine's directory names it, with its trailing separator) is shown as
// `userFolder` (as given, with its trailing separator, or empty for the current folder).
void RememberFolder(const std::string& engineFolder, const std::string& userFolder);
// The text with every remembered engine folder replaced by the user's form, and the separators
// after it written as '/'.
std::string ShownText(const std::string& text);
// The engine error's message rebuilt with its table and database names shown as above.
std::string ShownMessage(const EDorvEngineError& e);

}  // namespace dorv::tools
