/*
 * Gives backup and restore their work files and sequential access to whole files. TTemporaryFiles
 * remembers names and deletes the files on destruction, while TSequentialFile moves bytes at the
 * handler's current position, which Read and Write advance and ReadAt puts back. The reads and
 * writes each take the file lock for their own duration.
 */
#include "tools/dorvdb/TableFiles.h"

#include <algorithm>

#include "engine/storage/FileList.h"

namespace dorv::tools {

TTemporaryFiles::~TTemporaryFiles() { DeleteAll(); }

std::string TTemporaryFiles::Add(const std::string& name) {
  names_.push_back(name);
  return name;
}

void TTemporaryFiles::DeleteAll() {
  TFileList& files = TFileList::Global();
  for (const std::string& name : names_)
    if (files.SharedFileExists(name, false)) files.DeleteSharedFile(name, false);
  // With the list emptied, the call from the destructor finds nothing left to do after an explicit
  // DeleteAll.
  names_.clear();
}

TSequentialFile::TSequentialFile(const std::string& name, bool create) {
  handler_.SetFileName(name);
  handler_.SetExclusive(true);
  if (create) {
    handler_.CreateFile();
  } else {
    handler_.Open();
  }
  handler_.Seek(kSeekFromStart, 0);
}

TSequentialFile::~TSequentialFile() {
  // An exception must not leave a destructor, so a caller that needs to know of a failed close
  // calls Close() itself first.
  try {
    handler_.Close();
  } catch (...) {
  }
}

size_t TSequentialFile::Read(uint8_t* buffer, size_t size) {
  // The cap keeps the count within the handler's int32_t, so a large request may return fewer
  // bytes than asked; callers repeat until they get 0.
  const int32_t n = int32_t(std::min<size_t>(size, size_t(kFileCopyChunkSize) * 16));
  TFileLockScope lock(handler_);
  return size_t(handler_.ReadBlock(buffer, n, true));
}

void TSequentialFile::Write(const uint8_t* data, size_t size) {
  TFileLockScope lock(handler_);
  while (size > 0) {
    // Larger data goes out in capped pieces, all under the one lock taken above.
    const int32_t n = int32_t(std::min<size_t>(size, size_t(kFileCopyChunkSize) * 16));
    handler_.WriteBlock(data, n);
    data += n;
    size -= size_t(n);
  }
}

size_t TSequentialFile::ReadAt(int64_t offset, uint8_t* buffer, size_t size) {
  TFileLockScope lock(handler_);
  // A seek by 0 from the current place only asks for the position, which is restored below so that
  // the next Read continues where it was.
  const int64_t position = handler_.Seek(kSeekFromCurrent, 0);
  handler_.Seek(kSeekFromStart, offset);
  const size_t n = size_t(handler_.ReadBlock(buffer, int32_t(size), true));
  handler_.Seek(kSeekFromStart, position);
  return n;
}

void TCopyProgress::Report(void* data, int32_t percent) {
  // `data` is the pointer handed over along with the callback and must point to a TCopyProgress.
  auto* p = static_cast<TCopyProgress*>(data);
  if (p->out) *p->out << "Copying " << p->file << ": " << percent << "%\n";
}

}  // namespace dorv::tools
