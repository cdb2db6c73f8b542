/*
 * Reads lines from a terminal or a script, splits each into words and hands them to
 * RunCommandLine, keeping the exit status between them. Whether the streams belong to a terminal
 * decides the rest: a prompt and a final status of 0, or an end at the first failure unless
 * KeepGoing is set. The line editor is used only on the process's own standard input, with
 * completion lists taken from the same command set.
 */
#include "tools/dorvdb/ShellCommand.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "tools/dorvdb/CommandLine.h"
#include "tools/dorvdb/CommandSet.h"
#include "tools/dorvdb/LineEditor.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

std::vector<std::string> SplitCommandWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that quotes alone still make a word: count "" x gives three
  // words, the second one empty.
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1])) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote and not cleared at the closing one, so a"b c"d is the single word
      // ab cd.
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      // Carriage returns count as blanks, so scripts with CRLF line ends leave none on the last
      // word.
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // Each line is split by itself, so a quoted text cannot continue on the next line.
  if (quote) throw EUsageError(std::string("unclosed ") + (quote == '"' ? "double" : "single") + " quote");
  if (inWord) words.push_back(word);
  return words;
}

namespace {

// The command names and each command's long options, for completion at the prompt.
std::unique_ptr<TLineEditor> MakeLineEditor() {
  CLI::App parser;
  // This parser is only asked for names and never parses, so the functions the adders return can
  // be dropped.
  for (TCommandAdder add : ShellCommands()) add(parser);
  std::vector<std::string> commands;
  std::vector<std::vector<std::string>> options;
  // With an empty filter CLI11 returns all subcommands; without an argument it would return only
  // the parsed ones.
  for (CLI::App* command : parser.get_subcommands({})) {
    commands.push_back(command->get_name());
    std::vector<std::string> names;
    for (const CLI::Option* option : command->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    options.push_back(std::move(names));
  }
  // Entry i of options belongs to entry i of commands, so .quit needs an empty list of its own.
  commands.push_back(".quit");
  options.emplace_back();
  return std::make_unique<TLineEditor>(std::move(commands), std::move(options));
}

}  // namespace

int RunShellCommand(const ShellCommandOptions& options, const TCommandStreams& streams) {
  // Table paths of the session are relative to the folder: the shell's own process moves there.
  if (!options.Folder.empty() && chdir(options.Folder.c_str()) != 0)
    throw std::runtime_error("The folder '" + options.Folder + "' " +
                             (errno == ENOENT ? std::string("does not exist") : std::strerror(errno)));
  const bool interactive = streams.inTerminal;
  if (interactive)
    streams.err << "dorvdb shell: commands without 'dorvdb', 'help' for the list, '.quit' or Ctrl-D to end\n";
  // The line editor reads the process's own terminal; other streams are read as they are.
  std::unique_ptr<TLineEditor> editor;
  if (interactive && &streams.in == &std::cin) editor = MakeLineEditor();
  int status = 0;
  std::string line;
  for (;;) {
    if (editor) {
      // Messages still buffered must appear before the editor draws its prompt.
      streams.err << std::flush;
      if (!editor->ReadLine("dorvdb> ", line)) break;
    } else {
      if (interactive) streams.err << "dorvdb> " << std::flush;
      if (!std::getline(streams.in, line)) break;
    }
    const size_t start = line.find_first_not_of(" \t\r");
    // A # starts a comment only as the first character after blanks; later in a line it is an
    // ordinary character.
    if (start == std::string::npos || line[start] == '#') continue;
    std::vector<std::string> words;
    try {
      words = SplitCommandWords(line);
    } catch (const EUsageError& e) {
      streams.err << "dorvdb: " << e.what() << '\n';
      words.clear();
      if (!interactive && !options.KeepGoing) return 2;
      // The highest status is kept: failures with 1, 2 and 1 end in 2.
      status = std::max(status, 2);
      continue;
    }
    if (words.empty()) continue;
    if (words[0] == ".quit" || words[0] == "quit" || words[0] == "exit") break;
    if (words[0] == "shell") {
      streams.err << "dorvdb: the shell is running already\n";
      continue;
    }
    const int rc = RunCommandLine(words, streams);
    // Flushed after each command so that its output comes before the next prompt, which goes to a
    // different stream.
    streams.out << std::flush;
    if (rc != 0) {
      if (!interactive && !options.KeepGoing) return rc;
      status = std::max(status, rc);
    }
  }
  // Ctrl-D leaves the cursor behind the prompt, so the caller's next output needs a new line.
  if (interactive) streams.err << '\n';
  return interactive ? 0 : status;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddShellCommand(CLI::App& shell) {
  auto o = std::make_shared<ShellCommandOptions>();
  CLI::App* c = shell.add_subcommand("shell", "Run commands one per line (a prompt on a terminal, or a script)");
  c->add_option("FOLDER", o->Folder, "Folder the table paths are relative to (default: the current folder)");
  c->add_flag("--keep-going", o->KeepGoing, "From a pipe, run on past a failing command (the status is the worst)");
  return [o](const TCommandStreams& s) { return RunShellCommand(*o, s); };
}

}  // namespace dorv::tools
