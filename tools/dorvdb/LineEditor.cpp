#include "tools/dorvdb/LineEditor.h"

#include <dirent.h>
#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv::tools {

namespace {

constexpr int kHistoryLines = 1000;

// What the completion offers; set while an editor lives.
struct TCompletionWords {
  std::vector<std::string> commands;
  std::vector<std::vector<std::string>> options;
  std::vector<std::string> current;  // candidates of the completion in progress
  size_t next = 0;
};
TCompletionWords* gWords = nullptr;

// The tables of the current folder: the names of its data files, without ".DAT".
std::vector<std::string> FolderTables() {
  std::vector<std::string> tables;
  DIR* dir = opendir(".");
  if (dir == nullptr) return tables;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".DAT") == 0)
      tables.push_back(name.substr(0, name.size() - 4));
  }
  closedir(dir);
  return tables;
}

char* NextCandidate(const char* text, int state) {
  if (gWords == nullptr) return nullptr;
  if (state == 0) gWords->next = 0;
  const size_t length = std::strlen(text);
  while (gWords->next < gWords->current.size()) {
    const std::string& word = gWords->current[gWords->next++];
    if (word.compare(0, length, text) == 0) return strdup(word.c_str());
  }
  return nullptr;
}

// The first word completes to a command; later words to the command's options when they begin
// with "-", otherwise to a table of the folder.
char** Complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // no file names from the library itself
  if (gWords == nullptr) return nullptr;
  gWords->current.clear();
  const std::string before(rl_line_buffer, static_cast<size_t>(start));
  const size_t first = before.find_first_not_of(" \t");
  if (first == std::string::npos) {
    gWords->current = gWords->commands;
  } else if (text[0] == '-') {
    const std::string command = before.substr(first, before.find_first_of(" \t", first) - first);
    for (size_t i = 0; i < gWords->commands.size(); ++i) {
      if (gWords->commands[i] == command) gWords->current = gWords->options[i];
    }
  } else {
    gWords->current = FolderTables();
  }
  return rl_completion_matches(text, NextCandidate);
}

}  // namespace

TLineEditor::TLineEditor(std::vector<std::string> commands,
                         std::vector<std::vector<std::string>> options) {
  gWords = new TCompletionWords{std::move(commands), std::move(options), {}, 0};
  rl_outstream = stderr;
  rl_attempted_completion_function = Complete;
  using_history();
  stifle_history(kHistoryLines);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    historyFile_ = std::string(home) + "/.dorvdb_history";
    read_history(historyFile_.c_str());
  }
}

TLineEditor::~TLineEditor() {
  if (!historyFile_.empty()) write_history(historyFile_.c_str());
  rl_attempted_completion_function = nullptr;
  delete gWords;
  gWords = nullptr;
}

bool TLineEditor::ReadLine(const char* prompt, std::string& line) {
  char* text = readline(prompt);
  if (text == nullptr) return false;
  line = text;
  if (line.find_first_not_of(" \t") != std::string::npos) add_history(text);
  std::free(text);
  return true;
}

}  // namespace dorv::tools
