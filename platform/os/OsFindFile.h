// TOsFindFile enumerates the entries of one folder that match a wildcard pattern, with the
// classic attribute mask: entries carrying the hidden, system, volume or directory attribute
// are returned only when the mask holds that attribute; the others always. `*` and `?` match
// case-insensitively, "*.*" matches every name. Entries come in the order the system returns
// them, "." and ".." included. One thread uses an object at a time.
//
// FirstIn takes a folder by its native name, byte for byte: a `\` or `:` there is a character of
// a name, as Linux allows, not a separator. It also says what each entry is (a link, a regular
// file, which file), so a caller can keep to regular files and notice a folder it met before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorv::os {

struct TOsFindData {
  std::string name;  // the entry's name without its folder
  uint32_t attributes = 0;
  int64_t size = 0;
  // What the entry names, links followed: a link whose target is missing is neither a regular
  // file nor a directory, and has no identity (0, 0).
  bool symbolicLink = false;  // the entry itself is a link
  bool regularFile = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// One entry of a folder as ListNativeFolder names it, links followed for the kinds.
struct TOsListedEntry {
  std::string name;
  bool symbolicLink = false;  // the entry itself is a link
  bool regularFile = false;
  bool directory = false;
  uint64_t device = 0;  // directories only: which folder it is
  uint64_t inode = 0;
};

// The entries of the native folder `folder` but "." and "..", read in one pass, in the order the
// system returns them. The kind of a plain file or folder comes from the listing itself; only
// folders (for their identity), links and entries the file system does not type are looked up.
// False when the folder cannot be read.
bool ListNativeFolder(const std::string& folder, std::vector<TOsListedEntry>& entries);

class TOsFindFile {
 public:
  TOsFindFile() = default;
  ~TOsFindFile();

  TOsFindFile(const TOsFindFile&) = delete;
  TOsFindFile& operator=(const TOsFindFile&) = delete;

  // `path` is a folder plus a pattern ("books\*.txt"). False when the folder cannot be read
  // or nothing matches.
  bool First(const std::string& path, uint32_t attributeMask, TOsFindData& data);
  // The same over the native folder `folder` ("/" separators only) and `pattern`.
  bool FirstIn(const std::string& folder, const std::string& pattern, uint32_t attributeMask,
               TOsFindData& data);
  bool Next(TOsFindData& data);
  void Close();

  // Wildcard match as used by First.
  static bool Matches(const std::string& pattern, const std::string& name);

  // The entry of the native folder `folder` that a name requested over the web means: the name
  // itself; else an entry equal to it with a-z taken as A-Z; else an entry whose name, read as
  // UTF-8 and written in Windows-1252 ('?' for what that lacks), equals it, exactly or with a-z
  // as A-Z. Among several entries of one rule the first in byte order wins, so the answer does
  // not depend on the folder's order. Empty when none does.
  static std::string RequestedEntry(const std::string& folder, const std::string& name);

 private:
  void* dir_ = nullptr;  // the open directory stream
  std::string folder_;
  std::string pattern_;
  uint32_t mask_ = 0;
};

}  // namespace dorv::os
