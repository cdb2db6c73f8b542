/*
 * Turns a field's stored bytes into text, raw bytes or an expression value. In-row values are
 * copied straight from the image, while BLOB data arrives block by block through VisitBlobValue.
 * VisitMemoText sits on top of that walk and cuts the stream at the first NUL. The walk can begin
 * again partway, so each start callback must put its collector back to the empty state before more
 * chunks arrive.
 */
#include "engine/cursor/FieldAccess.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "engine/base/ByteOrder.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/DataTable.h"

namespace dorv {

bool IsAutoIncField(const TFieldDesc& field) { return field.IsAutoInc(); }

bool IsMemoField(const TFieldDesc& field) {
  return field.Type() == field_type::kBlob && field.SubType() == field_subtype::kMemo;
}

bool FieldIsNull(const TFieldDesc& field, const uint8_t* image) {
  // The identity has no presence byte in front of it, so the byte at Offset() must not be tested
  // for this field.
  if (field.IsAutoInc()) return false;
  return image[field.Offset()] == 0;
}

const uint8_t* FieldStorage(const TFieldDesc& field, const uint8_t* image) {
  return field.IsAutoInc() ? image + kRecordIdentityField : image + field.Offset() + 1;
}

int32_t RecordIdentity(const uint8_t* image) { return le::I32(image + kRecordIdentityField); }
int32_t RecordSlot(const uint8_t* image) { return le::I32(image + kRecordSlotOffset); }

TBlobReference BlobReferenceOf(const TFieldDesc& field, const uint8_t* image) {
  const uint8_t* p = FieldStorage(field, image);
  return {le::I32(p + kBlobFirstBlockOffset), le::I32(p + kBlobValueNumberOffset)};
}

void VisitBlobValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image,
                    const std::function<void(uint32_t)>& start,
                    const std::function<void(const uint8_t*, uint32_t)>& chunk) {
  // On an early return neither callback runs, so callers must set up their empty result beforehand
  // or notice that start was not called.
  if (FieldIsNull(field, image)) return;
  const TBlobReference ref = BlobReferenceOf(field, image);
  // An open buffer's handle names nothing in the file: the stored value is read only.
  if (ref.firstBlock <= 0 || !table.BlobFile().Opened()) return;
  TBlobBuffer buffer(table.BlobFile(), nullptr);
  buffer.SetReference(ref.firstBlock, ref.valueNumber);
  buffer.VisitStored(start, chunk);
}

void ReadBlobValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image, std::vector<uint8_t>& out) {
  out.clear();
  size_t used = 0;
  VisitBlobValue(
      table, field, image,
      [&](uint32_t total) {
        // Sizing the buffer first lets chunks be copied by position, which relies on them adding
        // up to no more than total.
        out.assign(total, 0);
        used = 0;
      },
      [&](const uint8_t* bytes, uint32_t n) {
        std::memcpy(out.data() + used, bytes, n);
        used += n;
      });
}

namespace {

// Collects a memo's text up to its first NUL into `put(bytes, n)`; `start` begins it (again).
template <typename Put>
void VisitMemoText(TDataTable& table, const TFieldDesc& field, const uint8_t* image,
                   const std::function<void(uint32_t)>& start, Put&& put) {
  bool ended = false;
  VisitBlobValue(
      table, field, image,
      [&](uint32_t total) {
        // A restarted walk delivers the text from its beginning, so a NUL seen in the abandoned
        // pass must not suppress it.
        ended = false;
        start(total);
      },
      [&](const uint8_t* bytes, uint32_t n) {
        // Chunks after the NUL are still delivered but dropped: "ab", "c\0d", "ef" passes on "ab"
        // and "c".
        if (ended) return;
        const void* nul = std::memchr(bytes, 0, n);
        if (nul != nullptr) {
          n = uint32_t(static_cast<const uint8_t*>(nul) - bytes);
          ended = true;
        }
        if (n > 0) put(bytes, n);
      });
}

}  // namespace

void ReadFieldText(TDataTable& table, const TFieldDesc& field, const uint8_t* image, std::string& out) {
  out.clear();
  if (FieldIsNull(field, image)) return;
  if (field.IsBlob()) {
    VisitMemoText(
        table, field, image,
        [&](uint32_t total) {
          // Drops text appended by an abandoned pass, which would otherwise appear twice.
          out.clear();
          out.reserve(total);
        },
        [&](const uint8_t* bytes, uint32_t n) { out.append(reinterpret_cast<const char*>(bytes), n); });
    return;
  }
  if (field.Type() == field_type::kString) {
    const char* p = reinterpret_cast<const char*>(FieldStorage(field, image));
    // The length is bounded by the storage size, so text without a terminator does not run into
    // the next field.
    out.assign(p, strnlen(p, field.StorageSize()));
  }
}

void ReadFieldValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image, TExpToken& node) {
  if (FieldIsNull(field, image)) {
    node.IsNull = 1;
    // Clears the whole capacity so that no bytes of an earlier value remain; ValueSize is left as
    // it was.
    if (node.Value && node.ValueCapacity > 0) std::memset(node.Value.get(), 0, size_t(node.ValueCapacity));
    return;
  }
  node.IsNull = 0;
  if (field.Type() == field_type::kString) {
    const char* p = reinterpret_cast<const char*>(FieldStorage(field, image));
    const size_t n = strnlen(p, field.StorageSize());
    // ValueSize never shrinks here: "abc" needs 4 bytes, but a node already at 11 stays at 11.
    const int32_t size = std::max<int32_t>(int32_t(n) + 1, node.ValueSize);
    if (!node.Value || node.ValueCapacity < size) node.SetValueSize(size);
    node.ValueSize = size;
    std::memcpy(node.Value.get(), p, n);
    node.Value[n] = 0;
    return;
  }
  if (IsMemoField(field)) {
    // The text goes from the blocks straight into the node, up to its first NUL.
    const int32_t minimum = node.ValueSize;
    size_t length = 0;
    VisitMemoText(
        table, field, image,
        [&](uint32_t total) {
          // One byte more than the stored total leaves room for the terminator, so 5 bytes ask for
          // 6. The cap keeps the addition within int32_t.
          const int32_t room = int32_t(std::min<uint32_t>(total, uint32_t(INT32_MAX) - 1)) + 1;
          if (!node.Value || node.ValueCapacity < room) node.SetValueSize(room);
          length = 0;
        },
        [&](const uint8_t* bytes, uint32_t n) {
          std::memcpy(node.Value.get() + length, bytes, n);
          length += n;
        });
    // Uses the length up to the NUL, not the stored total, and the node's size from before the
    // walk as the minimum. Without any blocks the length is 0 and the result is empty text.
    const int32_t size = std::max<int32_t>(int32_t(length) + 1, minimum);
    if (!node.Value || node.ValueCapacity < size) node.SetValueSize(size);
    node.ValueSize = size;
    // Terminates the text and clears the padding: length 3 and size 11 zero bytes 3 to 10.
    std::memset(node.Value.get() + length, 0, size_t(size) - length);
    return;
  }
  if (field.IsBlob()) {
    size_t used = 0;
    bool loaded = false;
    VisitBlobValue(
        table, field, image,
        [&](uint32_t total) {
          node.SetValueSize(int32_t(total));
          used = 0;
          loaded = true;
        },
        [&](const uint8_t* bytes, uint32_t n) {
          std::memcpy(node.Value.get() + used, bytes, n);
          used += n;
        });
    // A field that is not NULL but yields no stored data becomes an empty value with IsNull still
    // 0.
    if (!loaded) node.SetValueSize(0);
    return;
  }
  // The identity is read as the int32 in the record header, whatever StorageSize() says.
  const int32_t size = field.IsAutoInc() ? 4 : field.StorageSize();
  if (!node.Value || node.ValueCapacity < size) node.SetValueSize(size);
  node.ValueSize = size;
  std::memcpy(node.Value.get(), FieldStorage(field, image), size_t(size));
}

}  // namespace dorv
