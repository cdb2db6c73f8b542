// TOsFindFile enumerates the entries of one folder that match a wildcard pattern, with the
// classic attribute mask: entries carrying the hidden, system, volume or directory attribute
// are returned only when the mask holds that attribute; the others always. `*` and `?` match
// case-insensitively, "*.*" matches every name. Entries come in the order the system returns
// them, "." and ".." included. One thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>

namespace dorv::os {

struct TOsFindData {
  std::string name;  // the entry's name without its folder
  uint32_t attributes = 0;
  int64_t size = 0;
};

class TOsFindFile {
 public:
  TOsFindFile() = default;
  ~TOsFindFile();

  TOsFindFile(const TOsFindFile&) = delete;
  TOsFindFile& operator=(const TOsFindFile&) = delete;

  // `path` is a folder plus a pattern ("books\*.txt"). False when the folder cannot be read
  // or nothing matches.
  bool First(const std::string& path, uint32_t attributeMask, TOsFindData& data);
  bool Next(TOsFindData& data);
  void Close();

  // Wildcard match as used by First.
  static bool Matches(const std::string& pattern, const std::string& name);

 private:
  void* dir_ = nullptr;  // the open directory stream
  std::string folder_;
  std::string pattern_;
  uint32_t mask_ = 0;
};

}  // namespace dorv::os
