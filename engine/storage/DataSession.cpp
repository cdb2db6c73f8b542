/*
 * Keeps a session's list of directories, its private folder and its passwords, and supplies the
 * text helpers used to compare names and paths. OpenDirectory hands out one shared object per
 * normalized path and kind of database and counts its users; CloseDirectory takes one use back,
 * and the last one destroys the object. Folder paths are normalized before they are stored or
 * compared, so `C:/data` and `C:\data\` meet the same entry. The process-wide durability is an
 * atomic value that a session copies when it is constructed.
 */
#include "engine/storage/DataSession.h"

#include <algorithm>
#include <atomic>

#include "engine/storage/DataDirectory.h"
#include "platform/os/OsFileSystem.h"

namespace dorv {

namespace {
std::atomic<TDurability> processDurability{kDefaultDurability};
}  // namespace

TDurability ProcessDurability() { return processDurability.load(); }

void SetProcessDurability(TDurability value) { processDurability.store(value); }

std::string TrimText(const std::string& text) {
  // Both scans compare as unsigned char: where char is signed, bytes above 127 would be negative
  // and would be trimmed like blanks.
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Folds ASCII letters alone, `a` (97) to `A` (65); other bytes have to match exactly.
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

std::string ShortString(const std::string& text) { return text.substr(0, std::min<size_t>(text.size(), 255)); }

std::string NormalizeDirectoryPath(const std::string& directory) {
  std::string path = TrimText(directory);
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!path.empty() && path.back() != '\\') path += '\\';
  return ShortString(path);
}

TDataSession::TDataSession(bool serverSide)
    : serverSide_(serverSide),
      startupDir_(NormalizeDirectoryPath(os::CurrentDirectory())),
      privateDir_(NormalizeDirectoryPath(os::TempDirectory())) {}

TDataSession::~TDataSession() = default;

TDataDirectory* TDataSession::OpenDirectory(const std::string& databaseName, const std::string& directory) {
  const bool memory = SameTextNoCase(TrimText(databaseName), "Memory");
  std::string path = NormalizeDirectoryPath(directory);
  if (!memory && path.empty()) path = startupDir_;
  for (auto& d : directories_) {
    // Disk folders compare exactly: on a case-sensitive file system two spellings are two folders.
    const bool samePath = memory ? SameTextNoCase(d->DirectoryPath(), path) : d->DirectoryPath() == path;
    // The kind must match too, so a memory directory and a disk folder with equal paths stay
    // apart. The database name is not compared: a second disk name for the same folder gets the
    // existing object.
    if (samePath && d->InMemory() == memory) {
      d->AddReference();
      return d.get();
    }
  }
  directories_.push_back(std::make_unique<TDataDirectory>(this, ShortString(databaseName), path, memory));
  TDataDirectory* d = directories_.back().get();
  d->AddReference();
  return d;
}

void TDataSession::CloseDirectory(TDataDirectory* directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [directory](const auto& d) { return d.get() == directory; });
  if (it == directories_.end()) return;
  // Erasing destroys the directory, so the caller's pointer is dead after the last close.
  if ((*it)->ReleaseReference() == 0) directories_.erase(it);
}

std::string TDataSession::GetPrivateDir() const { return privateDir_.empty() ? startupDir_ : privateDir_; }

void TDataSession::SetPrivateDir(const std::string& dir) {
  std::string value = NormalizeDirectoryPath(dir);
  if (value != privateDir_) privateDir_ = value;
}

void TDataSession::AddPassword(const std::string& password) {
  if (password.empty() || HasPassword(password)) return;
  passwords_.push_back(ShortString(password));
}

void TDataSession::RemovePassword(const std::string& password) {
  passwords_.erase(std::remove(passwords_.begin(), passwords_.end(), password), passwords_.end());
}

void TDataSession::RemoveAllPasswords() { passwords_.clear(); }

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

}  // namespace dorv
