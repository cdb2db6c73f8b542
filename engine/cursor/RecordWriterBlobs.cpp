// TRecordWriter's BLOB buffers: memo and BLOB values opened, read, written and truncated in memory
// per record image, and stored into the BLOB file when the record is posted. The operations
// answer engine error codes instead of raising; the dataset's BLOB stream raises them.
#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/RecordWriter.h"
#include "engine/storage/DataTable.h"

namespace dorv {

namespace {

// The handle behind a BLOB field that holds an open buffer, else 0.
int32_t HandleOf(const TFieldDesc& f, const uint8_t* image) {
  // The field's reference has two meanings: negative is the handle of an open buffer, positive the
  // first block in the BLOB file. A reference of -3 gives handle 3, while 57 or 0 gives 0, which
  // the operations below answer as not open.
  const int32_t ref = BlobReference(f, image);
  return ref < 0 ? -ref : 0;
}

}  // namespace

// The word index needs a changed value's old words; only a change needs the old bytes, so a
// value that is only read is never copied.
void TRecordWriter::KeepOriginalBeforeChange(int field, TBlobBuffer& buffer) {
  // Must run before the caller resizes or overwrites the buffer. The Modified test makes a second
  // change skip the copy, so already changed bytes never replace the stored ones.
  if (!buffer.Modified() && IsTextIndexedField(field)) buffer.KeepOriginal();
}

// The first open loads the value and puts its negative handle in the image in place of the block
// reference; later opens share that buffer, add an opener and leave the first mode in place. On an
// error the image is unchanged and size is 0.
int TRecordWriter::OpenBlob(int field, uint8_t* image, TBlobOpenMode mode, uint32_t& size) {
  size = 0;
  if (!c_.table_) return DORV_INVALIDBLOBHANDLE;
  const TFieldDesc* f = c_.FieldByNumber(field);
  if (!f || !f->IsBlob()) return DORV_NOTABLOB;
  const int32_t ref = BlobReference(*f, image);
  if (ref < 0) {
    if (TOpenBlob* open = blobs_.Find(-ref); open && open->fieldNumber == field) {
      open->buffer->AddOpener();
      size = open->buffer->Size();
      return 0;
    }
  }
  // Tested only after the reuse path, so a full list still lets an open value be opened again.
  if (blobs_.Full()) return DORV_OPENBLOBLIMIT;
  // A negative reference that gets here names no buffer of this field, and it must not be loaded
  // as a block number.
  if (ref < 0) return DORV_INVALIDBLOBOFFSET;
  if (!blobLink_) blobLink_ = std::make_unique<TTableBlobLink>(*c_.table_);
  auto buffer =
      std::make_unique<TBlobBuffer>(c_.table_->BlobFile(), c_.Shared() ? blobLink_.get() : nullptr);
  const int32_t changeNumber = BlobChangeNumber(*f, image);
  buffer->SetReference(ref, changeNumber);
  // StoreBlobs compares this with the record being updated.
  buffer->SetRecordNumber(le::I32(image + record_image::kLink));
  if (ref != 0) {
    // A read lock is taken just for the load, and only on a shared table where neither a read
    // lock, a write lock nor a transaction already covers it.
    const bool bracket = c_.Shared() && !c_.table_->ReadLocked() && !c_.table_->WriteLocked() &&
                         !c_.table_->IsTransactionLocked();
    TReadLock lock;
    try {
      if (bracket) lock.Begin(*c_.table_);
      buffer->Load();
    } catch (const EDorvEngineError& e) {
      return e.ErrorCode;  // the lock goes back as the scope ends
    }
    lock.End();
  }
  buffer->SetModified(false);
  buffer->AddOpener();
  size = buffer->Size();
  const int32_t handle = blobs_.Add(TOpenBlob{std::move(buffer), field, mode});
  // The old change number travels with the handle, so that closing or storing an unchanged value
  // can put it back.
  SetBlobField(*f, image, -handle, changeNumber, size != 0);
  return 0;
}

int TRecordWriter::ReadBlob(int field, const uint8_t* image, uint32_t offset, uint32_t count,
                          void* destination, uint32_t& read) {
  read = 0;
  const TFieldDesc* f = c_.FieldByNumber(field);
  if (!f || !f->IsBlob()) return DORV_NOTABLOB;
  TOpenBlob* open = blobs_.Find(HandleOf(*f, image));
  if (!open) return DORV_INVALIDBLOBHANDLE;
  const TBlobBuffer& b = *open->buffer;
  // The sum is 64-bit so that it cannot wrap. With size 10, offset 8 and count 5, 13 exceeds 10:
  // two bytes are copied, read is 2 and the answer is DORV_ENDOFBLOB. From offset 12 on the same
  // value, read is 0.
  if (uint64_t(offset) + count > b.Size()) {
    read = offset < b.Size() ? b.Size() - offset : 0;
    if (read) std::memcpy(destination, b.Data() + offset, read);
    return DORV_ENDOFBLOB;
  }
  if (count) std::memcpy(destination, b.Data() + offset, count);
  read = count;
  return 0;
}

int TRecordWriter::WriteBlob(int field, uint8_t* image, uint32_t offset, uint32_t count,
                           const void* source) {
  const TFieldDesc* f = c_.FieldByNumber(field);
  if (!f || !f->IsBlob()) return DORV_NOTABLOB;
  TOpenBlob* open = blobs_.Find(HandleOf(*f, image));
  if (!open) return DORV_INVALIDBLOBHANDLE;
  TBlobBuffer& b = *open->buffer;
  const uint64_t end = uint64_t(offset) + count;
  // In 32 bits, offset 4294967290 plus count 10 would wrap to 4 and pass as a small write.
  if (end > UINT32_MAX) return DORV_INVALIDBLOBOFFSET;
  KeepOriginalBeforeChange(field, b);
  // A write only ever grows the value: 3 bytes at offset 2 of a 10-byte value leave its size at
  // 10, while 5 bytes at offset 8 make it 13.
  if (end > b.Size()) b.SetSize(uint32_t(end));
  if (count) std::memcpy(b.Data() + offset, source, count);
  b.SetModified(true);
  // The byte before the reference is the field's NULL flag. A zero-length write to an empty value
  // leaves the field NULL.
  image[f->Offset()] = b.Size() != 0 ? 1 : 0;
  return 0;
}

int TRecordWriter::TruncateBlob(int field, uint8_t* image, uint32_t size) {
  const TFieldDesc* f = c_.FieldByNumber(field);
  if (!f || !f->IsBlob()) return DORV_NOTABLOB;
  TOpenBlob* open = blobs_.Find(HandleOf(*f, image));
  if (!open) return DORV_INVALIDBLOBHANDLE;
  KeepOriginalBeforeChange(field, *open->buffer);
  // The size is not compared with the current one, so a larger value is passed on as well; 0 makes
  // the field NULL.
  open->buffer->SetSize(size);
  open->buffer->SetModified(true);
  image[f->Offset()] = size != 0 ? 1 : 0;
  return 0;
}

// Answers from the open buffer alone: a stored value that has not been opened gives
// DORV_INVALIDBLOBHANDLE.
int TRecordWriter::GetBlobSize(int field, const uint8_t* image, uint32_t& size) {
  size = 0;
  const TFieldDesc* f = c_.FieldByNumber(field);
  if (!f || !f->IsBlob()) return DORV_NOTABLOB;
  TOpenBlob* open = blobs_.Find(HandleOf(*f, image));
  if (!open) return DORV_INVALIDBLOBHANDLE;
  size = open->buffer->Size();
  return 0;
}

int TRecordWriter::CloseBlob(int field, uint8_t* image) {
  const TFieldDesc* f = c_.FieldByNumber(field);
  if (!f || !f->IsBlob()) return DORV_NOTABLOB;
  const int32_t handle = HandleOf(*f, image);
  TOpenBlob* open = blobs_.Find(handle);
  if (!open) return DORV_INVALIDBLOBHANDLE;
  // After two opens, the first close ends here and the image keeps its handle. The last close puts
  // the block reference back and drops the buffer, along with changes that StoreBlobs has not
  // written.
  if (open->buffer->RemoveOpener() > 0) return 0;
  const int32_t first = open->buffer->FirstBlock();
  SetBlobField(*f, image, first, BlobChangeNumber(*f, image), first > 0);
  blobs_.Remove(handle);
  return 0;
}

// Each CloseBlob takes away one opener, so a field is closed until its handle leaves the image.
// The lookup in the loop condition ends it for a handle without a buffer, which CloseBlob would
// refuse without changing the image.
void TRecordWriter::CloseRecordBlobs(uint8_t* image) {
  for (const TFieldDesc& f : c_.fields_) {
    if (!f.IsBlob()) continue;
    while (HandleOf(f, image) && blobs_.Find(HandleOf(f, image))) CloseBlob(f.Number(), image);
  }
}

void TRecordWriter::FreeBlobBuffers(bool all) {
  blobs_.Free(all);
}

void TRecordWriter::CheckBlobFreeList() {
  if (!c_.table_->HasBlobFields()) return;
  TBlobFile& file = c_.table_->BlobFile();
  int64_t blocks = 0;
  blobs_.ForEach([&](int32_t, TOpenBlob& b) {
    // Unmodified buffers are left out because StoreBlobs writes nothing for them.
    if (b.buffer->Modified()) blocks += blobfmt::BlocksFor(b.buffer->Size(), file.DataPerBlock());
  });
  // Under the update's write bracket: nothing changes between this walk and the stores.
  if (blocks > 0) file.CheckFreeList(nullptr, blocks);
}

bool TRecordWriter::StoreBlobs(uint8_t* image, int32_t recordNumber) {
  bool corrupt = false;
  // All buffers are checked before the first one is stored, so a change made for another record
  // stops the update with no BLOB written.
  blobs_.ForEach([&](int32_t, TOpenBlob& b) {
    if (b.buffer->Modified() && b.buffer->RecordNumber() != recordNumber) corrupt = true;
  });
  if (corrupt) RaiseEngineError(DORV_MEMOCORRUPT, {.table = c_.tableName_});
  bool stored = false;
  for (const TFieldDesc& f : c_.fields_) {
    if (!f.IsBlob()) continue;
    const int32_t handle = HandleOf(f, image);
    if (!handle) continue;
    TOpenBlob* open = blobs_.Find(handle);
    if (!open || open->fieldNumber != f.Number())
      RaiseEngineError(DORV_MEMOCORRUPT, {.table = c_.tableName_, .field = f.Name()});
    TBlobBuffer& b = *open->buffer;
    if (b.Modified()) {
      // Every stored change takes a new number, set on the buffer before Store and then written to
      // the image, so both carry the same one.
      const int32_t number = c_.table_->NextBlobNumber();
      b.SetValueNumber(number);
      b.Store();
      b.SetModified(false);
      SetBlobField(f, image, b.FirstBlock(), number, b.FirstBlock() > 0);
      stored = true;
    } else {
      // An unchanged value still needs its handle replaced by the block reference, because a
      // handle means nothing once the buffers are freed below.
      SetBlobField(f, image, b.FirstBlock(), BlobChangeNumber(f, image), b.FirstBlock() > 0);
    }
  }
  blobs_.Free(true);
  return stored;
}

}  // namespace dorv
