/*
 * Keeps a map from kind and folded name to the one shared file object that handles are opened on,
 * and carries out operations on files by name. Public operations take the recursive mutex_, look
 * the name up with Find and then act on the registered object, or directly on the disk when a
 * physical file is not registered. The open count of an object decides what is allowed: renaming,
 * deleting, recreating and sealing need it to be zero. Copies are built from the create, open and
 * close operations, with CopyData moving the bytes between two handles.
 */
#include "engine/storage/FileList.h"

#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/MemoryFile.h"
#include "engine/storage/PhysicalFile.h"
#include "platform/locale/AnsiCodePage.h"
#include "platform/os/OsFileSystem.h"

namespace dorv {

namespace {

// Error codes are negated so that one int32_t can carry either a handle id or a failure; callers
// test for a value below 0.
constexpr int32_t kNotFound = -static_cast<int32_t>(DORV_OSENOENT);
constexpr int32_t kInUse = -static_cast<int32_t>(DORV_OSEACCES);

// Cuts spaces and control characters from both ends. The unsigned casts keep bytes from 0x80 up
// from counting as negative and being cut as well. A name of blanks alone gives an empty string.
std::string Trimmed(const std::string& name) {
  size_t first = 0;
  size_t last = name.size();
  while (first < last && static_cast<unsigned char>(name[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(name[last - 1]) <= ' ') --last;
  return name.substr(first, last - first);
}

// Names compare case-insensitively in the ANSI code page.
char FoldCase(char c) {
  return static_cast<char>(TAnsiCodePage::ToUpper(static_cast<unsigned char>(c)));
}

// A static inside a function is constructed on first call, so the mutex exists even if Global() is
// reached during the start-up of other static objects.
os::TMutex& GlobalMutex() {
  static os::TMutex mutex;
  return mutex;
}

std::unique_ptr<TFileList>& GlobalList() DORV_REQUIRES(GlobalMutex()) {
  static std::unique_ptr<TFileList> list;
  return list;
}

}  // namespace

TFileList::TFileList() = default;

TFileList::~TFileList() = default;

TFileList& TFileList::Global() {
  os::TLockGuard guard(GlobalMutex());
  if (!GlobalList()) GlobalList() = std::make_unique<TFileList>();
  // The reference outlives the guard. It stays valid until StopGlobal, after which a further call
  // to Global() creates a new, empty registry.
  return *GlobalList();
}

void TFileList::StartGlobal() { Global(); }

void TFileList::StopGlobal() {
  os::TLockGuard guard(GlobalMutex());
  GlobalList().reset();
}

// " Orders.dat " on disk gives {false, "ORDERS.DAT"}. The kind is part of the key, so a memory
// file and a physical file may have the same name.
TFileList::TKey TFileList::KeyOf(const std::string& name, bool inMemory) {
  std::string key = Trimmed(name);
  for (char& c : key) c = FoldCase(c);
  return {inMemory, key};
}

TAbstractFile* TFileList::Find(const std::string& name, bool inMemory) const {
  auto it = files_.find(KeyOf(name, inMemory));
  return it == files_.end() ? nullptr : it->second.get();
}

bool TFileList::Contains(const TAbstractFile* file) const {
  if (file == nullptr) return false;
  // Compares addresses without dereferencing `file`, so callers can check a pointer here before
  // they use it.
  for (const auto& entry : files_) {
    if (entry.second.get() == file) return true;
  }
  return false;
}

void TFileList::Remove(const TAbstractFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->second.get() == file) {
      // Erasing the entry destroys the file object, so pointers to it must not be used afterwards.
      files_.erase(it);
      return;
    }
  }
}

size_t TFileList::Count() const {
  os::TLockGuard guard(mutex_);
  return files_.size();
}

int32_t TFileList::CreateSharedFile(const std::string& name, bool inMemory, bool temporary,
                                    TAbstractFile*& file) {
  os::TLockGuard guard(mutex_);
  file = nullptr;
  if (TAbstractFile* existing = Find(name, inMemory)) {
    if (existing->OpenCount() > 0) return kInUse;
    // An entry without handles is a memory file kept after its last close. It is recreated in the
    // same object, so the map entry stays as it is.
    existing->SetExclusive(true);
    existing->SetTemporary(temporary);
    int32_t id = existing->CreateNew();
    if (id < 0) {
      // A physical file without handles is not kept.
      if (!inMemory) Remove(existing);
      return id;
    }
    file = existing;
    return id;
  }
  std::string trimmed = Trimmed(name);
  std::unique_ptr<TAbstractFile> created;
  if (inMemory) {
    created = std::make_unique<TMemoryFile>(trimmed);
  } else {
    created = std::make_unique<TPhysicalFile>(trimmed);
  }
  created->SetExclusive(true);
  created->SetTemporary(temporary);
  int32_t id = created->CreateNew();
  // The object is not registered yet, so a failure frees it and leaves the registry unchanged.
  if (id < 0) return id;
  // The pointer is taken before the move, which leaves `created` empty.
  file = created.get();
  files_.emplace(KeyOf(name, inMemory), std::move(created));
  return id;
}

int32_t TFileList::OpenSharedFile(const std::string& name, const TSharedFileOptions& options,
                                  bool& readOnly, bool& readOnlyAttribute, TAbstractFile*& file) {
  const bool inMemory = options.InMemory;
  const bool temporary = options.Temporary;
  const bool exclusive = options.Exclusive;
  os::TLockGuard guard(mutex_);
  file = nullptr;
  readOnly = false;
  readOnlyAttribute = false;
  TAbstractFile* target = Find(name, inMemory);
  std::unique_ptr<TAbstractFile> created;
  if (target != nullptr && target->OpenCount() > 0) {
    // Exclusive use on either side refuses the second open. When both share, the flags of the
    // first open stay in force and options.Temporary is not applied.
    if (target->Exclusive() || exclusive) return kInUse;
  } else if (target != nullptr) {
    // A memory file kept after its last close.
    target->SetExclusive(exclusive);
    target->SetTemporary(temporary);
  } else {
    if (inMemory) return kNotFound;
    created = std::make_unique<TPhysicalFile>(Trimmed(name));
    created->SetExclusive(exclusive);
    created->SetTemporary(temporary);
    target = created.get();
  }
  int32_t id = target->OpenHandle();
  if (id < 0) {
    // A newly created object was never registered and is freed by its unique_ptr. This removes a
    // registered physical file that has no handles left.
    if (!inMemory && target->OpenCount() == 0 && !created) Remove(target);
    return id;
  }
  if (created) files_.emplace(KeyOf(name, inMemory), std::move(created));
  readOnly = target->ReadOnly();
  readOnlyAttribute = target->ReadOnlyAttribute();
  file = target;
  return id;
}

int32_t TFileList::CloseSharedFile(TAbstractFile* file, bool /*inMemory*/, int32_t id) {
  os::TLockGuard guard(mutex_);
  if (!Contains(file) || file->OpenCount() == 0 || file->FindHandle(id) < 0) return kNotFound;
  // Must come before CloseHandle: the count of 1 shows that this is the last handle, and after the
  // close a physical file's object is removed from the registry.
  if (file->OpenCount() == 1 && file->Temporary()) file->Delete();
  file->CloseHandle(id);
  if (!file->InMemory() && file->OpenCount() == 0) Remove(file);
  return 0;
}

int32_t TFileList::RenameSharedFile(const std::string& name, bool inMemory,
                                    const std::string& newName) {
  os::TLockGuard guard(mutex_);
  TAbstractFile* file = Find(name, inMemory);
  if (file == nullptr) {
    if (inMemory) return kNotFound;
    // A physical file that no handle has open is not registered, so it is renamed on disk without
    // touching the map.
    if (!os::RenameFile(Trimmed(name), Trimmed(newName))) {
      return -static_cast<int32_t>(MapOSError());
    }
    return 0;
  }
  if (file->OpenCount() > 0) return kInUse;
  // Two registered files never share a name.
  TAbstractFile* other = Find(newName, inMemory);
  // Finding the same object is allowed, so "a.dat" can become "A.DAT" although both names have the
  // same key.
  if (other != nullptr && other != file) return kInUse;
  int32_t result = file->Rename(Trimmed(newName));
  if (result < 0) return result;
  // Moving the map node changes the key without touching the file object, so its address stays the
  // same. It happens after Rename has succeeded, which keeps the old key valid on failure.
  auto node = files_.extract(KeyOf(name, inMemory));
  node.key() = KeyOf(newName, inMemory);
  files_.insert(std::move(node));
  return 0;
}

int32_t TFileList::DeleteSharedFile(const std::string& name, bool inMemory) {
  os::TLockGuard guard(mutex_);
  TAbstractFile* file = Find(name, inMemory);
  if (file == nullptr) {
    if (inMemory) return kNotFound;
    if (!os::DeleteFile(Trimmed(name))) return -static_cast<int32_t>(MapOSError());
    return 0;
  }
  if (file->OpenCount() > 0) return kInUse;
  int32_t result = file->Delete();
  if (result < 0) return result;
  Remove(file);
  return 0;
}

int32_t TFileList::SealMemoryFile(const std::string& name) {
  os::TLockGuard guard(mutex_);
  // The cast holds because entries with a key of kind true are created as TMemoryFile.
  auto* file = static_cast<TMemoryFile*>(Find(name, true));
  if (file == nullptr) return kNotFound;
  if (file->OpenCount() > 0) return kInUse;
  file->Seal();
  return 0;
}

bool TFileList::SharedFileExists(const std::string& name, bool inMemory) {
  os::TLockGuard guard(mutex_);
  if (Find(name, inMemory) != nullptr) return true;
  // A memory file exists by being registered, while a physical one may also be on disk without an
  // entry.
  return !inMemory && os::FileExists(Trimmed(name));
}

int32_t TFileList::CopyFileOut(TAbstractFile* file, int32_t id, const std::string& destName,
                               bool inMemory, int32_t progressStep,
                               TCopyProgressCallback callback, void* data) {
  os::TLockGuard guard(mutex_);
  if (!Contains(file) || file->FindHandle(id) < 0) return kNotFound;
  TAbstractFile* dest = nullptr;
  // Takes mutex_ a second time, which is why the mutex is recursive. Naming the source itself as
  // the destination gives kInUse, since its handle is open. If the copy fails later, the
  // destination is closed but not deleted.
  int32_t destId = CreateSharedFile(destName, inMemory, false, dest);
  if (destId < 0) return destId;
  int32_t result = CopyData(file, id, dest, destId, progressStep, callback, data);
  int32_t closed = CloseSharedFile(dest, inMemory, destId);
  return result < 0 ? result : closed;
}

int32_t TFileList::CopyFileIn(TAbstractFile* file, int32_t id, const std::string& sourceName,
                              bool inMemory, int32_t progressStep,
                              TCopyProgressCallback callback, void* data) {
  os::TLockGuard guard(mutex_);
  if (!Contains(file) || file->FindHandle(id) < 0) return kNotFound;
  TAbstractFile* source = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  // Exclusive refuses a source that has an open handle in this registry, which also covers copying
  // a file onto itself.
  int32_t sourceId = OpenSharedFile(sourceName, {.InMemory = inMemory, .Exclusive = true}, readOnly,
                                    readOnlyAttribute, source);
  if (sourceId < 0) return sourceId;
  int32_t result = CopyData(source, sourceId, file, id, progressStep, callback, data);
  int32_t closed = CloseSharedFile(source, inMemory, sourceId);
  // The error of the copy comes before that of the close, as it tells why the contents are
  // incomplete.
  return result < 0 ? result : closed;
}

int32_t TFileList::CopyData(TAbstractFile* from, int32_t fromId, TAbstractFile* to, int32_t toId,
                            int32_t progressStep, TCopyProgressCallback callback, void* data) {
  // Both locks are held for the whole copy, because each read and write relies on the position
  // left by the one before.
  TAbstractFileLock fromLock(*from);
  TAbstractFileLock toLock(*to);
  const int64_t size = from->GetSize();
  from->Seek(fromId, kSeekFromStart, 0);
  to->Seek(toId, kSeekFromStart, 0);
  std::vector<uint8_t> buffer(kFileCopyChunkSize);
  int64_t copied = 0;
  int32_t reported = 0;
  for (;;) {
    int32_t n = from->Read(fromId, buffer.data(), kFileCopyChunkSize);
    if (n < 0) return -static_cast<int32_t>(DORV_READERR);
    if (n > 0 && to->Write(toId, buffer.data(), n) != n) {
      return -static_cast<int32_t>(DORV_WRITEERR);
    }
    copied += n;
    if (callback != nullptr && size > 0) {
      // For 200000 bytes and a step of 25, the chunks report 32, 65 and 98 percent. The last one
      // reaches 100, a gain of 2, and is not reported. A source that grows during the copy stays
      // at 100, and an empty one reports nothing.
      int64_t percent = copied >= size ? 100 : copied * 100 / size;
      if (percent - reported >= progressStep) {
        reported = static_cast<int32_t>(percent);
        callback(data, reported);
      }
    }
    // A short read marks the end. A source of exactly 131072 bytes takes two full chunks and then
    // a read of 0 bytes.
    if (n < kFileCopyChunkSize) break;
  }
  // The copy ends where the source ends, also when the target was longer.
  if (to->Write(toId, nullptr, 0) != 0) return -static_cast<int32_t>(DORV_WRITEERR);
  return 0;
}

}  // namespace dorv
