/*
 * Lists folders and looks up single entries over opendir, readdir, lstat and stat. First splits a
 * path into folder and pattern and hands them to FirstIn, which opens the stream and lets Next
 * find the first match; further Next calls continue on that stream until Close, another search or
 * the destructor ends it. ListNativeFolder and RequestedEntry each open a stream of their own and
 * leave a running search alone. Failures of the searches and of ListNativeFolder are reported
 * through the last-OS-error value.
 */
#include "platform/os/OsFindFile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/locale/AnsiCodePage.h"
#include "platform/os/OsError.h"
#include "platform/os/OsFileSystem.h"

namespace dorv::os {

namespace {

// Attributes an entry may carry only when the mask asks for them.
constexpr uint32_t kSpecialAttributes =
    kOsAttrHidden | kOsAttrSystem | kOsAttrVolumeId | kOsAttrDirectory;

// Folds ASCII letters only; the bytes of a multi-byte UTF-8 character pass unchanged and so must
// be equal to match.
char Fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// For "*.txt" against "a.TXT", the star first takes nothing; 'a' is not '.', so the star grows to
// take "a" and ".TXT" matches the rest. A '?' takes one byte, not one character.
bool MatchFrom(const std::string& pattern, size_t p, const std::string& name, size_t n) {
  // Iterative match with one backtrack point per '*'.
  size_t starP = std::string::npos;
  size_t starN = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a '*' in the pattern stays a wildcard even where
    // the name itself holds a '*'.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      // Lets the latest star take one more byte and retries what follows it. Earlier stars need no
      // second try, since the latest can absorb whatever they would have.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so whatever pattern is left after trailing stars, such as the "b" of
  // "a*b" against "a", means no match.
  return p == pattern.size();
}

bool SameFolded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace

TOsFindFile::~TOsFindFile() { Close(); }

std::string TOsFindFile::RequestedEntry(const std::string& folder, const std::string& name) {
  // With these names refused, a result is a direct entry of the folder and does not lead to
  // another one.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::string();
  }
  const std::string exact = folder == "/" ? "/" + name : folder + "/" + name;
  struct stat st;
  // lstat does not follow links, so a link whose target is missing still counts as an exact hit.
  if (::lstat(exact.c_str(), &st) == 0) return name;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  // Best match per rule: 0 ignoring case, 1 converted, 2 converted ignoring case.
  std::string best[3];
  bool found[3] = {false, false, false};
  auto offer = [&](int rule, const std::string& entry) {
    // Keeps the smallest name in byte order: "README" wins over "Readme" whichever is read first.
    if (!found[rule] || entry < best[rule]) best[rule] = entry;
    found[rule] = true;
  };
  while (struct dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (SameFolded(entry, name)) {
      offer(0, entry);
      continue;
    }
    const std::string shown = TAnsiCodePage::FromUtf8(entry);
    if (shown == name) {
      offer(1, entry);
    } else if (SameFolded(shown, name)) {
      offer(2, entry);
    }
  }
  ::closedir(dir);
  // A lower rule wins even when a higher one also found an entry.
  for (int rule = 0; rule < 3; ++rule) {
    if (found[rule]) return best[rule];
  }
  return std::string();
}

bool TOsFindFile::Matches(const std::string& pattern, const std::string& name) {
  // "*.*" needs its own case: the matcher would demand a dot and reject "Makefile".
  if (pattern == "*.*" || pattern == "*") return true;
  return MatchFrom(pattern, 0, name, 0);
}

bool TOsFindFile::First(const std::string& path, uint32_t attributeMask, TOsFindData& data) {
  std::string native = NativePath(path);
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return FirstIn(".", native, attributeMask, data);
  return FirstIn(native.substr(0, slash == 0 ? 1 : slash), native.substr(slash + 1),
                 attributeMask, data);
}

bool TOsFindFile::FirstIn(const std::string& folder, const std::string& pattern,
                          uint32_t attributeMask, TOsFindData& data) {
  // Ends an earlier search on this object first, as dir_ is about to be replaced.
  Close();
  folder_ = folder.empty() ? std::string(".") : folder;
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  pattern_ = pattern.empty() ? std::string("*") : pattern;
  mask_ = attributeMask;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  // The stream stays open even when Next finds nothing; Close or the destructor releases it.
  dir_ = dir;
  return Next(data);
}

bool TOsFindFile::Next(TOsFindData& data) {
  if (dir_ == nullptr) {
    SetLastOSError(kErrorInvalidHandle);
    return false;
  }
  DIR* dir = static_cast<DIR*>(dir_);
  // With a mask of kOsAttrDirectory alone, this leaves hidden, system and volume as reasons to
  // skip an entry.
  const uint32_t excluded = ~mask_ & kSpecialAttributes;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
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
    struct stat own;
    // An entry that vanished is skipped.
    if (::lstat(full.c_str(), &own) != 0) continue;
    // For anything but a link, lstat has already given the answer and stat is not called.
    struct stat st = own;
    const bool link = S_ISLNK(own.st_mode);
    const bool reachable = !link || ::stat(full.c_str(), &st) == 0;
    uint32_t attributes = 0;
    // An entry whose target or attributes cannot be read counts as a system entry, so it appears
    // only when the mask asks for those.
    if (!reachable || !GetNativeFileAttributes(full, attributes)) attributes = kOsAttrSystem;
    // Replaces whatever the lookup gave, so only the directory bit of the mask decides about these
    // two.
    if (name == "." || name == "..") attributes = kOsAttrDirectory;
    if ((attributes & excluded) != 0) continue;
    data.name = name;
    data.attributes = attributes;
    data.symbolicLink = link;
    data.regularFile = reachable && S_ISREG(st.st_mode);
    data.size = data.regularFile ? static_cast<int64_t>(st.st_size) : 0;
    data.device = reachable ? static_cast<uint64_t>(st.st_dev) : 0;
    data.inode = reachable ? static_cast<uint64_t>(st.st_ino) : 0;
    return true;
  }
}

bool ListNativeFolder(const std::string& folder, std::vector<TOsListedEntry>& entries) {
  entries.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    TOsListedEntry listed;
    listed.name = entry->d_name;
    if (listed.name == "." || listed.name == "..") continue;
    if (entry->d_type == DT_REG) {
      listed.regularFile = true;
      entries.push_back(std::move(listed));
      continue;
    }
    // A link's own type does not tell what it points to, so links go on to the lookup together
    // with untyped entries.
    const bool typed = entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK;
    if (typed && entry->d_type != DT_DIR) {  // a FIFO, socket or device
      entries.push_back(std::move(listed));
      continue;
    }
    const std::string full = folder == "/" ? "/" + listed.name : folder + "/" + listed.name;
    struct stat own;
    // An entry that vanished is skipped.
    if (::lstat(full.c_str(), &own) != 0) continue;
    listed.symbolicLink = S_ISLNK(own.st_mode);
    struct stat st = own;
    // A link with a missing target fails here but is still listed, with both kind flags false.
    if (!listed.symbolicLink || ::stat(full.c_str(), &st) == 0) {
      listed.regularFile = S_ISREG(st.st_mode);
      listed.directory = S_ISDIR(st.st_mode);
      if (listed.directory) {
        listed.device = static_cast<uint64_t>(st.st_dev);
        listed.inode = static_cast<uint64_t>(st.st_ino);
      }
    }
    entries.push_back(std::move(listed));
  }
  ::closedir(dir);
  return true;
}

// May be called repeatedly; the null pointer also makes a later Next fail with
// kErrorInvalidHandle.
void TOsFindFile::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
}

}  // namespace dorv::os
