#pragma once
// File helpers shared by the backup and restore commands: work files that are deleted however
// a command ends, sequential access to a whole file through the file layer, and copy progress
// lines.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/storage/FileHandler.h"
#include "tools/dorvdb/Archive.h"

namespace dorv::tools {

// Disk files a command creates for its own use; each is deleted when the object goes away
// unless it was kept.
class TTemporaryFiles {
 public:
  TTemporaryFiles() = default;
  ~TTemporaryFiles();
  TTemporaryFiles(const TTemporaryFiles&) = delete;
  TTemporaryFiles& operator=(const TTemporaryFiles&) = delete;

  // Registers a name (the file need not exist yet) and returns it.
  std::string Add(const std::string& name);
  // Deletes every registered file that exists now.
  void DeleteAll();
  // Forgets the registered files: they stay.
  void KeepAll() { names_.clear(); }

 private:
  std::vector<std::string> names_;
};

// A whole disk file opened exclusively, read from the start or written from the start.
class TSequentialFile {
 public:
  // Opens an existing file, or creates (or empties) one with `create`.
  explicit TSequentialFile(const std::string& name, bool create = false);
  ~TSequentialFile();
  TSequentialFile(const TSequentialFile&) = delete;
  TSequentialFile& operator=(const TSequentialFile&) = delete;

  uint64_t Size() { return uint64_t(handler_.GetFileSize()); }
  // Reads the next bytes (0 at the end).
  size_t Read(uint8_t* buffer, size_t size);
  void Write(const uint8_t* data, size_t size);
  // Bytes at `offset` (fewer at the end of the file); the position stays.
  size_t ReadAt(int64_t offset, uint8_t* buffer, size_t size);
  TArchiveSource Source() {
    return [this](uint8_t* buffer, size_t size) { return Read(buffer, size); };
  }
  TArchiveSink Sink() {
    return [this](const uint8_t* data, size_t size) { Write(data, size); };
  }
  // Replaces the contents by those of another disk file (the file layer's copy, with progress).
  void CopyFrom(const std::string& source, int32_t progressStep, TCopyProgressCallback callback, void* data) {
    handler_.CopyFromFile(source, progressStep, callback, data);
  }
  void Close() { handler_.Close(); }

 private:
  TFileHandler handler_;
};

// Progress of one file copy, reported as lines "Copying NAME: P%" when a stream is given.
struct TCopyProgress {
  std::ostream* out;
  std::string file;
  static void Report(void* data, int32_t percent);
};

}  // namespace dorv::tools
