#include "tools/dorvdb/CommandLine.h"

#include <dorv/version.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <utility>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/Suggest.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TableWait.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

// The long option names a command takes (with the shell-wide ones), "--" included.
std::vector<std::string> LongOptions(const CLI::App& app, const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* a : {&app, command}) {
    if (a == nullptr) continue;
    for (const CLI::Option* o : a->get_options())
      for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

// A usage error as the shell reports it: what is wrong, a suggestion for a mistyped option, and
// where to read more.
void ReportParseError(const CLI::App& app, const CLI::App* command, const std::vector<std::string>& args,
                      const CLI::ParseError& e, std::ostream& err) {
  const std::string name = command ? command->get_name() : std::string();
  const std::vector<std::string> known = LongOptions(app, command);
  std::string message;
  // An unknown option is named with the nearest known one instead of CLI11's list of extras.
  for (const std::string& word : args) {
    if (word.rfind("--", 0) != 0 || word == "--") continue;
    const std::string option = word.substr(0, word.find('='));
    if (std::find(known.begin(), known.end(), option) != known.end()) continue;
    message = "unknown option '" + option + "'" + DidYouMean(option, known);
    break;
  }
  if (message.empty()) message = e.what();
  err << "dorvdb" << (name.empty() ? "" : " " + name) << ": " << message << '\n'
      << "Run 'dorvdb help" << (name.empty() ? "" : " " + name) << "' for more information.\n";
}

// A command line whose command word is not a command: the nearest command, or the list.
int UnknownCommand(CLI::App& app, const std::string& word, std::ostream& err) {
  std::vector<std::string> names;
  for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(c->get_name());
  err << "dorvdb: '" << word << "' is not a command";
  const std::string nearest = NearestName(word, names);
  if (!nearest.empty()) err << "; did you mean '" << nearest << "'?";
  err << "\nRun 'dorvdb help' for the list of commands.\n";
  return 2;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, const TCommandStreams& streams) {
  std::ostream& out = streams.out;
  std::ostream& err = streams.err;
  // The version needs none of the command tree: it is answered before the tree is built.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    out << "dorvdb " << DORV_VERSION_STRING << '\n';
    return 0;
  }
  CLI::App app{
      "dorvdb: the Dorv table engine's shell. Exit status: 0 done, 1 failed, 2 usage error.\n"
      "A TABLE is a folder and table name (data/Books), with or without .DAT."};
  app.name("dorvdb");
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("dorvdb ") + DORV_VERSION_STRING);
  // Given before or after the command word.
  app.fallthrough();
  std::string durability;
  app.add_option(
         "--durability", durability,
         "none, process (default) or full: how changed tables are kept whole when the shell is "
         "killed (process) or the power fails (full)")
      ->check(CLI::IsMember({"none", "process", "full"}, CLI::ignore_case));
  double waitSeconds = kDefaultTableWaitSeconds;
  app.add_option(
         "--wait", waitSeconds,
         "SECONDS to wait for a table that another process has open (default 30; 0 fails at once)")
      ->check(CLI::NonNegativeNumber);

  std::vector<std::pair<CLI::App*, TCommandRun>> commands;
  for (TCommandAdder add : ShellCommands()) {
    TCommandRun run = add(app);
    // get_subcommands() without a filter lists the parsed ones only.
    commands.emplace_back(app.get_subcommands([](const CLI::App*) { return true; }).back(),
                          std::move(run));
  }

  // help [COMMAND]: the same texts as --help.
  std::string helpTopic;
  CLI::App* helpCommand =
      app.add_subcommand("help", "Show the commands, or the options of one command");
  helpCommand->add_option("COMMAND", helpTopic, "Command to describe");

  // A mistyped command word gets a suggestion instead of CLI11's generic message.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    bool known = false;
    for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; }))
      known = known || c->get_name() == args[0];
    if (!known) return UnknownCommand(app, args[0], err);
  }
  if (args.empty()) {
    // On a terminal the program alone opens the interactive shell.
    if (streams.inTerminal && streams.outTerminal) return RunCommandLine({"shell"}, streams);
    err << app.help();
    return 2;
  }

  try {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and the version exit with 0, usage errors with 2.
    if (e.get_exit_code() == 0) return app.exit(e, out, err);
    const CLI::App* command = nullptr;
    for (const auto& [c, run] : commands)
      if (c->parsed()) command = c;
    if (command == nullptr && !args.empty())
      for (const auto& [c, run] : commands)
        if (c->get_name() == args[0]) command = c;
    ReportParseError(app, command, args, e, err);
    return 2;
  }

  if (helpCommand->parsed()) {
    // The parse state would make the help of the whole shell that of the help command.
    app.clear();
    if (helpTopic.empty()) {
      out << app.help();
      return 0;
    }
    for (CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) {
      if (c->get_name() == helpTopic) {
        out << c->help("dorvdb");
        return 0;
      }
    }
    return UnknownCommand(app, helpTopic, err);
  }

  SetTableWait(waitSeconds);
  if (!durability.empty()) {
    TDurability d = kDefaultDurability;
    ParseDurability(durability, d);
    SetProcessDurability(d);
  }
  try {
    for (const auto& [command, run] : commands)
      if (command->parsed()) return run(streams);
  } catch (const EDorvEngineError& e) {
    // Names in engine messages are table text (Windows-1252); the shell writes UTF-8.
    err << ShownUtf8(ShownMessage(e)) << '\n';
    return 1;
  } catch (const Exception& e) {
    err << ShownUtf8(ShownText(e.Message)) << '\n';
    return 1;
  } catch (const EUsageError& e) {
    err << ShownUtf8(e.what()) << '\n';
    return 2;
  } catch (const std::exception& e) {
    err << ShownUtf8(ShownText(e.what())) << '\n';
    return 1;
  }
  return 2;
}

}  // namespace dorv::tools
