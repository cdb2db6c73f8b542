// File-name helpers of the framework: case-insensitive look-up of a folder entry (the
// installation may spell its folders in another case than the settings), whole-file reads and
// the module-relative names.
#pragma once

#include <optional>
#include <string>

namespace dorv {

// The entry of `dir` named `name` compared case-insensitively (an exact match first); empty
// when there is none.
std::string FindEntryNoCase(const std::string& dir, const std::string& name);

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

// `path` with its extension (after the last '.' of the last component) replaced by `ext`
// (which includes its dot); the extension is added when there is none.
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// The folder part of `path`, ending in '/'.
std::string ExtractFilePath(const std::string& path);

}  // namespace dorv
