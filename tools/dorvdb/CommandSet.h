#pragma once
// The shell's commands. Each command file declares its subcommand and options beside its Run
// function (an AddXCommand function); the parser calls every adder once and runs what the parsed
// command's adder returned. The options a run reads live in state the returned function owns, so
// a parser can be built afresh for every command line (the interactive shell does).

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace dorv::tools {

// What a command reads from and writes to, and whether the ends are terminals.
struct TCommandStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool inTerminal = false;
  bool errTerminal = false;
  bool outTerminal = false;
};

// Runs the parsed command; answers the exit status.
using TCommandRun = std::function<int(const TCommandStreams&)>;
// Adds a command to the shell's parser.
using TCommandAdder = TCommandRun (*)(CLI::App& shell);

// Every command's adder, in the order the help lists them.
const std::vector<TCommandAdder>& ShellCommands();

// Option declarations several commands share.
extern const char* const kTableHelp;
extern const char* const kTableFileHelp;
void AddTableArgument(CLI::App* command, std::string& table, const char* help = kTableHelp);
// The comparison flags of the commands that take a filter expression.
void AddFilterFlags(CLI::App* command, bool& caseInsensitive, bool& noPartialCompare);
// The text encoding of the files and expressions of a command.
void AddEncodingOptions(CLI::App* command, std::string& encoding, bool& replace);

}  // namespace dorv::tools
