#pragma once
// The prompt of the interactive shell on a terminal: line editing, a history kept in
// ~/.dorvdb_history, and completion of command names, their options and the tables of the
// current folder. One editor at a time in a process (the line-editing library keeps global state).

#include <string>
#include <vector>

namespace dorv::tools {

class TLineEditor {
 public:
  // `commands` are the command names; `options` holds, for each, its long options ("--filter").
  TLineEditor(std::vector<std::string> commands, std::vector<std::vector<std::string>> options);
  ~TLineEditor();
  TLineEditor(const TLineEditor&) = delete;
  TLineEditor& operator=(const TLineEditor&) = delete;

  // Reads one line after `prompt` (written to standard error); false at the end of input.
  bool ReadLine(const char* prompt, std::string& line);

 private:
  std::string historyFile_;
};

}  // namespace dorv::tools
