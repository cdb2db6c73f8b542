// dorvdb: the engine's command-line shell. Each command lives in its own file as a plain function
// over an options struct; this file only parses the command line.

#include <CLI/CLI.hpp>
#include <iostream>

#include "components/EngineError.h"
#include "tools/dorvdb/ErrorCommand.h"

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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors exit with 2; help exits with 0.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  try {
    if (errorCommand->parsed()) return dorv::tools::RunErrorCommand(error, std::cout);
  } catch (const dorv::Exception& e) {
    std::cerr << e.Message << '\n';
    return 1;
  }
  return 2;
}
