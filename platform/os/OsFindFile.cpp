/*
 * Walks a folder stream and returns the entries that pass a wildcard and an attribute mask. First
 * splits the path into folder and pattern, opens the stream and lets Next find the first hit; Next
 * resumes where the stream stands. The stream stays open after the last entry until Close, another
 * First or the destructor.
 */
#include "platform/os/OsFindFile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os/OsError.h"
#include "platform/os/OsFileSystem.h"

namespace dorv::os {

namespace {

// Attributes an entry may carry only when the mask asks for them.
constexpr uint32_t kSpecialAttributes =
    kOsAttrHidden | kOsAttrSystem | kOsAttrVolumeId | kOsAttrDirectory;

// Folds ASCII letters only; other bytes, such as those of accented UTF-8 letters, must match
// exactly.
char Fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// On a mismatch the latest '*' takes in one more character and matching resumes after it. For
// "*ab" against "aab", the 'b' fails at the second 'a', the star takes the first 'a', and "ab"
// then matches.
bool MatchFrom(const std::string& pattern, size_t p, const std::string& name, size_t n) {
  // Iterative match with one backtrack point per '*'.
  size_t starP = std::string::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

TOsFindFile::~TOsFindFile() { Close(); }

bool TOsFindFile::Matches(const std::string& pattern, const std::string& name) {
  // Through MatchFrom, "*.*" would demand a dot in the name.
  if (pattern == "*.*" || pattern == "*") return true;
  return MatchFrom(pattern, 0, name, 0);
}

bool TOsFindFile::First(const std::string& path, uint32_t attributeMask, TOsFindData& data) {
  Close();
  std::string native = NativePath(path);
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) {
    folder_.assign(1, '.');
    pattern_ = native;
  } else {
    folder_ = native.substr(0, slash == 0 ? 1 : slash);
    pattern_ = native.substr(slash + 1);
  }
  if (pattern_.empty()) pattern_.assign(1, '*');
  mask_ = attributeMask;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  dir_ = dir;
  return Next(data);
}

bool TOsFindFile::Next(TOsFindData& data) {
  if (dir_ == nullptr) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  DIR* dir = static_cast<DIR*>(dir_);
  // With mask 0x10 the excluded bits are 0x0E, so a plain folder is returned but a hidden one
  // (0x12) is not.
  const uint32_t excluded = ~mask_ & kSpecialAttributes;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // No more entries.
      SetLastOSError(errno != 0 ? WindowsErrorFromErrno(errno) : kErrorNoMoreFiles);
      return false;
    }
    std::string name = entry->d_name;
    if (!Matches(pattern_, name)) continue;
    std::string full = folder_ == "/" ? "/" + name : folder_ + "/" + name;
    struct stat st;
    // An entry that vanished or cannot be examined is skipped.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
    uint32_t attributes = 0;
    // Reached for a symbolic link without a target: lstat succeeded above, but the attributes
    // follow the link.
    if (!GetFileAttributes(full, attributes)) attributes = kOsAttrSystem;
    if (name == "." || name == "..") attributes = kOsAttrDirectory;
    if ((attributes & excluded) != 0) continue;
    data.name = name;
    data.attributes = attributes;
    data.size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    return true;
  }
}

void TOsFindFile::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
}

}  // namespace dorv::os
