#include "tools/dorvdb/ShownPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/os/OsError.h"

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

namespace {

// The system's own words for an operating-system error the engine numbers the Windows way.
std::string SystemText(int32_t windowsError) {
  static const std::pair<int32_t, int> kErrnos[] = {
      {os::kErrorFileNotFound, ENOENT},   {os::kErrorPathNotFound, ENOENT},     {os::kErrorTooManyOpenFiles, EMFILE},
      {os::kErrorAccessDenied, EACCES},   {os::kErrorInvalidHandle, EBADF},     {os::kErrorNotEnoughMemory, ENOMEM},
      {os::kErrorNotSameDevice, EXDEV},   {os::kErrorFileExists, EEXIST},       {os::kErrorAlreadyExists, EEXIST},
      {os::kErrorInvalidParameter, EINVAL}, {os::kErrorDiskFull, ENOSPC},     {os::kErrorDirNotEmpty, ENOTEMPTY},
      {os::kErrorFilenameTooLong, ENAMETOOLONG},
  };
  int error = 0;
  for (const auto& [windows, posix] : kErrnos)
    if (windows == windowsError) error = posix;
  // Errors without a Windows counterpart are numbered 10000 + errno.
  if (error == 0 && windowsError > 10000 && windowsError < 10000 + 4096) error = windowsError - 10000;
  return error != 0 ? std::strerror(error) : std::string();
}

}  // namespace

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
  std::string message = EngineErrorMessage(c);
  // A failure of the system says what the system said.
  if (e.ErrorCode == DORV_OSUNKNOWN || e.ErrorCode == DORV_READERR || e.ErrorCode == DORV_WRITEERR) {
    const std::string text = SystemText(e.OSErrorCode);
    if (!text.empty()) message += ": " + text;
  }
  return message;
}

}  // namespace dorv::tools
