#include "tools/dorvdb/CommandLine.h"

#include <dorv/version.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <utility>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/Suggest.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

namespace {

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
    err << app.help();
    return 2;
  }

  try {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Usage errors exit with 2; help exits with 0.
    int rc = app.exit(e, out, err);
    return rc == 0 ? 0 : 2;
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
    err << ShownMessage(e) << '\n';
    return 1;
  } catch (const Exception& e) {
    err << ShownText(e.Message) << '\n';
    return 1;
  } catch (const EUsageError& e) {
    err << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    err << ShownText(e.what()) << '\n';
    return 1;
  }
  return 2;
}

}  // namespace dorv::tools
