// TFileList is the process-wide registry of every file the engine knows: it creates, opens,
// closes, renames, deletes and copies files by name and keeps exactly one shared file object
// per name and kind (memory or physical). It owns those objects: a physical file's object
// until its last handle closes, a memory file's until it is deleted by name or the registry
// is freed. Any thread may call it; one recursive lock serialises every operation.
//
// Results are handle ids (> 0) or 0 on success, and negative engine error codes on failure:
// -DORV_OSEACCES (11013) when open handles or exclusive use stand in the way, -DORV_OSENOENT
// (11010) for a file that does not exist, and the mapped operating-system error otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/storage/AbstractFile.h"

namespace dorv {

// Copy progress: called with the callback data and the percentage done so far.
using TCopyProgressCallback = void (*)(void* data, int32_t percent);

// Chunk size of file copies.
inline constexpr int32_t kFileCopyChunkSize = 65536;

// How OpenSharedFile opens a file.
struct TSharedFileOptions {
  bool InMemory = false;
  bool Temporary = false;
  bool Exclusive = false;
};

class TFileList {
 public:
  TFileList();
  ~TFileList();

  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  // The registry of the process. Created on first use or by StartGlobal, freed (with every
  // memory file in it) by StopGlobal.
  static TFileList& Global();
  static void StartGlobal();
  static void StopGlobal();

  int32_t CreateSharedFile(const std::string& name, bool inMemory, bool temporary,
                           TAbstractFile*& file);
  int32_t OpenSharedFile(const std::string& name, const TSharedFileOptions& options, bool& readOnly,
                         bool& readOnlyAttribute, TAbstractFile*& file);
  int32_t CloseSharedFile(TAbstractFile* file, bool inMemory, int32_t id);
  int32_t RenameSharedFile(const std::string& name, bool inMemory, const std::string& newName);
  int32_t DeleteSharedFile(const std::string& name, bool inMemory);
  bool SharedFileExists(const std::string& name, bool inMemory);
  // Seals the memory file `name` (TMemoryFile::Seal): -DORV_OSEACCES while a handle is open,
  // -DORV_OSENOENT when there is no such file.
  int32_t SealMemoryFile(const std::string& name);

  // Copies the open file `file` (handle `id`) to a new file `destName` of the same kind.
  int32_t CopyFileOut(TAbstractFile* file, int32_t id, const std::string& destName, bool inMemory,
                      int32_t progressStep, TCopyProgressCallback callback, void* data);
  // Replaces the contents of the open file `file` (handle `id`) by those of `sourceName`.
  int32_t CopyFileIn(TAbstractFile* file, int32_t id, const std::string& sourceName, bool inMemory,
                     int32_t progressStep, TCopyProgressCallback callback, void* data);

  // Number of registered files (both kinds).
  size_t Count() const;

 private:
  // Registry key: kind and the trimmed, case-folded name.
  using TKey = std::pair<bool, std::string>;
  static TKey KeyOf(const std::string& name, bool inMemory);

  TAbstractFile* Find(const std::string& name, bool inMemory) const DORV_REQUIRES(mutex_);
  bool Contains(const TAbstractFile* file) const DORV_REQUIRES(mutex_);
  void Remove(const TAbstractFile* file) DORV_REQUIRES(mutex_);
  int32_t CopyData(TAbstractFile* from, int32_t fromId, TAbstractFile* to, int32_t toId,
                   int32_t progressStep, TCopyProgressCallback callback, void* data);

  mutable os::TRecursiveMutex mutex_;
  std::map<TKey, std::unique_ptr<TAbstractFile>> files_ DORV_GUARDED_BY(mutex_);
};

}  // namespace dorv
