/*
 * Turns the engine's folder names in messages back into the form the user typed. RememberFolder
 * fills a process-wide list of folder pairs, ShownText replaces them in a text, and ShownMessage
 * applies that to an engine error. A folder has to be remembered before the message is printed, or
 * it shows unchanged.
 */
#include "tools/dorvdb/ShownPaths.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace dorv::tools {

namespace {

std::vector<std::pair<std::string, std::string>>& Folders() {
  static std::vector<std::pair<std::string, std::string>> folders;
  return folders;
}

}  // namespace

void RememberFolder(const std::string& engineFolder, const std::string& userFolder) {
  // An empty folder would match at every position and keep the loop in ShownText from ending.
  if (engineFolder.empty()) return;
  // The first form given for a folder stays; later ones are ignored.
  for (const auto& f : Folders())
    if (f.first == engineFolder) return;
  Folders().emplace_back(engineFolder, userFolder);
}

std::string ShownText(const std::string& text) {
  std::string out = text;
  // Longest folders first, so that a folder inside another is matched whole.
  std::vector<std::pair<std::string, std::string>> folders = Folders();
  // Sorts a copy, so the remembered order is untouched.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [engine, user] : folders) {
    // The search goes on behind the inserted text, so a user folder that contains the engine
    // folder is not replaced again.
    for (size_t at = out.find(engine); at != std::string::npos; at = out.find(engine, at + user.size())) {
      out.replace(at, engine.size(), user);
      // The rest of the file name keeps no backslash (table names hold none).
      for (size_t p = at + user.size(); p < out.size() && out[p] != '\'' && out[p] != ' '; ++p)
        if (out[p] == '\\') out[p] = '/';
    }
  }
  return out;
}

// Only the database and table names go through ShownText; the other parts are passed on as they
// are.
std::string ShownMessage(const EDorvEngineError& e) {
  EngineErrorContext c;
  c.Code = e.ErrorCode;
  c.OSErrorCode = e.OSErrorCode;
  c.SocketErrorCode = e.SocketErrorCode;
  c.RemoteServer = e.ErrorRemoteServer;
  c.UserName = e.ErrorUserName;
  c.DatabaseName = ShownText(e.ErrorDatabaseName);
  c.TableName = ShownText(e.ErrorTableName);
  c.FieldName = e.ErrorFieldName;
  c.IndexName = e.ErrorIndexName;
  c.Message = e.ErrorMessage;
  return EngineErrorMessage(c);
}

}  // namespace dorv::tools
