#pragma once
// TBlobBufferList is the set of BLOB buffers a cursor has open: at most 128, each under a handle
// (1 ... 128) whose negation stands in the record image's BLOB field while the buffer is open.
// It owns the buffers and records, per buffer, the field it belongs to and the mode it was opened
// in. It belongs to one cursor and is used by that cursor's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/storage/BlobBuffer.h"
#include "engine/storage/BlobFile.h"

namespace dorv {

inline constexpr int kMaxOpenBlobs = 128;

enum class TBlobOpenMode : uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2 };

struct TOpenBlob {
  std::unique_ptr<TBlobBuffer> buffer;
  int fieldNumber = 0;
  TBlobOpenMode mode = TBlobOpenMode::kRead;
};

class TDataTable;

// What a BLOB buffer of a shared cursor asks on a cache miss: the table's read lock and a look
// for other writers' changes.
class TTableBlobLink : public TBlobCursorLink {
 public:
  explicit TTableBlobLink(TDataTable& table) : table_(table) {}
  bool StrictChangeDetection() const override;
  bool ReadLockAndDetectChanges() override;

 private:
  TDataTable& table_;
};

class TBlobBufferList {
 public:
  TBlobBufferList() = default;
  TBlobBufferList(const TBlobBufferList&) = delete;
  TBlobBufferList& operator=(const TBlobBufferList&) = delete;

  int Count() const { return count_; }
  bool Full() const { return count_ >= kMaxOpenBlobs; }
  // The buffer under the handle, or null.
  TOpenBlob* Find(int32_t handle);
  // Takes the buffer under a free handle and answers the handle (0 when the list is full).
  int32_t Add(TOpenBlob blob);
  void Remove(int32_t handle);
  // Frees every buffer, or only those no opener holds.
  void Free(bool all);
  // Calls f(handle, blob) for each open buffer in handle order.
  void ForEach(const std::function<void(int32_t, TOpenBlob&)>& f);

 private:
  std::array<TOpenBlob, kMaxOpenBlobs> slots_{};
  int count_ = 0;
  size_t used_ = 0;  // slots from used_ on are all free
};

}  // namespace dorv
