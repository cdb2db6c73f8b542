// TPhysicalFile is a file on disk. All logical handles share the one operating-system handle,
// and so its one position: callers hold the file's lock around every seek followed by a read
// or write. Byte-range locks are the operating system's (they coordinate with other
// processes) and conflict inside this process as well. The registry drops the object when
// its last handle closes.
#pragma once

#include "engine/storage/AbstractFile.h"
#include "platform/os/OsFile.h"

namespace dorv {

class TPhysicalFile : public TAbstractFile {
 public:
  explicit TPhysicalFile(std::string name);
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int32_t CreateNew() override;
  int32_t OpenHandle() override;
  void CloseHandle(int32_t id) override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  int32_t Read(int32_t id, void* buffer, int32_t count) override;
  int32_t Write(int32_t id, const void* buffer, int32_t count) override;
  // Reads at `offset` in one system call; no handle's position moves. -1 when the system fails.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count);
  bool Flush(int32_t id) override;
  int64_t Seek(int32_t id, int origin, int64_t offset) override;
  bool LockRegion(int64_t length, int64_t offset) override;
  bool UnlockRegion(int64_t length, int64_t offset) override;
  bool InMemory() const override { return false; }

 private:
  os::TOsFile os_;  // the one operating-system handle, open while any logical handle is
};

}  // namespace dorv
